/*
 * Implements ArgumentParser: options are declared as OptionSpec entries, parse consumes option
 * tokens from the front of an argument list, and format_usage and format_help render text from the
 * same declarations. parse stops at the first token that does not look like an option, or just
 * after "--", and hands the rest back in ParseResult::remaining; each option writes under its dest
 * according to its action. Long flags are resolved by match_long, which prefers an exact flag and,
 * when allowed, accepts a prefix that names one option; a short flag that takes a value may carry
 * it attached, as in "-dDIR". Help rows share one column for their text, capped at
 * kMaxHelpPosition, and that text is wrapped greedily to the remaining width.
 */
#include "conf/arg_parser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace vorn::conf {
namespace {

// Spaces before each help row's name.
constexpr std::size_t kIndent = 2;
// Furthest column at which help text may start; longer names push their text to the next line.
constexpr std::size_t kMaxHelpPosition = 24;

// Examples: "-5", "-1.5" and "-.5" are numbers; "-5." (trailing dot), "-1.2.3" (second dot), "-."
// (no digit), "-" and "-x" are not.
bool is_negative_number(std::string_view a) {
  // "-5", "-1.5", "-.5": values, not options (no option of ours looks like a number).
  if (a.size() < 2 || a[0] != '-') return false;
  std::string_view rest = a.substr(1);
  bool digits = false, dot = false;
  for (char c : rest) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits && (!dot || !rest.ends_with('.'));
}

// A lone "-" is not an option, so it can be passed as a value or a positional argument.
bool looks_like_option(std::string_view a) {
  return a.size() >= 2 && a[0] == '-' && !is_negative_number(a);
}

// Needs more than two characters, so "--" on its own is never a long flag.
bool is_long(std::string_view flag) { return flag.size() > 2 && flag.starts_with("--"); }

// Only store and append consume values; the three flag-style actions never do.
bool takes_value(const OptionSpec& o) {
  return o.action == ArgAction::store || o.action == ArgAction::append;
}

// Example: {"-d", "--data-dir"} gives "data_dir"; {"-v"} alone gives "v"; no flags at all gives an
// empty dest.
std::string default_dest(const OptionSpec& o) {
  for (const auto& f : o.flags) {
    if (is_long(f)) {
      std::string d = f.substr(2);
      std::replace(d.begin(), d.end(), '-', '_');
      return d;
    }
  }
  return o.flags.empty() ? std::string{} : o.flags.front().substr(1);
}

// Example: dest "data_dir" without a metavar shows as "DATA_DIR".
std::string metavar_of(const OptionSpec& o) {
  if (!o.metavar.empty()) return o.metavar;
  std::string m = o.dest;
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// With metavar "X": one gives "X", zero_or_more "[X ...]", one_or_more "X [X ...]", except that a
// multi-word metavar is shown alone.
std::string value_text(const OptionSpec& o) {
  const std::string m = metavar_of(o);
  switch (o.nargs) {
    case Nargs::one:
      return m;
    case Nargs::zero_or_more:
      return "[" + m + " ...]";
    case Nargs::one_or_more:
      // A metavar with several words ("AMOUNT CURRENCY") already says what to give.
      return m.find(' ') != std::string::npos ? m : m + " [" + m + " ...]";
  }
  return m;
}

// Every flag is followed by its own value text, e.g. "-d DIR, --data-dir DIR".
std::string invocation(const OptionSpec& o) {
  std::string out;
  for (const auto& f : o.flags) {
    if (!out.empty()) out += ", ";
    out += f;
    if (takes_value(o)) out += " " + value_text(o);
  }
  return out;
}

// Only the first flag appears in the usage line, e.g. "[--data-dir DIR]"; add_option guarantees
// the flag list is not empty.
std::string usage_part(const OptionSpec& o) {
  std::string part = "[" + o.flags.front();
  if (takes_value(o)) part += " " + value_text(o);
  return part + "]";
}

// Splits on runs of whitespace; leading and trailing spaces produce no empty words, and empty text
// gives no words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Greedy wrap of words into lines of at most `width` characters (a longer word stands alone).
std::vector<std::string> wrap(const std::vector<std::string>& words, std::size_t width) {
  // Example with width 10 and words "aa bbb cccc": "aa bbb" is 6 long, adding " cccc" would make
  // 11, so "cccc" starts a second line.
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : words) {
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

// --help goes through add_option like any other option, so it is validated and counts against
// later duplicate declarations.
ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)) {
  if (add_help) {
    add_option({.flags = {"--help"},
                .dest = "help",
                .action = ArgAction::store_true,
                .help = "Show this help message and exit."});
  }
}

void ArgumentParser::add_option(OptionSpec spec) {
  // Every flag must start with '-', be at least two characters, not be "--", contain no '=' (parse
  // splits long options there), and a short flag must be exactly two characters, so "-ab" is
  // refused.
  if (spec.flags.empty()) throw std::invalid_argument("an option needs at least one flag");
  for (const auto& f : spec.flags) {
    if (f.size() < 2 || f[0] != '-' || f == "--" || (f[1] != '-' && f.size() != 2) ||
        f.find('=') != std::string::npos) {
      throw std::invalid_argument("malformed option flag '" + f + "'");
    }
    // Checked against options added earlier; the spec itself is not stored until all of its flags
    // pass.
    if (find_option(f) != nullptr) throw std::invalid_argument("option " + f + " declared twice");
  }
  // Filling dest here lets parse and metavar_of rely on it being set.
  if (spec.dest.empty()) spec.dest = default_dest(spec);
  options_.push_back(std::move(spec));
}

void ArgumentParser::add_section(std::string title, std::vector<HelpRow> rows) {
  sections_.emplace_back(std::move(title), std::move(rows));
}

// Linear search; returns the first declared option listing the flag, or null.
const OptionSpec* ArgumentParser::find_option(std::string_view flag) const {
  for (const auto& o : options_) {
    if (std::find(o.flags.begin(), o.flags.end(), flag) != o.flags.end()) return &o;
  }
  return nullptr;
}

// An exact flag of any option is accepted before any prefix is tried, so "--ver" never loses to
// "--version" when "--ver" is itself declared.
std::size_t ArgumentParser::match_long(std::string_view name, bool allow_abbrev) const {
  for (std::size_t i = 0; i < options_.size(); ++i) {
    const auto& flags = options_[i].flags;
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) return i;
  }
  if (allow_abbrev) {
    std::vector<std::pair<std::size_t, std::string>> candidates;
    for (std::size_t i = 0; i < options_.size(); ++i) {
      for (const auto& f : options_[i].flags) {
        // Every long flag of every option that starts with the given name is a candidate; several
        // flags of the same option still count as one match.
        if (is_long(f) && f.starts_with(name)) candidates.emplace_back(i, f);
      }
    }
    // all_of is true on an empty list, hence the separate non-empty check below.
    const bool one_option = std::all_of(candidates.begin(), candidates.end(),
                                        [&](const auto& c) { return c.first == candidates.front().first; });
    if (!candidates.empty() && one_option) return candidates.front().first;
    if (candidates.size() > 1) {
      std::string list;
      for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c.second;
      throw ArgumentError("ambiguous option: " + std::string(name) + " could match " + list);
    }
  }
  // Reached with abbreviations off or with no candidate at all.
  throw ArgumentError("unrecognized arguments: " + std::string(name));
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args, bool allow_abbrev) const {
  ParseResult result;
  std::size_t i = 0;
  const std::size_t n = args.size();
  while (i < n) {
    const std::string& arg = args[i];
    // Everything after "--" goes to remaining untouched; the "--" itself is dropped.
    if (arg == "--") {
      result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return result;
    }
    // The first positional token, negative numbers included, ends option parsing; it and all later
    // tokens go to remaining.
    if (!looks_like_option(arg)) break;

    const OptionSpec* opt = nullptr;
    std::optional<std::string> attached;
    std::string shown;  // the flag as named in messages
    if (arg.starts_with("--")) {
      std::string_view name = arg;
      // Splits at the first '=', so "--x=" gives an empty attached value and "--x=a=b" the value
      // "a=b".
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        attached = arg.substr(eq + 1);
      }
      // match_long returns an index into options_, which a const parse never changes, so the
      // pointer stays valid.
      opt = &options_[match_long(name, allow_abbrev)];
      shown = std::string(name);
      // Messages name the full declared flag, e.g. "--dat" is reported as "--data-dir".
      for (const auto& f : opt->flags) {
        if (is_long(f) && f.starts_with(name)) {
          shown = f;
          break;
        }
      }
    } else {
      opt = find_option(arg);
      shown = arg;
      // "-dDIR": when the whole token is not declared and its first two characters name a
      // value-taking short option, the rest is that option's value.
      if (opt == nullptr && arg.size() > 2) {
        // "-xVALUE" for a short option that takes a value.
        const OptionSpec* prefix = find_option(std::string_view(arg).substr(0, 2));
        if (prefix != nullptr && takes_value(*prefix)) {
          opt = prefix;
          shown = arg.substr(0, 2);
          attached = arg.substr(2);
        }
      }
      if (opt == nullptr) throw ArgumentError("unrecognized arguments: " + arg);
    }
    // From here `i` points at the token after the option, where a separate value would be.
    ++i;

    // operator[] creates the dest entry before the action fills it; an error below throws and
    // discards the whole result.
    nlohmann::json& slot = result.values[opt->dest];
    switch (opt->action) {
      case ArgAction::store_true:
      case ArgAction::store_false:
      case ArgAction::store_const:
        // Flag-style options refuse "--flag=value" instead of silently ignoring the value.
        if (attached) {
          throw ArgumentError("argument " + shown + ": ignored explicit argument '" + *attached + "'");
        }
        slot = opt->action == ArgAction::store_true    ? nlohmann::json(true)
               : opt->action == ArgAction::store_false ? nlohmann::json(false)
                                                       : opt->const_value;
        break;
      case ArgAction::store:
      case ArgAction::append: {
        nlohmann::json value;
        if (opt->nargs == Nargs::one) {
          if (attached) {
            value = *attached;
          } else if (i < n && !looks_like_option(args[i]) && args[i] != "--") {
            value = args[i++];
          } else {
            throw ArgumentError("argument " + shown + ": expected one argument");
          }
        } else {
          // List options collect tokens until the next option-like token or "--"; an attached
          // value gives a one-item list and consumes nothing further.
          value = nlohmann::json::array();
          if (attached) {
            value.push_back(*attached);
          } else {
            while (i < n && !looks_like_option(args[i]) && args[i] != "--") value.push_back(args[i++]);
          }
          // zero_or_more accepts an empty list, e.g. "--tags" followed directly by another option.
          if (opt->nargs == Nargs::one_or_more && value.empty()) {
            throw ArgumentError("argument " + shown + ": expected at least one argument");
          }
        }
        // store replaces any earlier value; append adds one entry per use, so "--x a --x b" with
        // nargs one gives ["a", "b"], and list nargs give a list of lists.
        if (opt->action == ArgAction::store) {
          slot = std::move(value);
        } else {
          // The slot is null when first created by operator[], so it is turned into an array
          // before the first append.
          if (!slot.is_array()) slot = nlohmann::json::array();
          slot.push_back(std::move(value));
        }
        break;
      }
    }
  }
  // Loop ended at the first positional token or at the end; remaining starts there.
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string ArgumentParser::usage_body() const {
  // Text set through set_usage is used as it is, without wrapping.
  if (!usage_.empty()) return usage_;
  std::vector<std::string> parts;
  for (const auto& o : options_) {
    // Only the default --help declaration is left out; a help option with other flags is listed.
    if (o.dest == "help" && o.flags == std::vector<std::string>{"--help"}) continue;
    parts.push_back(usage_part(o));
  }
  if (!positional_usage_.empty()) parts.push_back(positional_usage_);

  const std::string prefix = "Usage:  ";
  // Continuation lines align under the first part after the program name; if that indent exceeds
  // half the width it falls back to the width of "Usage:  ". Example: prog "vorn" gives 8 + 4 + 1
  // = 13 spaces.
  std::string indent_text(prefix.size() + prog_.size() + 1, ' ');
  std::string body = prog_;
  std::size_t line_len = prefix.size() + prog_.size();
  if (indent_text.size() > width_ / 2) indent_text.assign(prefix.size(), ' ');
  for (const auto& p : parts) {
    // A break happens only when the line already holds a part past the indent, so a part wider
    // than the whole width still stands alone on its own line.
    if (line_len + 1 + p.size() > width_ && line_len > indent_text.size()) {
      body += "\n" + indent_text;
      line_len = indent_text.size();
    } else {
      body += ' ';
      ++line_len;
    }
    body += p;
    line_len += p.size();
  }
  return body;
}

std::string ArgumentParser::format_usage() const { return "Usage:  " + usage_body() + "\n"; }

std::string ArgumentParser::format_help() const {
  std::vector<std::pair<std::string, std::string>> option_rows;
  for (const auto& o : options_) option_rows.emplace_back(invocation(o), o.help);

  std::size_t longest = 0;
  for (const auto& r : option_rows) longest = std::max(longest, r.first.size());
  for (const auto& s : sections_) {
    for (const auto& r : s.second) longest = std::max(longest, r.name.size());
  }
  // Example: longest name 10 gives column 14; longest 30 would give 34, capped at 24.
  const std::size_t help_position = std::min(longest + kIndent + 2, kMaxHelpPosition);
  // Help text gets at least 11 columns; with width 80 and column 24 it gets 56.
  const std::size_t help_width = width_ > help_position + 11 ? width_ - help_position : 11;

  auto format_row = [&](const std::string& name, const std::string& help) {
    std::string out(kIndent, ' ');
    out += name;
    auto lines = wrap(split_words(help), help_width);
    // A row without help text is just the indented name.
    if (lines.empty()) return out + "\n";
    // Text starts on the name's line only when the name plus two spaces fits before the column; a
    // 22-character name at column 24 needs 26, so its text starts on the next line.
    if (kIndent + name.size() + 2 <= help_position) {
      out.append(help_position - kIndent - name.size(), ' ');
    } else {
      out += "\n" + std::string(help_position, ' ');
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) out += std::string(help_position, ' ');
      out += lines[k] + "\n";
    }
    return out;
  };

  // Order: usage, description, Options, the extra sections in the order added (empty ones
  // skipped), then the epilog.
  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + description_ + "\n";
  if (!option_rows.empty()) {
    out += "\nOptions:\n";
    for (const auto& r : option_rows) out += format_row(r.first, r.second);
  }
  for (const auto& [title, rows] : sections_) {
    if (rows.empty()) continue;
    out += "\n" + title + ":\n";
    for (const auto& r : rows) out += format_row(r.name, r.help);
  }
  if (!epilog_.empty()) out += "\n" + epilog_ + "\n";
  return out;
}

}  // namespace vorn::conf
