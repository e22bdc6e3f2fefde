// Read-only commands that describe a file before it is used: the pixel size
// of an image or of an MP4's video track, and the render record embedded in
// a PNG or MP4 output file. Both answer JSON text or an error text.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "platform/result.h"

namespace kivo_lib::files {

// {"height":h,"width":w}. A name without an extension answers "no metadata";
// the extension "mp4" (exactly) reads the video track's size from the header
// boxes; anything else is decoded fully, in a picture worker, as an image
// whose format comes from its leading bytes (else from its extension). Sizes
// outside the supported range are refused from the header, before decoding.
// The worker is ended, with an error, once `stop` is asked.
kivo::Result<std::string> get_image_metadata(const std::string& input, std::stop_token stop = {});

// get_image_metadata's answer where no picture worker is needed (every
// error before a picture is opened, a video's size); nothing where a worker
// must read the picture.
std::optional<kivo::Result<std::string>> image_metadata_at_once(const std::string& input);

// The embedded render record as JSON; "no metadata" when there is none,
// "{} error getting png no metadata" when reading it failed.
kivo::Result<std::string> png_load_metadata(const std::string& path);

}  // namespace kivo_lib::files
