// The per-blob lock of the hub cache: an exclusive flock on
// ".locks/models--<owner>--<name>/<etag>.lock", the lock kind the Python
// huggingface_hub library takes (through filelock) on Linux, so that KIVO and
// a Python process never write the same blob at once. Two locks of one
// process exclude each other too: each has its own open file description.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace kivo::hub {

class BlobLock {
 public:
  // Creates the lock file when missing (its folder must exist) and waits
  // until the lock is ours. Errors: "I/O error {}".
  static Result<BlobLock> acquire(const std::filesystem::path& path);
  // The same without waiting: nothing when another holder has the lock.
  static Result<std::optional<BlobLock>> try_acquire(const std::filesystem::path& path);

  BlobLock(BlobLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BlobLock& operator=(BlobLock&& other) noexcept;
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;
  // Releases the lock; the file stays for the next holder.
  ~BlobLock();

 private:
  explicit BlobLock(int fd) : fd_(fd) {}
  static Result<std::optional<BlobLock>> lock(const std::filesystem::path& path, bool wait);
  int fd_ = -1;
};

}  // namespace kivo::hub
