// Protocol-field text: only ASCII letters fold, and percent decoding leaves
// what is not a whole escape as it stands.
#include "platform/text/ascii_text.h"

#include <gtest/gtest.h>

namespace kivo::text {
namespace {

TEST(AsciiText, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequal("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequal("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(ascii_iequal("\xC3\x89", "\xC3\xA9"));  // É and é are other bytes, not a case pair here
  EXPECT_FALSE(ascii_iequal("[", "{"));                // 0x5B and 0x7B differ by the case bit only
  EXPECT_EQ(trim_blanks(" \t br \t"), "br");
  EXPECT_EQ(trim_blanks("\r\nbr"), "\r\nbr");  // only blanks and tabs
  EXPECT_EQ(trim_blanks(" \t "), "");
}

TEST(AsciiText, PercentDecodingKeepsBrokenEscapes) {
  struct Case {
    const char* in;
    bool plus_is_blank;
    std::string out;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%4g%zz", false, "%4g%zz"},
      {"%00x", false, std::string("\0x", 2)},
      {"%E2%82%AC", false, "\xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_blank), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::text
