/*
 * Tests an argparse-style option parser: store, store_const, store_true/false and append actions,
 * multi-value nargs, parsing that stops at the first positional and leaves the rest, optional
 * prefix abbreviation, error messages and help layout. Declaration rules are checked last.
 */
#include "conf/arg_parser.h"

#include <gtest/gtest.h>

namespace vorn::conf {
namespace {

using Args = std::vector<std::string>;

// The destination name comes from the long flag with dashes turned into underscores (data_dir,
// version) unless dest is given; --no-max-key-fee and --no-quiet write null and false into the
// same slots as their positive forms.
ArgumentParser make_parser() {
  ArgumentParser p("vornnet", "An interface to the VORN Network.");
  p.add_option({.flags = {"-v", "--version"}, .action = ArgAction::store_true, .help = "Show version."});
  p.add_option({.flags = {"--api"}, .metavar = "HOST:PORT", .help = "API address."});
  p.add_option({.flags = {"--data-dir"}, .metavar = "DIR", .help = "Data."});
  p.add_option({.flags = {"--download-dir"}, .metavar = "DIR", .help = "Downloads."});
  p.add_option({.flags = {"--wallets"}, .action = ArgAction::append, .help = "Wallets."});
  p.add_option({.flags = {"--max-key-fee"}, .nargs = Nargs::one_or_more, .metavar = "AMOUNT CURRENCY"});
  p.add_option({.flags = {"--no-max-key-fee"}, .dest = "max_key_fee", .action = ArgAction::store_const,
                .const_value = nullptr});
  p.add_option({.flags = {"--verbose"}, .nargs = Nargs::zero_or_more, .metavar = "NAME"});
  p.add_option({.flags = {"--quiet"}, .action = ArgAction::store_true});
  p.add_option({.flags = {"--no-quiet"}, .dest = "quiet", .action = ArgAction::store_false});
  return p;
}

// Returns the empty string on success and the error's message otherwise; the last argument
// switches prefix abbreviation on.
std::string error_of(const ArgumentParser& p, const Args& args, bool abbrev) {
  try {
    p.parse(args, abbrev);
    return "";
  } catch (const ArgumentError& e) {
    return e.message();
  }
}

TEST(ArgumentParser, ParsesOptionsUntilTheFirstPositional) {
  const auto p = make_parser();
  // Parsing stops at "status"; that token and everything after it, including "--api x" and "--",
  // are returned untouched. --quiet followed by --no-quiet leaves false, because the last write to
  // a shared destination wins.
  auto r = p.parse({"--api=localhost:6000", "-v", "--wallets", "a", "--wallets", "b", "--quiet", "--no-quiet",
                    "status", "--api", "x", "--", "y"},
                   false);
  EXPECT_EQ(r.values, (nlohmann::json{{"api", "localhost:6000"}, {"version", true}, {"wallets", {"a", "b"}},
                                      {"quiet", false}}));
  EXPECT_EQ(r.remaining, (Args{"status", "--api", "x", "--", "y"}));

  // Options not given are absent; "--" ends the options.
  r = p.parse({"--", "--api"}, false);
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.remaining, (Args{"--api"}));

  // A negative number is a value, and a later use of a store option replaces the earlier one.
  r = p.parse({"--api", "-5", "--api", "a:1"}, false);
  EXPECT_EQ(r.values["api"], "a:1");
  EXPECT_EQ(p.parse({"--api", "-5"}, false).values["api"], "-5");
}

TEST(ArgumentParser, MultiValueOptions) {
  const auto p = make_parser();
  // '+' collects both words; '*' with nothing after it still records an empty array.
  auto r = p.parse({"--max-key-fee", "50", "USD", "--verbose"}, false);
  EXPECT_EQ(r.values, (nlohmann::json{{"max_key_fee", {"50", "USD"}}, {"verbose", nlohmann::json::array()}}));
  EXPECT_TRUE(r.remaining.empty());

  // '*' and '+' take values up to the next option.
  r = p.parse({"--verbose", "vorn.dht", "vorn.blob", "--no-max-key-fee"}, false);
  EXPECT_EQ(r.values["verbose"], (nlohmann::json{"vorn.dht", "vorn.blob"}));
  EXPECT_TRUE(r.values["max_key_fee"].is_null());
  // The text "null" is a plain string value, not JSON null.
  EXPECT_EQ(p.parse({"--max-key-fee=null"}, false).values["max_key_fee"], nlohmann::json{"null"});
}

TEST(ArgumentParser, Abbreviations) {
  const auto p = make_parser();
  EXPECT_EQ(p.parse({"--ap", "h:1"}, true).values["api"], "h:1");
  EXPECT_EQ(p.parse({"--data=/x"}, true).values["data_dir"], "/x");
  EXPECT_EQ(p.parse({"--vers"}, true).values["version"], true);
  // Exact names win over longer names they prefix.
  EXPECT_EQ(p.parse({"--quiet"}, true).values["quiet"], true);
  // The error lists every option the prefix could mean.
  EXPECT_EQ(error_of(p, {"--d", "/x"}, true), "ambiguous option: --d could match --data-dir, --download-dir");
  // With abbreviation off, a prefix is simply unknown.
  EXPECT_EQ(error_of(p, {"--ap", "h:1"}, false), "unrecognized arguments: --ap");

  // Two spellings of one option are no ambiguity.
  ArgumentParser q("q", "", false);
  // The destination comes from the first long flag, so both spellings store into colour.
  q.add_option({.flags = {"--colour", "--color"}, .action = ArgAction::store_true});
  EXPECT_EQ(q.parse({"--col"}, true).values["colour"], true);
}

TEST(ArgumentParser, Errors) {
  const auto p = make_parser();
  EXPECT_EQ(error_of(p, {"--nope"}, true), "unrecognized arguments: --nope");
  EXPECT_EQ(error_of(p, {"-x"}, true), "unrecognized arguments: -x");
  EXPECT_EQ(error_of(p, {"--api"}, false), "argument --api: expected one argument");
  // A following option-like token is not taken as the value, so --api still lacks one.
  EXPECT_EQ(error_of(p, {"--api", "--quiet"}, false), "argument --api: expected one argument");
  EXPECT_EQ(error_of(p, {"--max-key-fee"}, false), "argument --max-key-fee: expected at least one argument");
  // store_true options refuse an attached =value.
  EXPECT_EQ(error_of(p, {"--quiet=1"}, false), "argument --quiet: ignored explicit argument '1'");
  // Parse failures are value errors to callers that do not care which kind.
  EXPECT_THROW(p.parse({"--nope"}, false), error::ValueError);
}

TEST(ArgumentParser, HelpLayout) {
  auto p = make_parser();
  p.set_positional_usage("COMMAND ...");
  p.add_section("Commands", {{"status", "Get daemon status."}, {"a-really-long-command-name", "Wraps."}});
  p.set_epilog("Run 'vornnet COMMAND --help' for more information on a command or group.");
  const std::string help = p.format_help();

  // The usage line lists options in declaration order, with metavars after their flags.
  EXPECT_EQ(help.rfind("Usage:  vornnet [-v] [--api HOST:PORT]", 0), 0u) << help;
  const std::string usage = help.substr(0, help.find("\n\n"));
  // --help appears under Options but is kept out of the usage line.
  EXPECT_EQ(usage.find("--help"), std::string::npos) << usage;
  EXPECT_NE(usage.find("COMMAND ..."), std::string::npos) << usage;
  // Every line of the help must fit in 80 columns.
  for (auto line_start = 0u; line_start < help.size();) {
    auto end = help.find('\n', line_start);
    EXPECT_LE(end - line_start, 80u) << help.substr(line_start, end - line_start);
    line_start = static_cast<unsigned>(end + 1);
  }
  EXPECT_NE(help.find("\nAn interface to the VORN Network.\n"), std::string::npos);
  EXPECT_NE(help.find("\nOptions:\n  --help"), std::string::npos) << help;
  // Descriptions start at column 24: two spaces, "-v, --version" (13 characters) and nine spaces
  // of padding.
  EXPECT_NE(help.find("  -v, --version         Show version.\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --max-key-fee AMOUNT CURRENCY\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --verbose [NAME ...]"), std::string::npos) << help;
  EXPECT_NE(help.find("\nCommands:\n  status                Get daemon status.\n"), std::string::npos) << help;
  // A name too long for the 24-column gutter gets its description on the next line, indented to
  // that column.
  EXPECT_NE(help.find("  a-really-long-command-name\n                        Wraps.\n"), std::string::npos) << help;
  EXPECT_TRUE(help.ends_with("\nRun 'vornnet COMMAND --help' for more information on a command or group.\n"));

  p.set_usage("vornnet start [--config FILE] ...");
  // An explicit usage string replaces the generated one.
  EXPECT_EQ(p.format_usage(), "Usage:  vornnet start [--config FILE] ...\n");
}

TEST(ArgumentParser, RefusesBadDeclarations) {
  ArgumentParser p("x");
  // --help cannot be declared again, flags must start with a dash, and at least one flag is
  // needed.
  EXPECT_THROW(p.add_option({.flags = {"--help"}}), std::invalid_argument);
  EXPECT_THROW(p.add_option({.flags = {"api"}}), std::invalid_argument);
  EXPECT_THROW(p.add_option({}), std::invalid_argument);
}

}  // namespace
}  // namespace vorn::conf
