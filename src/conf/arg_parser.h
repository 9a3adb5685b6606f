#pragma once
// A small argparse-like command-line parser. It lives beside the settings because every
// setting contributes its own flags to it.
//
// Options are parsed up to the first positional argument; that argument and everything after
// it are handed back untouched, so a caller can dispatch on a sub-command and parse the rest
// with another parser.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/errors.h"

namespace vorn::conf {

// A command line that does not fit the parser (unknown option, missing value, ambiguous prefix).
class ArgumentError : public error::ValueError {
 public:
  explicit ArgumentError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "ArgumentError"; }
};

enum class ArgAction {
  store,        // keeps the value(s) given; a later use replaces an earlier one
  store_true,   // no value; stores true
  store_false,  // no value; stores false
  store_const,  // no value; stores const_value
  append,       // one value per use, appended to a list
};

enum class Nargs {
  one,           // exactly one value: a text
  zero_or_more,  // '*': a list, possibly empty
  one_or_more,   // '+': a list of at least one
};

struct OptionSpec {
  std::vector<std::string> flags{};  // e.g. {"-v", "--version"}; long flags start with "--"
  std::string dest{};              // empty: the first long flag without "--", '-' becoming '_'
  ArgAction action = ArgAction::store;
  Nargs nargs = Nargs::one;        // for store and append
  std::string metavar{};           // empty: dest in upper case
  std::string help{};
  nlohmann::json const_value{};    // for store_const
};

struct ParseResult {
  nlohmann::json values = nlohmann::json::object();  // dest -> value, only for options given
  std::vector<std::string> remaining;                // first positional argument and all after it
};

struct HelpRow {
  std::string name;
  std::string help;
};

class ArgumentParser {
 public:
  // add_help: declare "--help" (dest "help", store_true); it is listed under Options but left
  // out of the usage line.
  explicit ArgumentParser(std::string prog, std::string description = {}, bool add_help = true);

  // Throws std::invalid_argument for a malformed declaration or a flag declared twice.
  void add_option(OptionSpec spec);

  // Replaces the generated usage (the text after "Usage:  ").
  void set_usage(std::string usage) { usage_ = std::move(usage); }
  // Appended to the generated usage line, e.g. "COMMAND ...".
  void set_positional_usage(std::string text) { positional_usage_ = std::move(text); }
  void set_description(std::string text) { description_ = std::move(text); }
  void set_epilog(std::string text) { epilog_ = std::move(text); }
  // An extra help section after "Options", e.g. "Commands".
  void add_section(std::string title, std::vector<HelpRow> rows);
  // Total width of the help text.
  void set_width(std::size_t width) { width_ = width; }

  // allow_abbrev: a long option may be given as a unique prefix of its name; an exact name
  // always wins. Throws ArgumentError.
  ParseResult parse(const std::vector<std::string>& args, bool allow_abbrev) const;

  std::string format_usage() const;  // "Usage:  ..." with a final newline
  std::string format_help() const;

  const std::string& prog() const { return prog_; }
  const std::vector<OptionSpec>& options() const { return options_; }
  const OptionSpec* find_option(std::string_view flag) const;

 private:
  std::string usage_body() const;
  std::size_t match_long(std::string_view name, bool allow_abbrev) const;

  std::string prog_;
  std::string description_;
  std::string usage_;
  std::string positional_usage_;
  std::string epilog_;
  std::vector<OptionSpec> options_;
  std::vector<std::pair<std::string, std::vector<HelpRow>>> sections_;
  std::size_t width_ = 80;
};

}  // namespace vorn::conf
