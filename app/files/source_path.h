// The image commands' rules for the files they read and write. A source is a
// path the interface names as a file to read (an image to measure or to make
// a copy of, a render file whose record is loaded): any absolute path the
// user can read is allowed, since these commands write only where their own
// rule says. Relative paths and paths holding NUL are refused. An output
// replaces whatever is at its name: a symbolic link there is replaced itself,
// never followed to its target.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::files {

// "path outside the app folder: {}" for a refused path.
kivo::Status check_source_path(std::string_view path);

// Removes a symbolic link at `path` (through a descriptor of its folder), so
// that the write that follows creates a file there instead of writing
// through the link. Anything else at `path` stays; errors are left to that
// write to report.
void remove_link_at_output(const std::string& path);

}  // namespace kivo_lib::files
