#include "platform/text/utf8_coding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::text::append_utf8;
using kivo::text::utf8_sequence_length;

TEST(Utf8Coding, SequenceLengthOfWellFormedAndIllFormedBytes) {
  struct Case {
    std::string text;
    size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\x80", 0},              // stray continuation byte
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x82", 0},          // cut short
      {"\xE2\x28\xA1", 0},      // broken continuation
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << c.text;
  EXPECT_EQ(utf8_sequence_length("x\xC3\xA9", 1), 2u);
}

TEST(Utf8Coding, AppendsEachEncodedLengthAndRoundTrips) {
  const uint32_t values[] = {0x00, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  const size_t lengths[] = {1, 1, 1, 2, 2, 3, 3, 3, 4, 4};
  for (size_t k = 0; k < std::size(values); ++k) {
    std::string out = "x";
    append_utf8(out, values[k]);
    ASSERT_EQ(out.size(), 1 + lengths[k]) << values[k];
    EXPECT_EQ(utf8_sequence_length(out, 1), lengths[k]) << values[k];
  }
  std::string euro;
  append_utf8(euro, 0x20AC);
  EXPECT_EQ(euro, "\xE2\x82\xAC");
}

}  // namespace
