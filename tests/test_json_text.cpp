/*
 * Pins the exact text json_text produces for doubles, escapes and both layouts by comparing whole
 * output strings.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kalvero {
namespace {

TEST(JsonText, NumbersAndEscapes) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole values keep ".0"; 9999999999999998.0 is still plain digits, while about 9.2e16 takes an
  // exponent.
  const Case cases[] = {{12.0, "12.0"}, {0.0, "0.0"}, {12.5, "12.5"}, {0.05, "0.05"},
                        {1234.5, "1234.5"}, {1e15, "1000000000000000.0"},
                        {9999999999999998.0, "9999999999999998.0"}, {92233720368547758.07, "9.223372036854776e+16"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::write_double(c.value), c.text);
  }
  // ordered_json keeps insertion order, so "b" is written before "a".
  nlohmann::ordered_json doc;
  doc["b"] = "q\"\\\n\x01\x7f å";
  doc["a"] = nlohmann::ordered_json::array({1, -2});
  EXPECT_EQ(json_text::write(doc), "{\"b\":\"q\\\"\\\\\\n\\u0001\x7f å\",\"a\":[1,-2]}");
  nlohmann::ordered_json nested;
  nested["tenants"] = nlohmann::ordered_json::object();
  // An empty object stays {} even when pretty.
  EXPECT_EQ(json_text::write(nested, json_text::Layout::pretty), "{\n  \"tenants\": {}\n}");
}

}  // namespace
}  // namespace kalvero
