// Picture files that declare a small picture but make its reading long, and
// the largest pictures KIVO still reads the small way (picture_cost in
// app/pictures/picture_file.h: at most 2048x2048 pixels in at most 32 MiB),
// for tests of the picture workers and their bounds. Written by the tests
// themselves with the image library's savers; a failed write throws
// std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_lib::pictures::testing {

// A progressive JPEG of `width` x `height` grey noise with `scans` scans in
// all: the picture's own (libjpeg's 6 for grey), then scans of its AC band
// whose data is one run of end-of-block codes over every block. Such a scan
// changes no coefficient and gives the decoder nothing to warn of, but it
// still makes a pass over every block of the picture: at 2048x2048 each takes
// the decoder about half a millisecond, so a file of 32 MiB (1.7 million
// scans, 19 bytes each) reads for many minutes. Without the extra scans it
// is an ordinary progressive JPEG.
void write_many_scan_jpeg(const std::string& path, int width, int height, uint64_t scans);

// A PNG of `width` x `height` grey noise with `chunks` zTXt chunks before its
// pixels, each inflating to `inflated_bytes_each` bytes of text (one letter
// repeated, about a thousandth of that on disk). A reader that inflates text
// takes seconds a GiB.
void write_png_with_text_chunks(const std::string& path, int width, int height, uint64_t chunks,
                                uint64_t inflated_bytes_each);

// The largest pictures of each format the small way takes: noise, which
// compresses least, at 2048x2048 or, where the file would pass 32 MiB, with as
// many rows as fit.
enum class LargestSmall {
  Png,                  // 8-bit RGB, 12 MiB: within the size reader's libpng way (16 MiB)
  Png16,                // 16-bit RGBA, just under 32 MiB
  Png16Interlaced,      // the same, Adam7 interlaced
  JpegProgressive,      // RGB, 4:4:4, quality 100, libjpeg's 10 scans
  JpegBaseline,         // the same, one scan
  WebpLossless,         // RGBA
  WebpLossy,            // RGB, quality 100
  Gif,                  // one frame of 256 colours
  GifFrames,            // frames of 256 colours to just under 32 MiB
};
inline constexpr LargestSmall kEveryLargestSmall[] = {
    LargestSmall::Png,          LargestSmall::Png16,       LargestSmall::Png16Interlaced,
    LargestSmall::JpegProgressive, LargestSmall::JpegBaseline, LargestSmall::WebpLossless,
    LargestSmall::WebpLossy,    LargestSmall::Gif,         LargestSmall::GifFrames};

// "png", "png16", ... (a name for reports); the file's extension is
// largest_small_extension's.
std::string_view largest_small_name(LargestSmall kind);
std::string_view largest_small_extension(LargestSmall kind);

void write_largest_small_picture(const std::string& path, LargestSmall kind);

}  // namespace kivo_lib::pictures::testing
