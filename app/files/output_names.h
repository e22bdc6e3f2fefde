// The names of the image tools' outputs, and which source made each. An
// output is `{base}.png` in its folder; while that name holds anything but
// this source's own earlier output, it is the first of `{base}-2.png`, `-3`,
// ... that is free (no fixed last one: a stem never runs out of names). A
// source comes back to the name it has, wherever that is, and replaces its
// earlier output there.
//
// An output replaces nothing but what KIVO wrote from the same source: never
// another source's result (its source gone or not), never a file put at the
// name since KIVO wrote it, nor one that records nothing (an earlier KIVO's
// output, a user's file, a link). A file is KIVO's own output while it is the
// very file its record describes: its inode, size and last change, beside its
// source. The record is the output's user attribute `user.kivo.source`;
// where the file system refuses user attributes (NFSv3, ramfs, some FUSE
// mounts), a file of the output's name in the folder's hidden `.kivo-sources`.
//
// Names are claimed on the file system itself, so KIVOs in two processes (one
// NFS home on two machines) never answer one name for two sources: a new name
// is taken by linking the fully written output to it, which fails where
// anything is there; the source's own earlier output is replaced by an atomic
// rename (exchanged and checked where the file system can, put back if it
// was no longer KIVO's). Everything is reached through the folder's
// descriptor, never following a link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::files {

// The folder, beside the outputs, that keeps their records where attributes
// are refused; hidden, so no listing shows it.
inline constexpr const char* kOutputSourcesFolder = ".kivo-sources";

// Which source an output was made from, and which file KIVO wrote.
struct OutputRecord {
  std::string source;  // the absolute path the output was made from
  // False for an earlier KIVO's attribute, which held the source alone.
  bool identified = false;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  uint32_t modified_nanoseconds = 0;
};

// The bytes of a record, and a record read back from bytes: bounded, nothing
// for anything that is not one (see source_of_record for the source).
std::string output_record_bytes(const OutputRecord& record);
std::optional<OutputRecord> output_record_of(std::string_view bytes);

// Writes the output into the descriptor of a new file (positioned at 0).
using OutputFiller = std::function<kivo::Status(int fd)>;

// Writes `source`'s output of `base` into the open `folder` (O_PATH will do)
// and puts it in place at its name (see above), answering the name. The
// output is written and flushed to a hidden temporary file first: no name
// ever shows it incomplete, and a failure leaves nothing behind.
kivo::Result<std::string> put_output(int folder, const std::string& base, const std::string& source,
                                     const OutputFiller& fill);

// The source of the output `name` in `folder` while it is still the file
// KIVO wrote there from it; nothing for anything else.
std::optional<std::string> recorded_output_source(int folder, const std::string& name);

// A record's source as the path it holds: an absolute path without NUL,
// shorter than the longest path; nothing for anything else.
std::optional<std::string> source_of_record(std::string_view bytes);

}  // namespace kivo_lib::files
