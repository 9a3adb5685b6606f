/*
 * Checks the wallet's amount helpers against fixed cases. Decimal text with up to 8 fraction
 * digits converts to integer dewies and back, and JSON numbers are refused where text is required.
 * dict_values_to_vrc rewrites integer leaves as text, checked_add, checked_sub and checked_mul
 * throw ValueError on int64 overflow, and output type names map to fixed codes. The cases show
 * COIN is 100000000 dewies, so "1.5" is 150000000.
 */
#include "wallet/amount.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "error/errors.h"
#include "wallet/constants.h"

namespace vorn::wallet {
namespace {

TEST(Amount, TextToDewies) {
  // Up to 10 whole digits and up to 8 fraction digits are accepted, with leading and trailing
  // zeros allowed; "9999999999.99999999" is the widest text that parses.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1.5", 150000000},
      {"0.001", 100000},
      {"2323434.0000", 232343400000000},
      {"0.00000001", 1},
      {"1.0", COIN},
      {"0.0", 0},
      {"2.34500", 234500000},
      {"9999999999.99999999", 999999999999999999},
      {"0000000001.10000000", 110000000},
  };
  for (const auto& [text, dewies] : cases) EXPECT_EQ(vrc_to_dewies(text), dewies) << text;
}

TEST(Amount, MalformedTextIsRejected) {
  // Each string breaks one rule. The rules are a digit on both sides of a single period, at most 8
  // fraction digits and 10 whole digits, no sign, whitespace, comma, exponent, hex prefix or
  // non-ASCII digits, and no empty text.
  for (const char* text : {"83", ".456", "123.", "1.123456789", "12345678901.0", "-1.0", "+1.0", " 1.0", "1.0 ", "1,0",
                           "1.0.0", "", ".", "1e5.0", "0x1.0", "1.-5", "١.٠"}) {
    EXPECT_THROW(vrc_to_dewies(text), error::ValueError) << text;
  }
  // The JSON value must be a string: an integer or a float is refused even when it would be a
  // valid amount.
  EXPECT_THROW(vrc_value_to_dewies(nlohmann::json(5)), error::ValueError);
  EXPECT_THROW(vrc_value_to_dewies(nlohmann::json(1.5)), error::ValueError);
  EXPECT_EQ(vrc_value_to_dewies(nlohmann::json("1.5")), 150000000);
}

TEST(Amount, MalformedTextMessageShowsTheValidForms) {
  try {
    vrc_to_dewies("83");
    FAIL() << "no error";
  } catch (const error::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "\nDecimal inputs require a value in the ones place and in the tenths place\n"
              "separated by a period. The value provided, '83', is not of the correct\n"
              "format.\n\n"
              "The following are examples of valid decimal inputs:\n\n"
              "1.0\n0.001\n2.34500\n4534.4\n2323434.0000\n\n"
              "The following are NOT valid:\n\n"
              "83\n.456\n123.\n");
  }
}

TEST(Amount, DewiesToText) {
  // Text drops trailing zeros but keeps one fraction digit, so 120000000 gives "1.2" and 0 gives
  // "0.0". The int64 limits print 11 whole digits, which vrc_to_dewies would not accept back.
  const std::pair<std::int64_t, const char*> cases[] = {
      {100000000, "1.0"},
      {0, "0.0"},
      {1, "0.00000001"},
      {150000000, "1.5"},
      {-100000, "-0.001"},
      {123456789, "1.23456789"},
      {120000000, "1.2"},
      {-1, "-0.00000001"},
      {INT64_MAX, "92233720368.54775807"},
      {INT64_MIN, "-92233720368.54775808"},
  };
  for (const auto& [dewies, text] : cases) EXPECT_EQ(dewies_to_vrc(dewies), text) << dewies;
}

TEST(Amount, TextAndDewiesRoundTripExactly) {
  // Every amount whose text has at most 10 whole digits: edges and a random sample.
  std::vector<std::int64_t> amounts{0, 1, 9, 10, 99999999, COIN, COIN + 1, 999999999999999999};
  std::mt19937_64 random(7);
  // Reducing modulo 10^18 keeps every sample within 10 whole digits, the range that parses back.
  for (int i = 0; i < 2000; ++i) amounts.push_back(static_cast<std::int64_t>(random() % 1000000000000000000ull));
  for (std::int64_t dewies : amounts) {
    const std::string text = dewies_to_vrc(dewies);
    EXPECT_EQ(vrc_to_dewies(text), dewies) << text;
    // The second check shows the text is canonical: parsing and printing again yields the same
    // string.
    EXPECT_EQ(dewies_to_vrc(vrc_to_dewies(text)), text);
  }
}

TEST(Amount, DictValuesConvertIntegersOnly) {
  const auto in = nlohmann::json::parse(
      R"({"amount": 150000000, "nested": {"fee": 1000, "deeper": {"x": -100000}}, "name": "x",
          "flag": true, "ratio": 0.5, "list": [1, 2], "none": null})");
  // Only integer leaves become text, at any depth of nested objects. Booleans, floats, strings,
  // null and array elements pass through unchanged.
  const auto out = dict_values_to_vrc(in);
  EXPECT_EQ(out["amount"], "1.5");
  EXPECT_EQ(out["nested"]["fee"], "0.00001");
  EXPECT_EQ(out["nested"]["deeper"]["x"], "-0.001");
  EXPECT_EQ(out["name"], "x");
  EXPECT_EQ(out["flag"], true);
  EXPECT_EQ(out["ratio"], 0.5);
  EXPECT_EQ(out["list"], nlohmann::json::array({1, 2}));
  EXPECT_TRUE(out["none"].is_null());
  EXPECT_EQ(in["amount"], 150000000);  // a copy: the input is untouched
}

TEST(Amount, CheckedArithmeticRefusesOverflow) {
  EXPECT_EQ(checked_add(INT64_MAX - 1, 1), INT64_MAX);
  EXPECT_THROW(checked_add(INT64_MAX, 1), error::ValueError);
  EXPECT_THROW(checked_sub(INT64_MIN, 1), error::ValueError);
  // INT64_MAX / 2 + 1 is 2^62, and doubling it gives 2^63, one past INT64_MAX.
  EXPECT_THROW(checked_mul(INT64_MAX / 2 + 1, 2), error::ValueError);
}

TEST(Amount, TxoTypeCodes) {
  const std::pair<const char*, int> cases[] = {{"other", 0},    {"stream", 1},     {"channel", 2}, {"support", 3},
                                               {"purchase", 4}, {"collection", 5}, {"repost", 6}};
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(txo_type_code(name), code);
    EXPECT_EQ(txo_type_name(static_cast<TxoType>(code)), name);
  }
  // "claim" is not a type name, so the lookup yields no code rather than throwing.
  EXPECT_EQ(txo_type_code("claim"), std::nullopt);
  for (std::size_t i = 0; i < CLAIM_TYPE_NAMES.size(); ++i)
    EXPECT_EQ(txo_type_code(CLAIM_TYPE_NAMES[i]), CLAIM_TYPES[i]);
}

}  // namespace
}  // namespace vorn::wallet
