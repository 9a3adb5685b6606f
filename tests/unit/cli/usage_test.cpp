/*
 * Checks how a command's declared parameters become a usage pattern, how argument lists are
 * matched against it and turned into JSON parameters, and how bare text is normalised into
 * booleans and integers. One sample command with positional, flag, list, integer and string
 * parameters drives every test.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/api_command.h"

using namespace vorn::cli;
using nlohmann::json;
using vorn::daemon::ApiCommand;
using vorn::daemon::ParamType;

namespace {
// A command shaped like the service's richer ones: positional-or-named, flags, lists, choices.
const ApiCommand& sample() {
  static const ApiCommand c{
      .name = "resolve",
      .description = "Resolve urls",
      .params = {{.name = "urls", .type = ParamType::List, .required = true, .positional = true, .list = true},
                 {.name = "wallet_id"},
                 {.name = "include_purchase_receipt", .type = ParamType::Boolean, .flag = true},
                 {.name = "tags", .type = ParamType::List, .list = true},
                 {.name = "page", .type = ParamType::Integer},
                 {.name = "page_size", .type = ParamType::Integer},
                 {.name = "name"},
                 {.name = "save_file", .type = ParamType::Boolean}}};
  return c;
}

// Parses an argument list against the sample's usage and returns the parameters JSON, or throws
// UsageMismatch.
json parse(std::vector<std::string> args) { return command_parameters(sample().usage(), args); }
}  // namespace

TEST(Usage, PatternElementsInOrder) {
  EXPECT_EQ(pattern_elements(sample().usage()),
            (std::vector<std::string>{"<urls>", "--urls", "--wallet_id", "--include_purchase_receipt", "--tags", "--page",
                                      "--page_size", "--name", "--save_file"}));
}

TEST(Usage, ParseResultBecomesParameters) {
  // Flags default to false and lists to empty, while unset scalar parameters are left out
  // entirely.
  EXPECT_EQ(parse({"a", "b"}),
            json::parse(R"({"urls": ["a", "b"], "include_purchase_receipt": false, "tags": []})"));
  // Repeated list options accumulate, both --opt value and --opt=value forms work, and boolean
  // text is accepted in any case.
  EXPECT_EQ(parse({"a", "--page=2", "--tags", "x", "--tags=y", "--include_purchase_receipt", "--save_file=TRUE"}),
            json::parse(R"({"urls": ["a"], "page": 2, "tags": ["x", "y"], "include_purchase_receipt": true,
                           "save_file": true})"));
  // Options may stand between positionals; named form of a positional-or-named parameter.
  EXPECT_EQ(parse({"--urls=u", "--name=123", "--wallet_id=007"})["name"], "123");  // sent unchanged
  // wallet_id's text is normalised, so "007" becomes 7 and "TrUe" becomes true, whereas name keeps
  // "123" as text.
  EXPECT_EQ(parse({"--urls=u", "--wallet_id=007"})["wallet_id"], 7);
  EXPECT_EQ(parse({"a", "--wallet_id", "TrUe"})["wallet_id"], true);
  // A number too large for an integer stays a string instead of overflowing.
  EXPECT_EQ(parse({"a", "--page=99999999999999999999999"})["page"], "99999999999999999999999");  // never wrapped
}

TEST(Usage, AbbreviationsAndEndOfOptions) {
  EXPECT_EQ(parse({"a", "--page=3"})["page"], 3);  // exact name wins over the longer option
  // A prefix that matches one option only resolves to it: "page_s" picks page_size, and "sa" picks
  // save_file.
  EXPECT_EQ(parse({"a", "--page_s=3"})["page_size"], 3);
  EXPECT_EQ(parse({"a", "--sa=true"})["save_file"], true);
  // "--" ends options, so everything after it is positional.
  EXPECT_EQ(parse({"--", "a", "b"})["urls"], json::parse(R"(["a", "b"])"));
}

TEST(Usage, MismatchesAreRefused) {
  for (std::vector<std::string> bad : {std::vector<std::string>{},                   // required positional missing
                                       {"a", "--include_purchase_receipt=yes"},     // flag with a value
                                       {"a", "--page"},                             // value missing
                                       {"a", "--pag=1"},                            // ambiguous prefix
                                       {"a", "--bogus"}}) {
    EXPECT_THROW(parse(bad), UsageMismatch) << (bad.empty() ? "" : bad.back());
  }
  try {
    // The usage text carried by the exception begins with the command's pattern, with urls shown
    // in both positional and named forms.
    parse({});
  } catch (const UsageMismatch& e) {
    EXPECT_EQ(e.usage.rfind("Usage:\n    resolve (<urls>... | --urls=<urls>...)", 0), 0u) << e.usage;
  }
}

TEST(Usage, TextNormalisation) {
  EXPECT_EQ(normalise_text("false"), false);
  EXPECT_EQ(normalise_text("FALSE"), false);
  // Leading zeros are dropped, giving 42; negative and decimal text stay strings, as does the
  // empty string.
  EXPECT_EQ(normalise_text("0042"), 42);
  EXPECT_EQ(normalise_text("-1"), "-1");
  EXPECT_EQ(normalise_text("1.5"), "1.5");
  EXPECT_EQ(normalise_text(""), "");
}
