#include "platform/json/text_reader.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/value.h"

namespace kivo::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Malformed documents read into a value tree: message and place.
TEST(JsonTextReader, MalformedTextGivesMessageAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2,", "EOF while parsing a value at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"[1,2],", "trailing characters at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1}  \n x", "trailing characters at line 2 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01"
       "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      // The exponent overflows 32 bits at its tenth digit.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[1,\n2,\n3,\n4 5]", "expected `,` or `]` at line 4 column 3"},
      {"{\n  \"a\": [\n    1,\n    ]\n}", "trailing comma at line 4 column 5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_value(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(JsonTextReader, NumbersKeepIntegerAndFloatApart) {
  struct Case {
    std::string text;
    Number::Kind kind;
    double value;
  };
  const Case cases[] = {
      {"0", Number::Kind::U64, 0},
      {"18446744073709551615", Number::Kind::U64, 18446744073709551615.0},
      {"18446744073709551616", Number::Kind::F64, 18446744073709551616.0},
      {"-1", Number::Kind::I64, -1},
      {"-9223372036854775808", Number::Kind::I64, -9223372036854775808.0},
      {"-9223372036854775809", Number::Kind::F64, -9223372036854775809.0},
      {"-0", Number::Kind::F64, -0.0},
      {"1.0", Number::Kind::F64, 1.0},
      {"1e2", Number::Kind::F64, 100.0},
      {"1E-2", Number::Kind::F64, 0.01},
      {"1e-400", Number::Kind::F64, 0.0},
      {"0e99999999999", Number::Kind::F64, 0.0},
      {"1e-99999999999", Number::Kind::F64, 0.0},
      {"0.30000000000000004", Number::Kind::F64, 0.30000000000000004},
      {"2.2250738585072011e-308", Number::Kind::F64, 2.2250738585072011e-308},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    Number n;
    const bool positive = c.text[0] != '-';
    if (!positive) r.eat();
    ASSERT_TRUE(r.parse_number(positive, n)) << c.text << ": " << r.error().text();
    EXPECT_EQ(n.kind, c.kind) << c.text;
    switch (n.kind) {
      case Number::Kind::U64: EXPECT_EQ(static_cast<double>(n.u), c.value) << c.text; break;
      case Number::Kind::I64: EXPECT_EQ(static_cast<double>(n.i), c.value) << c.text; break;
      case Number::Kind::F64:
        EXPECT_EQ(n.f, c.value) << c.text;
        EXPECT_EQ(std::signbit(n.f), std::signbit(c.value)) << c.text;
        break;
    }
  }
}

TEST(JsonTextReader, StringsDecodeEscapesAndSurrogatePairs) {
  TextReader r("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u4E2D\\ud83d\\ude00\xc3\xa9\"");
  r.eat();
  std::string s;
  ASSERT_TRUE(r.parse_string(s)) << r.error().text();
  EXPECT_EQ(s, "a\"\\/\b\f\n\r\t\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_TRUE(r.end());
}

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonTextReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  EXPECT_TRUE(parse_value(nested(127, "[", "", "]")).ok());
  EXPECT_TRUE(parse_value(nested(127, "{\"a\":", "1", "}")).ok());
  auto arrays = parse_value(nested(128, "[", "", "]"));
  ASSERT_FALSE(arrays.ok());
  EXPECT_EQ(arrays.error(), "recursion limit exceeded at line 1 column 128");
  auto objects = parse_value(nested(128, "{\"a\":", "1", "}"));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonTextReader, SkippedValuesCountTowardsTheNestingLimit) {
  const std::string deepest = nested(127, "[", "{}", "]").substr(1);  // 126 arrays and an object
  TextReader ok(deepest);
  EXPECT_TRUE(ok.skip_value()) << ok.error().text();
  const std::string too_deep = nested(128, "[", "", "]");
  TextReader r(too_deep);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  // Depth is given back when a skipped container closes.
  std::string wide = "[";
  for (int i = 0; i < 300; ++i) wide += "[[]],";
  wide += "1]";
  TextReader w(wide);
  EXPECT_TRUE(w.skip_value()) << w.error().text();
}

TEST(JsonTextReader, SkippingChecksSyntaxWithItsOwnMessages) {
  const SyntaxCase cases[] = {
      {"-", "invalid number at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"[1,2,]", "expected value at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"y\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"y\":1,}", "key must be a string at line 1 column 8"},
      {"\"a\x01"
       "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    EXPECT_FALSE(r.skip_value() && r.end()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // A lone surrogate is not looked at when skipping.
  TextReader r("[\"\\ud800\",true,false,null,-1.5e3,{\"a\":[{}]}]");
  EXPECT_TRUE(r.skip_value() && r.end()) << r.error().text();
}

// Skipping a value refuses the UTF-8 that parsing it refuses, with the same
// error, wherever the string stands and whatever escapes surround it.
TEST(JsonTextReader, SkippingAndParsingRefuseTheSameUtf8) {
  const std::string ascii16 = "abcdefghijklmnop";  // longer than the eight-byte ASCII step
  const SyntaxCase cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},              // stray continuation
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},              // cut sequence
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // above U+10FFFF
      {"\"" + ascii16 + "\xff" + ascii16 + "\"", "invalid unicode code point at line 1 column 35"},
      {"\"12345678\xc3\"", "invalid unicode code point at line 1 column 11"},  // cut after an ASCII step
      // An escape ends a cut sequence before it and cannot complete one.
      {"\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
      {"\"\\n\xa9\"", "invalid unicode code point at line 1 column 5"},
      {"[1,\n \"ok\",\"\xff\"]", "invalid unicode code point at line 2 column 9"},
      {"{\"a\":{\"b\xfe\":null}}", "invalid unicode code point at line 1 column 10"},
      {"{\"a\":[{\"b\":\"\xe2\x82\"}]}", "invalid unicode code point at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_value(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    TextReader r(c.text);
    EXPECT_FALSE(r.skip_value() && r.end()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  const std::string valid[] = {
      "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"",
      "{\"\xc3\xa9\\n" + ascii16 + "\xc3\xa9\":[\"\\u00e9\xc3\xa9\"]}",
  };
  for (const auto& text : valid) {
    EXPECT_TRUE(parse_value(text).ok()) << text;
    TextReader r(text);
    EXPECT_TRUE(r.skip_value() && r.end()) << text << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace kivo::json
