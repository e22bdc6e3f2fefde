#include "platform/json/bounded_parse.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace kivo::json {
namespace {

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

struct DepthCase {
  std::string name;
  std::string text;
  bool accepted;
};

// The nlohmann helpers draw the line where the text reader does, whatever
// mix of containers the text nests.
TEST(BoundedParse, RefusesTextNestedBeyondTheLimit) {
  const DepthCase cases[] = {
      {"arrays at the limit", nested(kMaxNesting, "[", "", "]"), true},
      {"objects at the limit", nested(kMaxNesting, "{\"a\":", "1", "}"), true},
      {"arrays one deeper", nested(kMaxNesting + 1, "[", "", "]"), false},
      {"objects one deeper", nested(kMaxNesting + 1, "{\"a\":", "null", "}"), false},
      {"mixed one deeper", "{\"k\":" + nested(kMaxNesting, "[", "{}", "]") + "}", false},
      {"a hundred thousand arrays", nested(100000, "[", "", "]"), false},
      {"a hundred thousand objects", nested(100000, "{\"c\":", "1", "}"), false},
      {"deep and unclosed", std::string(100000, '['), false},
      {"wide, not deep", "[[1,[2,{}]],{\"a\":[]},0]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_bounded(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted);
    EXPECT_EQ(parse_value(c.text).ok(), c.accepted);
    std::istringstream stream(c.text);
    EXPECT_EQ(parse_bounded(stream).ok(), c.accepted);
    EXPECT_EQ(parse_bounded_or_discarded(c.text).is_discarded(), !c.accepted);
    if (parsed) {
      EXPECT_LE(nesting_depth(*parsed), kMaxNesting);
    } else {
      // Refused on depth, before the parser meets the unclosed end.
      EXPECT_EQ(parsed.error(), kNestingMessage);
    }
  }
}

TEST(BoundedParse, SyntaxErrorsKeepTheParsersMessageWithoutItsPrefix) {
  auto parsed = parse_bounded("[1,");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().rfind("parse error at line 1, column 4: syntax error while parsing value", 0), 0u)
      << parsed.error();
  EXPECT_TRUE(parse_bounded_or_discarded("{").is_discarded());
  EXPECT_EQ(parse_bounded(R"({"a":[1,{"b":null}]})").value()["a"][1]["b"], nullptr);
}

// A tree built in code (not parsed) is measured without recursion, so a
// caller can refuse it before copying or writing it.
TEST(BoundedParse, NestingDepthOfTreesBuiltInCode) {
  EXPECT_EQ(nesting_depth(nlohmann::json(5)), 0);
  EXPECT_EQ(nesting_depth(nlohmann::json::array()), 1);
  EXPECT_EQ(nesting_depth(nlohmann::json::parse(R"([[1],{"a":{"b":[]}},2])")), 4);
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_GT(nesting_depth(deep), kMaxNesting);
  EXPECT_FALSE(within_nesting_limit(deep));
  EXPECT_TRUE(within_nesting_limit(nlohmann::json::parse(nested(kMaxNesting, "[", "", "]"))));
}

}  // namespace
}  // namespace kivo::json
