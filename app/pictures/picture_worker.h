// The picture worker program: a child process KIVO keeps ready, which runs
// the image library over picture files so that whatever a file makes the
// library do (crash, take gigabytes, run for ever) ends only the worker.
// It answers one request on the socket it was started with (one picture a
// worker: KIVO ends it at the answer), reads the picture and writes the
// output only through the descriptors that came with the request, and ends
// when KIVO goes (its lifeline closes).
#pragma once

#include <cstdint>

#include "app/files/beneath_path.h"
#include "app/pictures/picture_worker_messages.h"

namespace kivo_lib::pictures {

// The descriptors a worker is started with.
inline constexpr int kWorkerSocketFd = 3;
inline constexpr int kWorkerLifelineFd = 4;

// A worker that runs out of memory ends with this status.
inline constexpr int kWorkerOutOfMemoryStatus = 86;

// Does what the request asks with the picture (and the output where the
// task writes one).
PictureAnswer perform_request(const PictureRequest& request, files::UniqueFd picture, files::UniqueFd output);

// The program, its data capped by KIVO to `memory_bytes` (and lower for its
// picture) before it runs: answers one request on kWorkerSocketFd, or ends
// when KIVO closes it or the lifeline.
int run_picture_worker(uint64_t memory_bytes);

}  // namespace kivo_lib::pictures
