/*
 * Tests the JSON-RPC helpers without a server. Raw params are split into positional and named
 * parts, then checked against a command's declared parameters, and every error message stays short
 * however large the input. Other tests pin secret masking, the exact envelope bytes, and two
 * limited scans of raw JSON text.
 */
#include "daemon/jsonrpc.h"

#include <gtest/gtest.h>

using namespace vorn::daemon;

namespace {
// Every expected message names thing_do because every command is built here; extra lets unknown
// named keys pass the check.
ApiCommand command_with(std::vector<ApiParam> params, bool extra = false) {
  ApiCommand c;
  c.name = "thing_do";
  c.params = std::move(params);
  c.accepts_extra_params = extra;
  return c;
}
}  // namespace

TEST(JsonRpc, ParameterForms) {
  EXPECT_TRUE(split_params(json::array()).named.empty());
  EXPECT_TRUE(split_params(json::parse("[{}]")).named.empty());
  auto both = split_params(json::parse(R"([[1], {"a": 2}])"));
  EXPECT_EQ(both.positional, json::parse("[1]"));
  EXPECT_EQ(both.named, json::parse(R"({"a": 2})"));
  EXPECT_EQ(split_params(json::parse(R"([{"a": 1}])")).named, json::parse(R"({"a": 1})"));
  // Each of these shapes is refused: a bare string, number or null, three items, one item that is
  // not an object, and a pair whose first item is not an array.
  for (const char* bad : {R"("x")", "[1, 2, 3]", "[1]", "5", "null", R"([{"a":1}, {}])"}) {
    try {
      split_params(json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const JSONRPCError& e) {
      EXPECT_EQ(e.code(), CODE_INVALID_PARAMS);
    }
  }
  try {
    split_params("x");
  } catch (const JSONRPCError& e) {
    EXPECT_EQ(e.message(), "Invalid parameters format: x");
  }
}

TEST(JsonRpc, ParameterCheckRulesInOrder) {
  auto c = command_with({{.name = "key", .required = true}, {.name = "value", .required = true}, {.name = "opt"}});
  auto check = [&](const char* params) { return check_params(c, split_params(json::parse(params))); };
  EXPECT_EQ(check("{}"), "Missing required parameters for thing_do command: key, value");
  // Value is missing and bogus is extra here too, yet the duplicate is what gets reported, so that
  // rule is checked first.
  EXPECT_EQ(check(R"([["k"], {"key": 1, "bogus": 2}])"), "Duplicate parameters for thing_do command: key");
  EXPECT_EQ(check(R"({"key": 1, "value": 2, "bogus": 3, "zz": 4})"),
            "Extraneous parameters for thing_do command: bogus, zz");
  EXPECT_EQ(check(R"([["k", "v"], {"opt": 1}])"), std::nullopt);
  // Positional extras are named by their one-based position: four values against three declared
  // parameters leave #4.
  EXPECT_EQ(check(R"([["k", "v", "o", "x"], {}])"), "Extraneous parameters for thing_do command: #4");
  auto open = command_with({{.name = "key", .required = true}}, true);
  EXPECT_EQ(check_params(open, split_params(json::parse(R"({"key": 1, "anything": 2})"))), std::nullopt);
}

TEST(JsonRpc, ParameterMessagesStayBounded) {
  auto c = command_with({{.name = "key"}});
  CallParams many;
  many.positional = json::array();
  // One declared parameter leaves extras #2 to #100000, 99999 in all; ten are listed and 99999 -
  // 10 = 99989 are counted.
  for (int i = 0; i < 100000; ++i) many.positional.push_back(0);
  EXPECT_EQ(check_params(c, many),
            "Extraneous parameters for thing_do command: #2, #3, #4, #5, #6, #7, #8, #9, #10, #11 ... and 99989 more");
  CallParams named;
  for (int i = 0; i < 30; ++i) named.named["k" + std::to_string(100 + i)] = i;
  // Thirty k names plus this one make 31 extras: ten are listed and 31 - 10 = 21 are counted.
  named.named[std::string(5000, 'z')] = 1;
  std::string message = *check_params(c, named);
  EXPECT_EQ(message,
            "Extraneous parameters for thing_do command: k100, k101, k102, k103, k104, k105, k106, k107, k108, k109 "
            "... and 21 more");
  CallParams long_name;
  long_name.named[std::string(5000, 'z')] = 1;
  EXPECT_EQ(*check_params(c, long_name), "Extraneous parameters for thing_do command: " + std::string(100, 'z') + "...");

  try {
    split_params(json(std::vector<int>(1000000, 7)));
    ADD_FAILURE();
  } catch (const JSONRPCError& e) {
    EXPECT_LT(e.message().size(), 1100u);
    EXPECT_EQ(e.message().rfind("Invalid parameters format: [7,7,7,", 0), 0u);
    EXPECT_EQ(e.message().substr(e.message().size() - 3), "...");
  }
  EXPECT_EQ(dump_capped(json::parse(R"({"a": [1, "x"]})"), 100), R"({"a":[1,"x"]})");
  EXPECT_EQ(dump_capped(json::parse(R"({"a": [1, "x"]})"), 5), R"({"a":...)");
  // The cap counts bytes: the opening quote and the two UTF-8 bytes of the first é make exactly
  // three.
  EXPECT_EQ(dump_capped(json("\u00e9\u00e9"), 3), "\"\u00e9...");
}

TEST(JsonRpc, SecretsMaskedInArgsAndKwargs) {
  auto c = command_with({{.name = "password"}, {.name = "data", .secret = true}, {.name = "plain"}});
  // A mask keeps the length, one asterisk per character, whether the name password or the secret
  // flag selects it: hunter2 becomes seven.
  EXPECT_EQ(masked_args(&c, json::parse(R"(["hunter2", "{wallet}", "x"])")), json::parse(R"(["*******", "********", "x"])"));
  EXPECT_EQ(masked_kwargs(&c, json::parse(R"({"seed": "a b", "new_password": "pw", "private_key": "k", "plain": 1})")),
            json::parse(R"({"seed": "***", "new_password": "**", "private_key": "*", "plain": 1})"));
  // Without a command the name rules still apply, and 12 masks as its two characters.
  EXPECT_EQ(masked_kwargs(nullptr, json::parse(R"({"password": 12})")), json::parse(R"({"password": "**"})"));
}

TEST(JsonRpc, EnvelopeBytes) {
  EXPECT_EQ(encode_result(json::parse(R"({"b": 1, "a": "\u00e9\ud83d\ude00"})")),
            "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {\n    \"a\": \"\\u00e9\\ud83d\\ude00\",\n    \"b\": 1\n  }\n}\n");
  EXPECT_EQ(encode_result("Shutting down"), "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": \"Shutting down\"\n}\n");
  // Bytes that are not UTF-8 never break the answer.
  EXPECT_NO_THROW(encode_result(std::string("\xff\xfe")));
}

TEST(JsonRpc, NestingDepthScan) {
  EXPECT_EQ(json_nesting_depth(R"({"a": [1, {"b": []}]})", 100), 4u);
  EXPECT_EQ(json_nesting_depth(R"({"a": "[[[[{{{{"})", 100), 1u);
  // The escaped quote keeps the first string open over [[[, leaving only the outer array and [[]]:
  // depth 3.
  EXPECT_EQ(json_nesting_depth(R"(["\"[[[", [[]]])", 100), 3u);
  // Past the limit the result tops out at limit + 1.
  EXPECT_EQ(json_nesting_depth(std::string(1000000, '['), 128), 129u);
}

TEST(JsonRpc, ValueCountScan) {
  EXPECT_EQ(json_value_count("5", 100), 1u);
  // Keys and string contents are skipped: the object, the array, 1, 2 and the string make five.
  EXPECT_EQ(json_value_count(R"({"a": [1, 2], "b": "x,y[{"})", 100), 5u);
  EXPECT_EQ(json_value_count(R"(["\",", 1])", 100), 3u);
  std::string many = "[" + std::string(2000000, '0');
  for (std::size_t i = 2; i < many.size(); i += 2) many[i] = ',';
  // A million zeros follow the bracket; with a limit of 1000 the count stops at 1001.
  EXPECT_EQ(json_value_count(many + "]", 1000), 1001u);
}
