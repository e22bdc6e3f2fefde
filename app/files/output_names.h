// The names of the image tools' outputs, and which source made each. An
// output is `{base}.png` in its folder; while that is another source's, it is
// the first of `{base}-2.png`, `-3`, ... that is free or whose source is gone
// (no fixed last one: a stem never runs out of names). A source comes back to
// the name it has, wherever that is. `{base}.png` with no source recorded (an
// earlier KIVO's output) is replaced, as it always was; a numbered one never.
//
// Which source made an output is kept with it, in its user attribute
// `user.kivo.source`. Where the file system refuses user attributes (NFSv3,
// some FUSE mounts), a file of the output's name in the folder's hidden
// `.kivo-sources` keeps it instead: written, atomically, before the output is
// put in place, so no crash leaves an output recorded as another source's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::files {

// The folder, beside the outputs, that keeps their sources where attributes
// are refused; hidden, so no listing shows it.
inline constexpr const char* kOutputSourcesFolder = ".kivo-sources";

// A name taken for one source until the output is written: meanwhile no call
// takes it for another source (the same source may share it).
class OutputName {
 public:
  OutputName(OutputName&& other) noexcept;
  OutputName& operator=(OutputName&&) = delete;
  OutputName(const OutputName&) = delete;
  ~OutputName();

  const std::string& name() const { return name_; }

  // Records the source for the output in `output`, the file about to be
  // put in place at name() in `folder`: in its attribute, else in the
  // folder's record. An error when neither keeps it.
  kivo::Status record_source(int folder, int output) const;

 private:
  friend kivo::Result<OutputName> claim_output_name(int folder, const std::string& base, const std::string& source);
  OutputName(uint64_t device, uint64_t inode, std::string name, std::string source);

  uint64_t device_ = 0, inode_ = 0;
  std::string name_;
  std::string source_;
  bool held_ = false;
};

// The name for `source`'s output of `base` in the open `folder` (see above).
// `source` is the absolute path the output is made from.
kivo::Result<OutputName> claim_output_name(int folder, const std::string& base, const std::string& source);

// The source recorded for the output `name` in `folder`, by its attribute or
// the record; nothing when none is, or what is there is not a source path.
std::optional<std::string> recorded_output_source(int folder, const std::string& name);

// A record's bytes as the source path they hold: an absolute path without
// NUL, shorter than the longest path; nothing for anything else.
std::optional<std::string> source_of_record(std::string_view bytes);

}  // namespace kivo_lib::files
