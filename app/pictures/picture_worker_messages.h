// What KIVO and a picture worker say to each other over their socket: one
// request, with the picture's descriptor (and the output's) beside it, and
// one answer. Both are small binary messages of fixed layout; the answer
// comes from a process that read a hostile file, so its reader trusts
// nothing in it (sizes, texts, the task it claims).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_lib::pictures {

// What a worker does with the picture it is handed.
enum class PictureTask : uint8_t {
  Measure = 1,    // decodes every pixel, answers the size
  DecodeRgb = 2,  // 8-bit RGB rows into the output descriptor, answers the size
  Noise = 3,      // the transforms write a PNG into the output descriptor
  Resize = 4,
  Edges = 5,
  Luma = 6,
  Blur = 7,
  Invert = 8,
  Rotate = 9,
};

struct PictureRequest {
  PictureTask task = PictureTask::Measure;
  // The name the user gave, as texts show it (shown_name: its extension the
  // one given): it is named in error texts, and chooses the loader only
  // where the picture's content names none. The worker never opens it.
  std::string name;
  // The file's size when KIVO opened it: a worker reads no further.
  uint64_t size = 0;
  uint32_t width = 0, height = 0;  // Resize
  std::string filter;              // Resize
  float sigma = 0;                 // Blur
  // KIVO's side only, never sent: a picture whose header declares few
  // pixels, which may take the worker kept for small ones.
  bool small = false;
  // KIVO's side only: the data the picture should take, from its header (0:
  // unknown); the worker's cap for it, within its own.
  uint64_t expected_bytes = 0;
  // KIVO's side only: the picture's pixels as its header declares them (0:
  // unknown), and the bytes of each of its samples (1 or 2), which bound
  // what its output may take.
  uint64_t pixels = 0;
  uint32_t sample_bytes = 2;
};

struct PictureAnswer {
  bool ok = false;
  // The error text when not ok.
  std::string error;
  // Measure and DecodeRgb.
  uint32_t width = 0, height = 0;
};

// The most a message may take: a request's name is a path, an answer's
// error a library's text.
inline constexpr size_t kMaxPictureMessageBytes = 64 * 1024;

std::string encode_request(const PictureRequest& request);
std::optional<PictureRequest> decode_request(std::string_view bytes);

std::string encode_answer(const PictureAnswer& answer);

// Said by a tool's worker before its answer, once the picture's pixels flow
// into the tool: its reading is done, and what is left is the tool's work.
std::string_view reading_done_notice();
// None for anything but a whole, well-formed answer.
std::optional<PictureAnswer> decode_answer(std::string_view bytes);

}  // namespace kivo_lib::pictures

namespace kivo_lib::pictures {

enum class Received { Message, Ended, Failed };

// One message of at most kMaxPictureMessageBytes into `bytes`, and the
// descriptors that came with it (close-on-exec, owned by the caller; at most
// `fds_room`, the rest closed). A longer message, or more descriptors than
// room, is Failed.
Received receive_message(int socket, std::string& bytes, int* fds, size_t fds_room, size_t& fds_count);

// The same for a message of at most `most_bytes` and at most
// kMostReceivedDescriptors descriptors (the workers' starter's messages).
inline constexpr size_t kMostReceivedDescriptors = 16;

// One message over a SOCK_SEQPACKET socket with the descriptors given (at
// most kMostReceivedDescriptors). False when the socket failed or took only
// part of it; errno says why.
bool send_message(int socket, std::string_view bytes, const int* fds, size_t count);
Received receive_message(int socket, std::string& bytes, size_t most_bytes, int* fds, size_t fds_room,
                         size_t& fds_count);

}  // namespace kivo_lib::pictures
