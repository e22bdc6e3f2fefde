#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text/console_text.h"

namespace {

using kivo::text::fixed_decimals;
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

}  // namespace
