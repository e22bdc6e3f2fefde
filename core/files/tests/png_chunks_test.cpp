// Chunk-level PNG work: the byte-list text, splicing the metadata chunk into
// real PNG files, and finding the first zTXt chunk before the image data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files/png_metadata.h"
#include "core/files/tests/file_fixtures.h"

namespace kivo_core::files {
namespace {

using namespace testing;
using namespace png_chunks;

std::string simple_png() { return encode_png(png_samples().front().second); }

// --- byte list ---

TEST(ByteListText, WritesDecimalBytesWithoutBlanks) {
  EXPECT_EQ(to_byte_list("{\""), "[123,34]");
  EXPECT_EQ(to_byte_list(""), "[]");
  EXPECT_EQ(to_byte_list("\xC3\xA9\n"), "[195,169,10]");
  EXPECT_EQ(to_byte_list(std::string(1, '\0')), "[0]");
}

TEST(ByteListText, RoundTripsEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(parse_byte_list(to_byte_list(all)), all);
}

TEST(ByteListText, ParsesOrRefusesEachPiece) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"[123,34]", std::string("{\"")},
      {"[+1,007,255]", std::string("\x01\x07\xFF", 3)},
      {"[[[65]]]", std::string("A")},
      {"65,66", std::string("AB")},
      {"]65[", std::string("A")},
      {"[0]", std::string(1, '\0')},
      {"[]", std::nullopt},  // one empty piece
      {"", std::nullopt},
      {"hello", std::nullopt},
      {"[256]", std::nullopt},
      {"[99999999999999999999]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[-0]", std::nullopt},
      {"[ 1]", std::nullopt},
      {"[1 ]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[+]", std::nullopt},
      {"[++1]", std::nullopt},
      {"[1.0]", std::nullopt},
      {"[0x10]", std::nullopt},
      {"[1,2]x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_byte_list(c.text), c.bytes) << "text: " << c.text;
  }
}

// --- splicing into the sample files ---

class SplicedSample : public ::testing::TestWithParam<std::pair<std::string, PngImage>> {};

TEST_P(SplicedSample, DecodesToTheSamePixelsPaletteAndTransparency) {
  const std::string original = encode_png(GetParam().second);
  auto spliced = splice_metadata_chunk(original, "[123,125]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();

  std::string error;
  auto before = decode_png(original, &error);
  ASSERT_TRUE(before) << error;
  auto after = decode_png(*spliced, &error);
  ASSERT_TRUE(after) << error;
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);
  EXPECT_EQ(after->bit_depth, before->bit_depth);
  EXPECT_EQ(after->color_type, before->color_type);
  EXPECT_EQ(after->pixels, before->pixels);
  EXPECT_EQ(after->palette, before->palette);
  EXPECT_EQ(after->transparency, before->transparency);
  EXPECT_EQ(after->pixels, GetParam().second.pixels);
}

TEST_P(SplicedSample, KeepsEveryOtherChunkByteForByteAndPutsOneRecordAfterTheHeader) {
  const std::string original = encode_png(GetParam().second);
  auto spliced = splice_metadata_chunk(original, "[1,2,3]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();

  std::vector<ChunkInfo> expected_rest;
  for (const auto& chunk : list_chunks(original)) {
    const bool old_record = chunk.type == "zTXt" && chunk.data.rfind(std::string("pixelnote\0", 10), 0) == 0;
    if (!old_record) expected_rest.push_back(chunk);
  }
  auto chunks = list_chunks(*spliced);
  ASSERT_EQ(chunks.size(), expected_rest.size() + 1);
  EXPECT_EQ(chunks[0].raw, expected_rest[0].raw);  // IHDR
  EXPECT_EQ(chunks[1].type, "zTXt");
  EXPECT_EQ(chunks[1].data.substr(0, 11), ztxt_data("pixelnote", "[1,2,3]").substr(0, 11));
  for (size_t i = 1; i < expected_rest.size(); ++i) {
    EXPECT_EQ(chunks[i + 1].raw, expected_rest[i].raw) << "chunk " << expected_rest[i].type;
  }
  EXPECT_EQ(spliced->substr(0, 8), kPngSignature);
  EXPECT_EQ(spliced->size(), 8 + [&] {
    size_t n = 0;
    for (const auto& c : chunks) n += c.raw.size();
    return n;
  }());
}

TEST_P(SplicedSample, SplicingTwiceLeavesOnlyTheSecondText) {
  const std::string original = encode_png(GetParam().second);
  auto first = splice_metadata_chunk(original, "[1]");
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = splice_metadata_chunk(*first, "[2,2]");
  ASSERT_TRUE(second.ok()) << second.error();
  auto direct = splice_metadata_chunk(original, "[2,2]");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*second, *direct);

  std::string error;
  auto decoded = decode_png(*second, &error);
  ASSERT_TRUE(decoded) << error;
  int records = 0;
  for (const auto& text : decoded->texts) {
    if (text.key == "pixelnote") {
      ++records;
      EXPECT_TRUE(text.compressed);
      EXPECT_EQ(text.text, "[2,2]");
    }
  }
  EXPECT_EQ(records, 1);
  auto found = first_ztxt_text(*second);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("[2,2]"));
}

TEST_P(SplicedSample, KeepsTheOtherTextChunks) {
  const PngImage& image = GetParam().second;
  auto spliced = splice_metadata_chunk(encode_png(image), "[7]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  auto decoded = decode_png(*spliced);
  ASSERT_TRUE(decoded);
  std::vector<std::string> expected, found;
  for (const auto& list : {image.texts_before_image, image.texts_after_image}) {
    for (const auto& t : list) {
      if (t.key != "pixelnote") expected.push_back(t.key + "=" + t.text);
    }
  }
  for (const auto& t : decoded->texts) {
    if (t.key != "pixelnote") found.push_back(t.key + "=" + t.text);
  }
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Samples, SplicedSample, ::testing::ValuesIn(png_samples()),
                         [](const auto& info) { return info.param.first; });

TEST(SpliceMetadataChunk, LargeTextStaysCompressedAndReadable) {
  std::string text = to_byte_list(std::string(200000, 'x'));
  auto spliced = splice_metadata_chunk(simple_png(), text);
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  EXPECT_LT(spliced->size(), text.size() / 10);
  auto found = first_ztxt_text(*spliced);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>(text));
}

TEST(SpliceMetadataChunk, KeepsBytesAfterTheEndChunk) {
  const std::string original = simple_png() + "trailing";
  auto spliced = splice_metadata_chunk(original, "[1]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  EXPECT_EQ(spliced->substr(spliced->size() - 8), "trailing");
}

// --- damaged files: every one is refused, so a caller leaves the file alone ---

struct DamagedPng {
  std::string name;
  std::string bytes;
  bool readable_before_image;  // first_ztxt_text only reads up to the image data
};

std::vector<DamagedPng> damaged_pngs() {
  const std::string good = simple_png();
  const auto chunks = list_chunks(good);
  std::vector<DamagedPng> cases;
  cases.push_back({"empty", "", false});
  cases.push_back({"not_png", "GIF89a" + std::string(40, '\0'), false});
  cases.push_back({"signature_only", kPngSignature, false});
  {
    std::string bad_crc = good;
    bad_crc[8 + 8 + 13] ^= 0x01;  // IHDR CRC
    cases.push_back({"header_crc", bad_crc, false});
  }
  {
    auto c = chunks;
    std::string ihdr = c[0].data;
    ihdr[8] = 3;  // bit depth 3
    c[0] = {"IHDR", make_chunk("IHDR", ihdr), ihdr};
    cases.push_back({"header_bit_depth", assemble(c), false});
  }
  {
    auto c = chunks;
    std::string ihdr = c[0].data;
    ihdr[0] = ihdr[1] = ihdr[2] = ihdr[3] = 0;  // width 0
    c[0] = {"IHDR", make_chunk("IHDR", ihdr), ihdr};
    cases.push_back({"header_zero_width", assemble(c), false});
  }
  {
    auto c = chunks;
    std::string ihdr = c[0].data;
    ihdr[9] = 3;  // palette, but no PLTE
    c[0] = {"IHDR", make_chunk("IHDR", ihdr), ihdr};
    cases.push_back({"palette_missing", assemble(c), false});
  }
  {
    auto c = chunks;
    c.erase(c.begin());
    cases.push_back({"header_missing", assemble(c), false});
  }
  {
    std::vector<ChunkInfo> c = {chunks.front(), chunks.back()};
    cases.push_back({"no_image_data", assemble(c), false});
  }
  cases.push_back({"cut_inside_image_data", good.substr(0, good.size() - 12 - 6), false});
  cases.push_back({"no_end_chunk", good.substr(0, good.size() - 12), true});
  {
    std::string huge = kPngSignature + chunks[0].raw + std::string("\x80\x00\x00\x00tEXt", 8);
    cases.push_back({"chunk_length_over_limit", huge + good.substr(8 + chunks[0].raw.size()), false});
  }
  {
    std::string bad_type = insert_chunk_before(good, "IDAT", make_chunk("te1t", "x"));
    cases.push_back({"chunk_type_not_letters", bad_type, false});
  }
  return cases;
}

TEST(SpliceMetadataChunk, RefusesDamagedFiles) {
  for (const auto& c : damaged_pngs()) {
    auto spliced = splice_metadata_chunk(c.bytes, "[1]");
    EXPECT_FALSE(spliced.ok()) << c.name;
    if (!spliced.ok()) {
      EXPECT_FALSE(spliced.error().empty()) << c.name;
    }
  }
}

TEST(FirstZtxtText, RefusesFilesDamagedBeforeTheImageData) {
  for (const auto& c : damaged_pngs()) {
    auto found = first_ztxt_text(c.bytes);
    EXPECT_EQ(found.ok(), c.readable_before_image) << c.name;
  }
}

// --- reading the first zTXt chunk ---

TEST(FirstZtxtText, NoneWithoutZtxtBeforeTheImageData) {
  auto found = first_ztxt_text(simple_png());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found->has_value());

  PngImage after_only = png_samples().front().second;
  after_only.texts_after_image = {{"pixelnote", "[123,125]", true}};
  auto late = first_ztxt_text(encode_png(after_only));
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_FALSE(late->has_value());

  PngImage plain_text = png_samples().front().second;
  plain_text.texts_before_image = {{"pixelnote", "[123,125]", false}};  // tEXt, not zTXt
  auto uncompressed = first_ztxt_text(encode_png(plain_text));
  ASSERT_TRUE(uncompressed.ok()) << uncompressed.error();
  EXPECT_FALSE(uncompressed->has_value());
}

TEST(FirstZtxtText, TakesTheFirstZtxtWhateverItsKeyword) {
  const std::string png = simple_png();
  std::string two = insert_chunk_before(png, "IDAT", make_chunk("zTXt", ztxt_data("Comment", "foreign")));
  two = insert_chunk_before(two, "IDAT", make_chunk("zTXt", ztxt_data("pixelnote", "[1]")));
  auto found = first_ztxt_text(two);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("foreign"));

  // After splicing, the record stands first even ahead of the foreign chunk.
  auto spliced = splice_metadata_chunk(two, "[9]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  auto ours = first_ztxt_text(*spliced);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(*ours, std::optional<std::string>("[9]"));
  EXPECT_EQ(chunk_types(*spliced), (std::vector<std::string>{"IHDR", "zTXt", "zTXt", "IDAT", "IEND"}));
}

// As browsers read a PNG: a chunk before the image data whose checksum is
// wrong is passed over (its text is no record) unless it is the header or
// the palette, and splicing keeps its bytes as they are.
TEST(FirstZtxtText, PassesOverAnAncillaryChunkWhoseChecksumIsWrong) {
  const auto damaged = [](std::string chunk) {
    chunk.back() = static_cast<char>(chunk.back() ^ 0x55);
    return chunk;
  };
  const std::string broken_text = damaged(make_chunk("zTXt", ztxt_data("Comment", "[1]")));
  const std::string broken_time = damaged(make_chunk("tIME", std::string("\x07\xe8\x01\x02\x03\x04\x05", 7)));
  std::string png = insert_chunk_before(simple_png(), "IDAT", broken_text);
  png = insert_chunk_before(png, "IDAT", broken_time);
  const auto none = first_ztxt_text(png);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  const std::string later = insert_chunk_before(png, "IDAT", make_chunk("zTXt", ztxt_data("pixelnote", "[2]")));
  const auto found = first_ztxt_text(later);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("[2]"));
  auto spliced = splice_metadata_chunk(png, "[9]");
  ASSERT_TRUE(spliced.ok()) << spliced.error();
  EXPECT_NE(spliced->find(broken_text), std::string::npos);
  EXPECT_NE(spliced->find(broken_time), std::string::npos);
  const auto ours = first_ztxt_text(*spliced);
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(*ours, std::optional<std::string>("[9]"));
}

TEST(FirstZtxtText, ReportsBrokenZtxtChunks) {
  const std::string png = simple_png();
  std::string bomb_text(kMaxTextBytes + 1, '0');
  std::string corrupt = ztxt_data("pixelnote", "[1,2,3]");
  corrupt[12] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown_method", make_chunk("zTXt", ztxt_data("pixelnote", "[1]", 1))},
      {"corrupt_stream", make_chunk("zTXt", corrupt)},
      {"cut_stream", make_chunk("zTXt", ztxt_data("pixelnote", "[1,2,3]").substr(0, 14))},
      {"no_stream", make_chunk("zTXt", std::string("pixelnote\0\0", 11))},
      {"no_keyword_end", make_chunk("zTXt", "pixelnote")},
      {"empty_keyword", make_chunk("zTXt", ztxt_data("", "[1]"))},
      {"keyword_too_long", make_chunk("zTXt", ztxt_data(std::string(80, 'k'), "[1]"))},
      {"over_size_limit", make_chunk("zTXt", ztxt_data("pixelnote", bomb_text))},
  };
  for (const auto& [name, chunk] : cases) {
    auto found = first_ztxt_text(insert_chunk_before(png, "IDAT", chunk));
    EXPECT_FALSE(found.ok()) << name;
  }
}

TEST(FirstZtxtText, ReadsATextRightAtTheSizeLimit) {
  std::string text(kMaxTextBytes, '7');
  auto found = first_ztxt_text(insert_chunk_before(simple_png(), "IDAT", make_chunk("zTXt", ztxt_data("k", text))));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->value().size(), kMaxTextBytes);
}

}  // namespace
}  // namespace kivo_core::files
