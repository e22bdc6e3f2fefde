// What a picture file's structure makes its decoders do, walked before or
// while they run, without decoding: how many scans a JPEG makes its decoder
// read and over how many blocks, and a PNG as its decoders need it, without
// its text. A planted file that declares a small picture can otherwise keep
// a decoder busy for as long as it likes: a JPEG of millions of scans (each
// a pass over every block of the picture), a PNG of text chunks that each
// inflate to many MiB. The walkers read any bytes: what makes no sense to
// them is left for the decoder to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image/file_window.h"
#include "platform/result.h"

namespace kivo::image {

// Most scans a JPEG may have. A progressive JPEG has about ten (libjpeg's
// progression: 6 for grey, 10 for colour), one tuned for size a few more
// (mozjpeg's tens at most); libjpeg-turbo's TurboJPEG refuses more than 500
// when asked to limit scans, as a guard against the files above.
inline constexpr uint64_t kMaxJpegScans = 500;

// What a JPEG's scans make its decoder do. Each scan is a pass over every
// block of the components it holds, even a scan of a few bytes (runs of
// empty blocks), and a pass costs a decoder (libjpeg-turbo's, the browsers'
// alike) up to about 30 ns a block: a planted file of a few KiB can keep it
// busy for seconds, and a browser's tab stalls while it shows it.
struct JpegScans {
  uint64_t scans = 0;
  // Of the first frame; 0 without one.
  uint64_t width = 0;
  uint64_t height = 0;
  // Blocks of all components once, and those the scans pass over in all.
  uint64_t blocks = 0;
  uint64_t block_passes = 0;
};

// The scans (SOS segments) a JPEG's decoder reads before its end (EOI),
// counted up to `limit` + 1 and no further, and the blocks they pass over:
// segments are skipped by their length and entropy-coded data scanned for
// the next marker, as libjpeg does. Counting ends early, below the limit,
// where the structure breaks (the decoder then refuses the file). Not a
// JPEG: no scans.
kivo::Result<JpegScans> weigh_jpeg_scans(FileWindow& file, uint64_t limit = kMaxJpegScans);

// Passes over a picture's blocks its scans may make: real progressions make
// at most about 6 (libjpeg's scripts) to 8 (mozjpeg's, jpegli's), counting
// each component's blocks apart, however large the picture.
inline constexpr uint64_t kMaxJpegPasses = 12;
// Block passes any picture may make all the same: about half a second of the
// dearest scans in libjpeg-turbo and in Chromium, so a small picture may
// have many scans (up to kMaxJpegScans).
inline constexpr uint64_t kFreeJpegBlockPasses = uint64_t{16} << 20;

// Why a JPEG's scans would keep a decoder busier than any picture does:
// more than kMaxJpegScans, or more block passes than both kMaxJpegPasses
// for each block and kFreeJpegBlockPasses. Nothing for any other JPEG.
std::optional<std::string> jpeg_scans_refusal(const JpegScans& scans);

// The file's JPEG scans weighed and refused as above; success for a file
// that is not a JPEG. An error says why, or that the file could not be read.
kivo::Status check_jpeg_scans(FileWindow& file);

// A PNG file as its decoders should read it: without its text chunks (tEXt,
// zTXt, iTXt), and with each image data chunk's (IDAT's) checksum the one
// its bytes give. The same chunks otherwise, in their order, each whole, so
// a decoder reads the picture it reads in the file and never inflates text
// it does not need. Browsers show a picture whose only damage is an image
// data checksum (the deflate stream checks the data itself), and the image
// library's loader refuses it: it sees the checksum right. A damaged header
// or palette checksum is left for the decoder to refuse, as browsers do.
// What follows a chunk that is cut short or whose length makes no sense,
// and what follows IEND, is seen as it is; so is a file that does not start
// with PNG's signature. Offsets below are the view's unless they say file.
class PngForDecoder {
 public:
  explicit PngForDecoder(FileWindow& file);

  // Where the view's byte at `offset` lies in the file, and how many of the
  // view's bytes follow it there in one piece; `length` 0 at the view's end.
  // A checksum the view gives in place of the file's is `given`: the view's
  // bytes from `offset` on (`length` of them), not the file's.
  struct Piece {
    uint64_t file_offset = 0;
    uint64_t length = 0;
    std::string_view given;
  };
  // Quick for offsets in order (each chunk's header is read once, and an
  // image data chunk's bytes once more, when the walk reaches its
  // checksum); an earlier offset walks again from the start.
  kivo::Result<Piece> piece_at(uint64_t offset);

  // How many bytes the view holds (walks to the end).
  kivo::Result<uint64_t> size();

 private:
  void restart();
  // The next piece; an image data chunk's checksum is read and checked
  // only with `checksums`.
  kivo::Status next_piece(bool checksums);
  // The checksum of the chunk whose head is at `chunk_at` in the file, its
  // data `data_length` bytes: the file's when right, else the one its bytes give.
  kivo::Status give_checksum(uint64_t chunk_at, uint64_t data_length);

  FileWindow& file_;
  // The piece the walk is at: view offset, file offset, length.
  uint64_t view_at_ = 0;
  uint64_t file_at_ = 0;
  uint64_t length_ = 0;
  // Whether the rest of the file is seen as it is.
  bool as_it_is_ = false;
  // The piece is an image data chunk without its checksum, which comes next.
  bool checksum_next_ = false;
  uint64_t checksum_chunk_at_ = 0;  // that chunk's head, in the file
  // The piece is a checksum the view gives.
  bool given_ = false;
  char checksum_[4] = {};
};

// Whether a PNG chunk of this type is text (tEXt, zTXt, iTXt).
bool is_png_text_chunk(std::string_view type);

}  // namespace kivo::image
