#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text/console_text.h"

namespace {

using kivo::text::decimal_list;
using kivo::text::fixed_decimals;
using kivo::text::optional_quoted;
using kivo::text::optional_quoted_list;
using kivo::text::quoted_list;
using kivo::text::shortest_decimal;

TEST(ConsoleText, ShortestDecimalIsShortAndReadsBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},      {0.1, "0.1"},   {1.0, "1"},       {-2.25, "-2.25"}, {1e-7, "1e-07"},
      {1e21, "1e+21"},   {0.0, "0"},     {1.0 / 3.0, "0.3333333333333333"},
      {3.6, "3.6"},      {1.2, "1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text) << c.value;
  for (double v : {0.1 + 0.2, std::nextafter(1.0, 2.0), 123456.789, -0.015625, 5e-324}) {
    EXPECT_EQ(std::strtod(shortest_decimal(v).c_str(), nullptr), v) << shortest_decimal(v);
  }
}

TEST(ConsoleText, FixedDecimalsRoundsAndKeepsHugeValuesWhole) {
  EXPECT_EQ(fixed_decimals(0.25, 3), "0.250");
  EXPECT_EQ(fixed_decimals(2.0 / 3.0, 4), "0.6667");
  EXPECT_EQ(fixed_decimals(-1.5, 0), "-2");
  // %f of the largest double has 309 digits before the point.
  EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

TEST(ConsoleText, ListsAndOptionalTextsAreQuotedWithoutEscapes) {
  EXPECT_EQ(optional_quoted(std::nullopt), "None");
  EXPECT_EQ(optional_quoted(std::string("a \"b\"")), "Some(\"a \"b\"\")");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a.safetensors", "b c"}), "[\"a.safetensors\", \"b c\"]");
  EXPECT_EQ(optional_quoted_list(std::nullopt), "None");
  EXPECT_EQ(optional_quoted_list(std::vector<std::string>{}), "Some([])");
  EXPECT_EQ(optional_quoted_list(std::vector<std::string>{"x"}), "Some([\"x\"])");
  EXPECT_EQ(decimal_list({}), "[]");
  EXPECT_EQ(decimal_list({1.0, 0.5, 0.1 + 0.2}), "[1, 0.5, 0.30000000000000004]");
}

}  // namespace
