// Moves a file's content into an open file with ranged GET requests. Each
// request must answer 206 with the Content-Range it asked for and exactly
// that many bytes; several ranges may run at once. The file only ever grows
// in order: bytes of a range that arrive before the ranges ahead of it are
// done wait in memory. So whatever ends a transfer (an error, the process
// killed), the file's length is the number of leading bytes it holds, and a
// later transfer (ours or the Python library's) resumes from there. A range
// that fails keeps the bytes it received for the file: the ranges before it
// run to their end, so the file ends holding every byte that arrived in
// order. When a digest is given, the content is hashed in order and compared
// at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/hub/hub_request.h"
#include "platform/hub/progress_bar.h"
#include "platform/result.h"

namespace kivo::hub {

struct TransferOptions {
  // Bytes of one ranged request; a range running ahead of the file's end
  // holds up to this much in memory.
  uint64_t chunk_bytes = 16ull << 20;
  unsigned parallel = 4;  // ranged requests at once
};

// What the content must hash to: the SHA-256 of the bytes, or the git blob
// id, the SHA-1 of "blob <size>\0" followed by the bytes.
struct ContentDigest {
  enum class Kind { kSha256, kGitBlobSha1 } kind = Kind::kSha256;
  std::string hex;  // lower or upper case
};

// The digest an ETag names: 64 hex digits are a SHA-256 (large-file
// storage), 40 a git blob id (files kept in git); nothing for other ETags.
std::optional<ContentDigest> digest_for_etag(const std::string& etag);

struct TransferJob {
  std::string url;
  uint64_t size = 0;
  std::optional<ContentDigest> digest;
  // The file's first resume_from bytes are already the content's; the
  // transfer asks for the rest only (and hashes these from the file).
  uint64_t resume_from = 0;
};

// Writes bytes [resume_from, size) of the job's address into `fd` at their
// offsets (`fd` must not be opened for appending). Errors: "request error:
// {}" for transport failures and error statuses, "Invalid Response: {}" for
// answers that break the range contract or the digest, "I/O error {}" for
// read and write failures. `content_rejected` is set when the whole content
// arrived but failed its size or digest check: the file is then of no use.
Status transfer_to_file(const HubRequester& requester, const TransferJob& job, int fd, ProgressBar& bar,
                        const TransferOptions& options, bool* content_rejected = nullptr);

}  // namespace kivo::hub
