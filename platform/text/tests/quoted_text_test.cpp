#include "platform/text/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapedQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::text::escaped_quoted(c.in), c.out) << c.in;
}

TEST(EscapedControls, EscapesLikeTheQuotedFormButKeepsQuotes) {
  EXPECT_EQ(kivo::text::escaped_controls("say \"hi\""), "say \"hi\"");
  EXPECT_EQ(kivo::text::escaped_controls("a\\n\nKIVO interface: x\x1b[2J"), "a\\\\n\\nKIVO interface: x\\u{1b}[2J");
}

TEST(QuotedPath, EscapesOnlyQuotesAndBackslashes) {
  EXPECT_EQ(kivo::text::quoted_path("/tmp/out.png"), "\"/tmp/out.png\"");
  EXPECT_EQ(kivo::text::quoted_path("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Other bytes stand as they are: a line break stays a line break.
  EXPECT_EQ(kivo::text::quoted_path("l1\nl2"), "\"l1\nl2\"");
}

}  // namespace
