/*
 * Turns a command's docopt usage text and its argument list into a JSON object of API parameters.
 * command_parameters drops a lone "--" when nothing option-like follows it, then has docopt parse
 * the arguments. It walks pattern_elements (the "<name>" and "--name" tokens scanned from the
 * Usage section) to pick the parsed values in pattern order, naming each by the part inside the
 * brackets or after the dashes. Values pass through to_json: booleans, longs and lists go as they
 * are, and text goes through normalise_text unless its name is in the sent-unchanged list. A
 * mismatch becomes UsageMismatch carrying the usage section; a usage text docopt cannot read
 * becomes a logic_error.
 */
#include "cli/usage.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <docopt/docopt.h>
#include <nlohmann/json.hpp>

namespace vorn::cli {

using json = nlohmann::json;

namespace {
// Text values of these names keep their exact text, so a file named "true" or a name "123" is
// never turned into a boolean or a number.
bool sent_unchanged(std::string_view name) {
  for (std::string_view raw : {"uri", "channel_name", "name", "file_name", "claim_name", "download_directory"})
    if (name == raw) return true;
  return false;
}

std::string lower(std::string text) {
  // Each char is cast to unsigned char before tolower, so bytes above 127 never reach it as
  // negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Checks run in order: empty value to null, then bool, long and string list as they are, and only
// plain text is normalised (or kept raw when `raw` is set).
json to_json(const docopt::value& v, bool raw) {
  if (!v) return nullptr;
  if (v.isBool()) return v.asBool();
  if (v.isLong()) return v.asLong();
  if (v.isStringList()) return v.asStringList();
  const std::string& text = v.asString();
  return raw ? json(text) : normalise_text(text);
}
}  // namespace

json normalise_text(const std::string& text) {
  std::string l = lower(text);
  if (l == "true") return true;
  if (l == "false") return false;
  // The digit test runs on the original text; a sign, space or dot keeps it text, so "-5" and
  // "1.5" stay strings while "007" becomes 7.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t value = 0;
    // from_chars fails with out-of-range on something like "99999999999999999999", so that value
    // falls through to the text return below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
    // Too large for an integer: left as text for the service to refuse clearly.
  }
  return text;
}

// Example: "Usage:\n  cmd <x>\n\nOptions:" yields "  cmd <x>"; without a blank line the section
// runs to the end; without "Usage:" or a newline after it, the result is empty.
std::string usage_section(const std::string& usage_text) {
  auto start = usage_text.find("Usage:");
  if (start == std::string::npos) return {};
  auto line_start = usage_text.find('\n', start);
  if (line_start == std::string::npos) return {};
  auto end = usage_text.find("\n\n", line_start);
  return usage_text.substr(line_start + 1, end == std::string::npos ? std::string::npos : end - line_start - 1);
}

std::vector<std::string> pattern_elements(const std::string& usage_text) {
  std::string pattern = usage_section(usage_text);
  std::vector<std::string> out;
  auto add = [&](std::string element) {
    if (std::find(out.begin(), out.end(), element) == out.end()) out.push_back(std::move(element));
  };
  // Each branch moves `i` itself: past a closing '>', past a flag name, or by one character.
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '<') {
      auto close = pattern.find('>', i);
      // An unclosed '<' ends the scan; elements found before it are still returned.
      if (close == std::string::npos) break;
      std::string element = pattern.substr(i, close - i + 1);
      // "--name=<value>" is an option's value, not a positional element.
      bool option_value = i > 0 && pattern[i - 1] == '=';
      if (!option_value) add(element);
      i = close + 1;
    } else if (pattern.compare(i, 2, "--") == 0 && (i == 0 || std::string_view(" [(|").find(pattern[i - 1]) != std::string_view::npos)) {
      std::size_t end = i + 2;
      while (end < pattern.size() && (std::isalnum(static_cast<unsigned char>(pattern[end])) || pattern[end] == '_' ||
                                      pattern[end] == '-'))
        ++end;
      // A bare "--" with no name characters after it adds nothing.
      if (end > i + 2) add(pattern.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

json command_parameters(const std::string& usage_text, const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // "--" ends the options; docopt would otherwise keep it as a positional value.
  if (auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
    bool option_like_after = std::any_of(std::next(dashes), args.end(),
                                         [](const std::string& a) { return a.size() > 1 && a[0] == '-'; });
    if (!option_like_after) args.erase(dashes);
  }
  std::map<std::string, docopt::value> parsed;
  try {
    // Help and version flags are turned off, so docopt gives "--help" and "--version" no special
    // handling.
    parsed = docopt::docopt_parse(usage_text, args, /*help=*/false, /*version=*/false);
  } catch (const docopt::DocoptArgumentError& e) {
    throw UsageMismatch(e.what(), "Usage:\n" + usage_section(usage_text));
  } catch (const docopt::DocoptLanguageError& e) {
    throw std::logic_error(std::string("usage text does not parse: ") + e.what());
  }
  json params = json::object();
  for (const auto& element : pattern_elements(usage_text)) {
    auto it = parsed.find(element);
    // Elements docopt did not fill, or filled with an empty value, produce no parameter.
    if (it == parsed.end() || !it->second) continue;
    // "<claim_id>" becomes "claim_id" and "--page" becomes "page".
    std::string name = element[0] == '<' ? element.substr(1, element.size() - 2) : element.substr(2);
    // When both "<name>" and "--name" appear, the one earlier in the pattern wins.
    if (params.contains(name)) continue;
    params[name] = to_json(it->second, sent_unchanged(name));
  }
  return params;
}

}  // namespace vorn::cli
