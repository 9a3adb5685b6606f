/*
 * Exercises the setting kinds. validate refuses a wrongly typed or out-of-range assigned value
 * with a fixed message. deserialize turns command-line text, environment text or loaded YAML
 * values into the kind's JSON value. Servers serializes back to "host:port" texts, and each kind
 * registers its flags on an ArgumentParser. Errors are compared as whole "<name>: <message>"
 * strings through outcome, so any change in wording shows up here. JSON list texts are checked for
 * nesting depth with json_text_depth before parse_json_text turns them into values.
 */
#include "conf/setting.h"

#include <cstdint>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conf/arg_parser.h"
#include "conf/json_text.h"
#include "error/errors.h"

namespace vorn::conf {
namespace {

// "" when accepted, else "<error class>: <message>".
template <class F>
std::string outcome(F&& f) {
  // Only error::Error and its subclasses are caught; any other exception escapes and fails the
  // test.
  try {
    f();
    return "";
  } catch (const error::Error& e) {
    return std::string(e.name()) + ": " + e.message();
  }
}

// Holds one instance of each kind with an empty doc and a neutral default; the short names keep
// the expected messages compact.
struct Kinds {
  String s{"s", "", ""};
  Integer i{"i", "", 0};
  Float f{"f", "", 1.0};
  Toggle t{"t", "", false};
  StringChoice c{"c", "", {"a", "b"}, "a"};
  ListSetting l{"l", "", json::array()};
  Strings w{"w", "", json::array()};
  Servers srv{"srv", "", json::array()};
  MaxKeyFee fee{"fee", "", nullptr};
  Port port{"port", "", 0};
  HostPort api{"api", "", "localhost:5279"};
  HeaderText origin{"origin", "", ""};
};

// Text nested depth levels deep: "[[[...]]]".
std::string nested_list_text(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SettingValidate, EachKindAcceptsItsValuesAndRefusesOthersWithItsMessage) {
  Kinds k;
  // An empty expected string means validate must accept the value.
  struct Case {
    const Setting* setting;
    json value;
    std::string expected;
  };
  const std::string dict_msg = "ValueError: Setting 'fee' must be a dict like \"{'amount': 50.0, 'currency': 'USD'}\".";
  // validate checks the JSON type, not the numeric value: 5.0 and true are refused by Integer,
  // integer 30 by Float, and the unsigned 64-bit maximum by Integer because it does not fit a
  // signed value. The fee takes null or exactly "amount" and "currency" with a numeric amount. A
  // currency outside the supported set gets its own error class. Port and HostPort both enforce 0
  // to 65535, and HostPort refuses the bracketed IPv6 form.
  const std::vector<Case> cases = {
      {&k.s, "x", ""},
      {&k.s, 5, "ValueError: Setting 's' must be a string."},
      {&k.s, nullptr, "ValueError: Setting 's' must be a string."},
      {&k.i, 5, ""},
      {&k.i, -5, ""},
      {&k.i, true, "ValueError: Setting 'i' must be an integer."},
      {&k.i, 5.0, "ValueError: Setting 'i' must be an integer."},
      {&k.i, "5", "ValueError: Setting 'i' must be an integer."},
      {&k.i, json(std::uint64_t{18446744073709551615u}), "ValueError: Setting 'i' must be an integer."},
      {&k.f, 30.0, ""},
      {&k.f, 30, "ValueError: Setting 'f' must be a decimal."},
      {&k.f, "30.0", "ValueError: Setting 'f' must be a decimal."},
      {&k.t, true, ""},
      {&k.t, 1, "ValueError: Setting 't' must be a true/false value."},
      {&k.t, "true", "ValueError: Setting 't' must be a true/false value."},
      {&k.c, "b", ""},
      {&k.c, "z", "ValueError: Setting 'c' value must be one of: a, b"},
      {&k.c, 5, "ValueError: Setting 'c' must be a string."},
      {&k.l, json::array({1, "x"}), ""},
      {&k.l, "x", "ValueError: Setting 'l' must be a tuple or list."},
      {&k.w, json::array({"a", "b"}), ""},
      {&k.w, "a", "ValueError: Setting 'w' must be a tuple or list of strings."},
      {&k.w, json::array({"a", 5}), "ValueError: Value of '5' at index 1 in setting 'w' must be a string."},
      {&k.srv, json::array({json::array({"h", 1})}), ""},
      {&k.srv, "h:1", "ValueError: Setting 'srv' must be a tuple or list of servers."},
      {&k.srv, json::array({json::array({"h", 1}), json::array({"h"})}),
       "ValueError: Server defined '[\"h\"]' at index 1 in setting 'srv' must be a tuple or list of two items."},
      {&k.srv, json::array({json::array({1, 2})}),
       "ValueError: Server defined '[1,2]' at index 0 in setting 'srv' must be have hostname as string in first "
       "position."},
      {&k.srv, json::array({json::array({"h", "1"})}),
       "ValueError: Server defined '[\"h\",\"1\"]' at index 0 in setting 'srv' must be have port as int in second "
       "position."},
      {&k.fee, nullptr, ""},
      {&k.fee, json{{"amount", 50.0}, {"currency", "USD"}}, ""},
      {&k.fee, json{{"amount", 1}, {"currency", "VRC"}}, ""},
      {&k.fee, json{{"amount", 50.0}}, dict_msg},
      {&k.fee, json{{"amount", 50.0}, {"currency", "USD"}, {"x", 1}}, dict_msg},
      {&k.fee, json{{"amount", "50"}, {"currency", "USD"}}, dict_msg},
      {&k.fee, "50 USD", dict_msg},
      {&k.fee, json{{"amount", 1.0}, {"currency", "EUR"}},
       "InvalidCurrencyError: Invalid currency: EUR is not a supported currency."},
      // What start-up would refuse is refused when assigned.
      {&k.port, 0, ""},
      {&k.port, 65535, ""},
      {&k.port, 65536, "ValueError: Setting 'port' must be a port number from 0 to 65535."},
      {&k.port, 70000, "ValueError: Setting 'port' must be a port number from 0 to 65535."},
      {&k.port, -1, "ValueError: Setting 'port' must be a port number from 0 to 65535."},
      {&k.port, "80", "ValueError: Setting 'port' must be an integer."},
      {&k.api, "127.0.0.1:5279", ""},
      {&k.api, "localhost:0", ""},
      {&k.api, "127.0.0.1:99999", "ValueError: Setting 'api' must be HOST:PORT with a port from 0 to 65535."},
      {&k.api, "x", "ValueError: Setting 'api' must be HOST:PORT with a port from 0 to 65535."},
      {&k.api, "h:", "ValueError: Setting 'api' must be HOST:PORT with a port from 0 to 65535."},
      {&k.api, "[::1]:5279", "ValueError: Setting 'api' must be HOST:PORT with a port from 0 to 65535."},
      {&k.api, 5279, "ValueError: Setting 'api' must be a string."},
      // Text that reaches response headers holds no line breaks or other control characters.
      {&k.origin, "http://localhost:3000", ""},
      {&k.origin, "*", ""},
      {&k.origin, "http://a\r\nSet-Cookie: x=1", "ValueError: Setting 'origin' must not contain control characters."},
      {&k.origin, std::string("a\0b", 3), "ValueError: Setting 'origin' must not contain control characters."},
      {&k.origin, "a\tb", "ValueError: Setting 'origin' must not contain control characters."},
      {&k.origin, "a\x7f", "ValueError: Setting 'origin' must not contain control characters."},
  };
  // Each call goes through a Setting pointer, so the concrete kind's validate runs.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { c.setting->validate(c.value); }), c.expected)
        << c.setting->name() << " <- " << c.value.dump();
  }
}

TEST(SettingDeserialize, TextAndLoadedValuesBecomeTheKindsValue) {
  Kinds k;
  // Lets null be checked on a String whose default is null; k.s, with default "", turns null into
  // "".
  String nullable{"j", "", nullptr};
  struct Case {
    const Setting* setting;
    json input;
    json expected;  // discarded: must fail
  };
  // A discarded JSON value never comes from real input, so it can mark a case that must throw
  // ValueError.
  const json fail = json(json::value_t::discarded);
  // Integer trims spaces from text. It takes a double only when the double is whole and inside
  // int64: 2^53 = 9007199254740992 passes, 4.5 fails, and the double -9223372036854775808.0 fails
  // while the same text gives INT64_MIN. Toggle reads yes, on, off and 0 in any case, takes 1 as
  // true and refuses 2. Strings splits comma text and drops empty parts, or parses a JSON list
  // text. An object text stays one string. Servers drops malformed or out-of-range entries instead
  // of failing.
  const std::vector<Case> cases = {
      {&k.i, "42", 42},
      {&k.i, " -7 ", -7},
      {&k.i, 4444, 4444},
      {&k.i, 4444.0, 4444},
      {&k.i, -4444.0, -4444},
      {&k.i, 9007199254740992.0, 9007199254740992},
      // A JSON reader turns integers beyond the 64-bit range into doubles; -9223372036854775809
      // becomes -2^63, which must not pass for an integer in range.
      {&k.i, -9223372036854775808.0, fail},
      {&k.i, 9223372036854775808.0, fail},
      {&k.i, 1e300, fail},
      {&k.i, json(std::uint64_t{9223372036854775808u}), fail},
      {&k.i, "-9223372036854775809", fail},
      {&k.i, "9223372036854775808", fail},
      {&k.i, "-9223372036854775808", INT64_MIN},
      {&k.i, 4.5, fail},
      {&k.i, "4.5", fail},
      {&k.i, "abc", fail},
      {&k.i, "99999999999999999999", fail},
      {&k.i, true, fail},
      {&k.i, nullptr, fail},
      {&k.f, "30", 30.0},
      {&k.f, 30, 30.0},
      {&k.f, "1e3", 1000.0},
      {&k.f, "abc", fail},
      {&k.f, "inf", fail},
      {&k.f, false, fail},
      {&k.t, "TRUE", true},
      {&k.t, "off", false},
      {&k.t, "0", false},
      {&k.t, " Yes ", true},
      {&k.t, 1, true},
      {&k.t, "maybe", fail},
      {&k.t, 2, fail},
      {&k.s, "text", "text"},
      {&k.s, 5, "5"},
      {&k.s, 0.5, "0.5"},
      {&k.s, 0.0, "0.0"},
      {&k.s, true, "true"},
      {&k.s, nullptr, ""},
      {&nullable, nullptr, nullptr},
      {&k.s, json::array({1}), fail},
      {&k.w, "a, b,,c", json::array({"a", "b", "c"})},
      {&k.w, "", json::array()},
      {&k.w, R"(["x", "y,z"])", json::array({"x", "y,z"})},
      {&k.w, "[1", fail},
      {&k.w, R"({"a": 1})", json::array({"{\"a\": 1}"})},
      {&k.w, json::array({1, "b"}), json::array({"1", "b"})},
      {&k.w, nullptr, json::array()},
      {&k.w, json::array({json::array({1})}), fail},
      {&k.srv, json::array({"a:1", "b", "c:2:3", "d:x", 5}), json::array({json::array({"a", 1})})},
      {&k.srv, "a:1, b:2", json::array({json::array({"a", 1}), json::array({"b", 2})})},
      {&k.srv, R"(["a:1"])", json::array({json::array({"a", 1})})},
      {&k.srv, "", json::array()},
      {&k.srv, 5, json::array()},
      {&k.srv, json::array({"x:70000", "y:-1", "z:"}), json::array()},
      {&k.fee, "null", nullptr},
      {&k.fee, json::array({"null"}), nullptr},
      {&k.fee, nullptr, nullptr},
      {&k.fee, "50 usd", json{{"amount", 50.0}, {"currency", "USD"}}},
      {&k.fee, json::array({"0.5", "btc"}), json{{"amount", 0.5}, {"currency", "BTC"}}},
      {&k.fee, json{{"amount", "5"}, {"currency", "VRC"}, {"x", 1}}, json{{"amount", 5.0}, {"currency", "VRC"}}},
      {&k.fee, 7, fail},
      {&k.port, "70000", 70000},  // read as given; only assignments are validated
      {&k.origin, "http://a", "http://a"},
      {&k.origin, "http://a\r\nSet-Cookie: x=1", fail},  // from any source
      {&k.origin, nullptr, ""},
      // JSON list texts are bounded in depth before they become values.
      {&k.w, nested_list_text(64), fail},  // a list of lists: no strings
      {&k.w, nested_list_text(80000), fail},
      {&k.srv, nested_list_text(80000), fail},
      {&k.srv, "[" + nested_list_text(63) + "]", json::array()},
      {&k.w, R"([")" + nested_list_text(80000) + R"("])", json::array({nested_list_text(80000)})},  // text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting->name() + " <- " + c.input.dump());
    if (c.expected.is_discarded()) {
      // A failing case must throw ValueError specifically, not just any error::Error.
      EXPECT_THROW(c.setting->deserialize(c.input), error::ValueError);
      continue;
    }
    json got = c.setting->deserialize(c.input);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.type(), c.expected.type());  // 30.0 stays a float, 42 an integer
  }
}

// Text must be exactly two words. The amount is checked before the currency, and a value that is
// neither text, list nor null, such as true, gets the generic message.
TEST(SettingDeserialize, MaxKeyFeeMessages) {
  MaxKeyFee fee{"max_key_fee", "", nullptr};
  EXPECT_EQ(outcome([&] { fee.deserialize("50"); }),
            "ValueError: Max key fee is made up of either two values: \"AMOUNT CURRENCY\", or \"null\" (to set no "
            "limit)");
  EXPECT_EQ(outcome([&] { fee.deserialize("1 USD extra"); }),
            "ValueError: Max key fee is made up of either two values: \"AMOUNT CURRENCY\", or \"null\" (to set no "
            "limit)");
  EXPECT_EQ(outcome([&] { fee.deserialize("abc USD"); }),
            "ValueError: First value in max key fee is a decimal: \"AMOUNT CURRENCY\"");
  EXPECT_EQ(outcome([&] { fee.deserialize("1 EUR"); }),
            "InvalidCurrencyError: Invalid currency: EUR is not a supported currency.");
  EXPECT_EQ(outcome([&] { fee.deserialize(true); }), "ValueError: Invalid max key fee.");
}

TEST(SettingDeserialize, DeeplyNestedJsonTextIsAClearError) {
  Strings wallets{"wallets", "", json::array()};
  // An 80000-level text is refused with a message that names the 64-level limit.
  EXPECT_EQ(outcome([&] { wallets.deserialize(nested_list_text(80000)); }),
            "ValueError: Setting 'wallets': JSON text nested deeper than 64 levels.");
  // Brackets inside strings are no nesting.
  const std::vector<std::pair<std::string, std::size_t>> depths = {
      {"", 0},
      {"[1, [2], {\"a\": [3]}]", 3},
      {"[\"[[[[\"]", 1},
      {"[\"\\\"[[\"]", 1},  // an escaped quote does not end the string
      {"]]][[", 2},
      {nested_list_text(100), 65},  // counting stops past the limit
  };
  // With limit 64: "[1, [2], {"a": [3]}]" reaches 3, closing brackets with nothing open do not
  // push the count below zero, so "]]][[" gives 2, and 100 levels report 65.
  for (const auto& [text, depth] : depths) EXPECT_EQ(json_text_depth(text, 64), depth) << text;
  // The JSON reader would stop at a NUL byte and take "[1]" for the whole text.
  EXPECT_FALSE(parse_json_text(std::string("[1]\0[[[", 7)).has_value());
  EXPECT_EQ(parse_json_text("[1]"), json::array({1}));
}

TEST(SettingSerialize, ServersBecomeHostPortTexts) {
  Servers srv{"srv", "", json::array()};
  EXPECT_EQ(srv.serialize(json::array({json::array({"a", 1}), json::array({"b", 50001})})),
            json::array({"a:1", "b:50001"}));
  EXPECT_EQ(srv.serialize(json::array()), json::array());
  // A null value serializes to null, not to an empty list.
  EXPECT_EQ(srv.serialize(nullptr), json());
  // What serialize writes, deserialize reads back.
  json value = json::array({json::array({"h", 4444})});
  EXPECT_EQ(srv.deserialize(srv.serialize(value)), value);
}

TEST(SettingDeclaration, NamesAndStringChoiceChecks) {
  MaxKeyFee fee{"max_key_fee", "doc", nullptr};
  // cli_name replaces underscores with hyphens after "--", and no_cli_name inserts "no-" in front
  // of the name.
  EXPECT_EQ(fee.cli_name(), "--max-key-fee");
  EXPECT_EQ(fee.no_cli_name(), "--no-max-key-fee");
  // The StringChoice constructor refuses an empty choice list and a default outside the choices.
  EXPECT_EQ(outcome([] { StringChoice("c", "", {}, "a"); }), "ValueError: No valid values provided");
  EXPECT_EQ(outcome([] { StringChoice("c", "", {"a", "b"}, "z"); }),
            "ValueError: Default value must be one of: a, b");
  // Without a given default, Path falls back to "" while String falls back to null.
  Path p{"p", ""};
  EXPECT_EQ(p.default_value(), "");
  String s{"s", ""};
  EXPECT_TRUE(s.default_value().is_null());
}

TEST(SettingFlags, EachKindContributesItsFlags) {
  Toggle upnp{"use_upnp", "Use UPnP.", true};
  MaxKeyFee fee{"max_key_fee", "Max fee.", nullptr};
  Strings wallets{"wallets", "Wallets.", json::array()};
  // The last argument becomes the value name shown in help, as the "--tcp-port PORT" check below
  // confirms.
  Integer port{"tcp_port", "Port.", 4444, {}, "PORT"};
  ArgumentParser parser("prog");
  for (const Setting* s : std::initializer_list<const Setting*>{&upnp, &fee, &wallets, &port}) {
    s->contribute_to_parser(parser);
  }
  // Keeps only the parsed values, a JSON object keyed by setting name.
  auto parse = [&](std::vector<std::string> args) { return parser.parse(args, false).values; };

  EXPECT_EQ(parse({"--use-upnp"}), (json{{"use_upnp", true}}));
  EXPECT_EQ(parse({"--no-use-upnp"}), (json{{"use_upnp", false}}));
  // The fee flag keeps its two words as raw text, and the port stays the text "5"; conversion is
  // left to deserialize.
  EXPECT_EQ(parse({"--max-key-fee", "50", "USD"}), (json{{"max_key_fee", {"50", "USD"}}}));
  EXPECT_EQ(parse({"--no-max-key-fee"}), (json{{"max_key_fee", nullptr}}));
  // A repeated Strings flag collects every value, in both the "--flag value" and the
  // "--flag=value" forms.
  EXPECT_EQ(parse({"--wallets", "a", "--wallets=b"}), (json{{"wallets", {"a", "b"}}}));
  EXPECT_EQ(parse({"--tcp-port", "5"}), (json{{"tcp_port", "5"}}));

  ASSERT_NE(parser.find_option("--no-use-upnp"), nullptr);
  EXPECT_EQ(parser.find_option("--no-use-upnp")->help, "Opposite of --use-upnp");
  // The fee's negative flag has its own help text instead of the "Opposite of" wording.
  EXPECT_EQ(parser.find_option("--no-max-key-fee")->help, "Disable maximum key fee check.");
  const std::string help = parser.format_help();
  EXPECT_NE(help.find("--max-key-fee AMOUNT CURRENCY"), std::string::npos) << help;
  EXPECT_NE(help.find("--tcp-port PORT"), std::string::npos) << help;
}

}  // namespace
}  // namespace vorn::conf
