// MP4 files: the top-level box walk and the record box of any bytes (as
// loading a file does), the video size reader's walk through the movie
// boxes, and rewriting the record box: a rewrite that succeeds leaves the
// record box just written where reading finds it, one that fails leaves the
// file as it was, and a file whose top-level box list is sound is rewritten.
#include <string_view>

#include "core/files/mp4_metadata.h"
#include "core/files/mp4_video_size.h"
#include "fuzz/fuzz_support.h"

namespace boxes = kivo_core::files::mp4_boxes;

namespace {

uint64_t read_be(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Every top-level box lies inside the file (a last box may run to the end,
// fewer than 8 bytes may trail).
bool sound_box_list(std::string_view file) {
  uint64_t offset = 0;
  while (file.size() - offset >= 8) {
    uint64_t size = read_be(file, offset, 4);
    if (size == 0) return true;
    if (size == 1) {
      if (file.size() - offset < 16) return false;
      size = read_be(file, offset + 8, 8);
      if (size < 16) return false;
    } else if (size < 8) {
      return false;
    }
    if (size > file.size() - offset) return false;
    offset += size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kivo_fuzz::ScratchFile file("input.mp4");
  const std::string_view input = kivo_fuzz::as_text(data, size);
  file.write(input);

  (void)kivo_core::files::mp4_load_metadata(file.path());
  (void)kivo_core::files::mp4_video_size(file.path());

  const std::string json = R"({"status":"FINISHED","pos":"a red fox"})";
  const bool saved = boxes::replace_metadata_box(file.path(), json).ok();
  kivo_fuzz::check(saved || !sound_box_list(input), "a file with a sound box list is rewritten");
  if (!saved) {
    kivo_fuzz::check(file.read() == input, "a refused rewrite leaves the file as it was");
    return 0;
  }
  auto read_back = boxes::read_metadata_box(file.path());
  kivo_fuzz::check(read_back.ok() && read_back->has_value(), "a rewritten file has a record box");
  kivo_fuzz::check(**read_back == json, "the record box found after a rewrite is the one written");
  return 0;
}
