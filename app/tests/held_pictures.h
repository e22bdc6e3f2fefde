// Test helper for the tests' picture worker (held_picture_worker.cpp): asks
// it to hold a picture halfway through its decoding, finds the worker that
// holds it, and lets it go. The worker is confined and sees no file: the
// request is a second name linked to the picture, the answer a thread of
// the worker named after the picture's inode.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kivo_test {

// Links "<picture>.hold" to the picture: its next decoding holds.
void hold_picture(const std::filesystem::path& picture);
// Removes the link: a held decoding goes on.
void let_go_picture(const std::filesystem::path& picture);
bool hold_asked(const std::filesystem::path& picture);

// Holds the pictures for its scope: each is let go as it leaves, a failed
// assertion's return included.
class HeldPictures {
 public:
  explicit HeldPictures(std::vector<std::filesystem::path> pictures) : pictures_(std::move(pictures)) {
    for (const auto& picture : pictures_) hold_picture(picture);
  }
  ~HeldPictures() { let_go(); }
  void let_go() const {
    for (const auto& picture : pictures_) let_go_picture(picture);
  }
  HeldPictures(const HeldPictures&) = delete;
  HeldPictures& operator=(const HeldPictures&) = delete;

 private:
  std::vector<std::filesystem::path> pictures_;
};

// The name a worker's thread has while it holds the picture.
std::string held_thread_name(const std::filesystem::path& picture);
// The worker that holds the picture now; 0 when none.
pid_t held_worker(const std::filesystem::path& picture);
// Waits until a worker holds the picture; 0 when none did within `bound`.
pid_t wait_until_held(const std::filesystem::path& picture,
                      std::chrono::milliseconds bound = std::chrono::seconds(120));

}  // namespace kivo_test
