/*
 * Defines the setting kinds. Each kind turns raw values from files, the environment or the command
 * line into a canonical JSON value (deserialize), checks a canonical value (validate), turns it
 * back for writing (serialize) and registers its command-line flags. deserialize is lenient and
 * converts text, numbers and booleans into the kind's type, while validate is strict about the
 * JSON type. Failures go through fail(), which throws error::ValueError; MaxKeyFee also throws
 * error::InvalidCurrencyError. Free helpers split list text and host:port text and shorten values
 * for messages.
 */
#include "conf/setting.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "conf/arg_parser.h"
#include "conf/json_text.h"
#include "conf/scalars.h"
#include "error/errors.h"

namespace vorn::conf {

// Currency codes are matched exactly, case included; MaxKeyFee upper-cases the list form before
// checking it.
const std::vector<CurrencyInfo> CURRENCIES = {
    {"BTC", "crypto"},
    {"VRC", "crypto"},
    {"USD", "fiat"},
};

bool is_currency(std::string_view code) {
  return std::any_of(CURRENCIES.begin(), CURRENCIES.end(), [&](const CurrencyInfo& c) { return c.code == code; });
}

namespace {

// Byte length past which display_value cuts a value for a message.
constexpr std::size_t kMaxDisplay = 200;

// The JSON library keeps non-negative parsed integers as unsigned, so both kinds are accepted as
// long as the value fits in int64; 2^63 is refused.
bool is_int64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Text of a scalar that is not text (a YAML number or boolean given where text belongs).
std::optional<std::string> scalar_text(const json& v) {
  // A float goes through format_double, so 30.0 becomes "30.0" rather than "30".
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return format_double(v.get<double>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return std::nullopt;
}

// The JSON library does not count booleans as numbers, so they give nullopt. Text goes through
// parse_double, so "inf" is refused just as a non-finite number is.
std::optional<double> number_or_text_as_double(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) return parse_double(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// split_list_text, with the setting named when the text nests too deeply.
std::optional<json> list_from_text(const std::string& name, std::string_view text) {
  try {
    return split_list_text(text);
  } catch (const error::ValueError& e) {
    // The message gains the setting's name; other exceptions pass through unchanged.
    throw error::ValueError("Setting " + quoted(name) + ": " + e.message());
  }
}

}  // namespace

// Strings are shown raw. Other values are dumped compactly, with invalid UTF-8 replaced.
std::string display_value(const json& value) {
  std::string text = value.is_string() ? value.get<std::string>()
                                       : value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > kMaxDisplay) {
    // When the byte at the cut is a UTF-8 continuation byte, the cut moves back to that
    // character's lead byte, so no character is split. For example, with a 2-byte character at
    // bytes 199 and 200, 199 bytes are kept before "...".
    std::size_t cut = kMaxDisplay;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Text starting with '[' must be a whole JSON array: nullopt otherwise, and ValueError when nested
// too deeply. Other text is split on commas, with items trimmed and empty ones dropped. " a, ,b,"
// gives ["a", "b"], and blank text gives [].
std::optional<json> split_list_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with('[')) {
    auto parsed = parse_json_text(t);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return parsed;
  }
  json items = json::array();
  std::size_t start = 0;
  // The <= lets the item after the last comma be read; start then passes the size and ends the
  // loop.
  while (start <= t.size()) {
    std::size_t comma = t.find(',', start);
    if (comma == std::string_view::npos) comma = t.size();
    std::string_view item = trim(t.substr(start, comma - start));
    if (!item.empty()) items.push_back(std::string(item));
    start = comma + 1;
  }
  return items;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // Splits at the first ':'. "a:b:80" fails because "b:80" is not all digits.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = text.substr(colon + 1);
  // At most five digits keeps parse_int64 in range, and the digit check also refuses the blanks
  // and sign that parse_int64 would accept.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto port = parse_int64(port_text);
  if (!port || *port > 65535) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

// ---- Setting

Setting::Setting(std::string name, std::string doc, json default_value, std::vector<std::string> previous_names,
                 std::string metavar)
    : name_(std::move(name)),
      doc_(std::move(doc)),
      default_(std::make_unique<json>(std::move(default_value))),
      previous_names_(std::move(previous_names)),
      metavar_(std::move(metavar)) {}

// Delegates with a null default; the remaining arguments take their defaults.
Setting::Setting(std::string name, std::string doc) : Setting(std::move(name), std::move(doc), json()) {}

Setting::~Setting() = default;

// "max_key_fee" becomes "--max-key-fee", and no_cli_name then gives "--no-max-key-fee".
std::string Setting::cli_name() const {
  std::string flag = "--" + name_;
  std::replace(flag.begin(), flag.end(), '_', '-');
  return flag;
}

std::string Setting::no_cli_name() const { return "--no-" + cli_name().substr(2); }

// The base kind keeps values as given in both directions.
json Setting::deserialize(const json& value) const { return value; }
json Setting::serialize(const json& value) const { return value; }

void Setting::contribute_to_parser(ArgumentParser& parser) const {
  parser.add_option({.flags = {cli_name()}, .dest = name(), .metavar = metavar(), .help = doc()});
}

// Throws and never returns; the deserialize methods that end in fail() rely on this.
void Setting::fail(const std::string& message) const { throw error::ValueError(message); }

// ---- String, Path, StringChoice

void String::validate(const json& value) const {
  if (!value.is_string()) fail("Setting " + quoted(name()) + " must be a string.");
}

void HostPort::validate(const json& value) const {
  String::validate(value);
  if (!split_host_port(value.get_ref<const std::string&>())) {
    fail("Setting " + quoted(name()) + " must be HOST:PORT with a port from 0 to 65535.");
  }
}

namespace {
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1F, tab and newline included, count, as does 0x7F. Bytes from 0x80 upward,
    // as in UTF-8 text, do not.
    return b < 0x20 || b == 0x7F;
  });
}
}  // namespace

void HeaderText::validate(const json& value) const {
  String::validate(value);
  if (has_control_character(value.get_ref<const std::string&>())) {
    fail("Setting " + quoted(name()) + " must not contain control characters.");
  }
}

// The check runs on the converted value, so a number or boolean given here passes, and a null
// result passes unchecked.
json HeaderText::deserialize(const json& value) const {
  json text = String::deserialize(value);
  if (text.is_string() && has_control_character(text.get_ref<const std::string&>())) {
    fail("Setting " + quoted(name()) + " must not contain control characters.");
  }
  return text;
}

json String::deserialize(const json& value) const {
  if (value.is_string()) return value;
  // A null stays null only when the default is null; otherwise it becomes the empty string.
  if (value.is_null()) return default_value().is_null() ? json() : json("");
  // Numbers and booleans become text, so 30 gives "30" and true gives "true"; arrays and objects
  // fail.
  if (auto text = scalar_text(value)) return *text;
  fail("Setting " + quoted(name()) + " must be a string.");
}

Path::Path(std::string name, std::string doc, std::string default_value, std::vector<std::string> previous_names,
           std::string metavar)
    : String(std::move(name), std::move(doc), json(std::move(default_value)), std::move(previous_names),
             std::move(metavar)) {}

// default_value is copied into the base rather than moved, because the membership check below
// still needs it. An empty choice list, or a default outside it, throws at construction.
StringChoice::StringChoice(std::string name, std::string doc, std::vector<std::string> valid_values,
                           std::string default_value, std::vector<std::string> previous_names, std::string metavar)
    : String(std::move(name), std::move(doc), json(default_value), std::move(previous_names), std::move(metavar)),
      valid_values_(std::move(valid_values)) {
  if (valid_values_.empty()) throw error::ValueError("No valid values provided");
  if (std::find(valid_values_.begin(), valid_values_.end(), default_value) == valid_values_.end()) {
    throw error::ValueError("Default value must be one of: " + joined_values());
  }
}

// Joined with a comma and a space, in the given order, for messages.
std::string StringChoice::joined_values() const {
  std::string out;
  for (const auto& v : valid_values_) out += (out.empty() ? "" : ", ") + v;
  return out;
}

void StringChoice::validate(const json& value) const {
  String::validate(value);
  const auto& text = value.get_ref<const std::string&>();
  // The match is exact and case-sensitive.
  if (std::find(valid_values_.begin(), valid_values_.end(), text) == valid_values_.end()) {
    fail("Setting " + quoted(name()) + " value must be one of: " + joined_values());
  }
}

// ---- Integer, Float, Toggle

void Integer::validate(const json& value) const {
  if (!is_int64(value)) fail("Setting " + quoted(name()) + " must be an integer.");
}

// Accepts an int64 as it is, a whole float within plus or minus 2^53, or text that parse_int64
// reads. 4444.0 gives 4444 and 4.5 fails; " +7 " gives 7.
json Integer::deserialize(const json& value) const {
  if (is_int64(value)) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // A whole number written with a point ("4444.0") is still that number. Beyond 2^53 a double
    // no longer tells neighbouring integers apart: an integer out of the 64-bit range that a
    // JSON reader turned into a double would come back as a different, in-range one.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kExact && d <= kExact) {
      return static_cast<std::int64_t>(d);
    }
  }
  if (value.is_string()) {
    if (auto parsed = parse_int64(value.get_ref<const std::string&>())) return *parsed;
  }
  fail("Setting " + quoted(name()) + " must be an integer.");
}

void Port::validate(const json& value) const {
  Integer::validate(value);
  // This read relies on Integer::validate having already refused anything outside int64.
  const auto port = value.get<std::int64_t>();
  if (port < 0 || port > 65535) fail("Setting " + quoted(name()) + " must be a port number from 0 to 65535.");
}

void Float::validate(const json& value) const {
  // An integer such as 30 is refused here. deserialize returns a double, so it turns 30 into 30.0.
  if (!value.is_number_float()) fail("Setting " + quoted(name()) + " must be a decimal.");
}

// Booleans are refused before conversion; text such as "30.5" or " 1e3 " becomes a double.
json Float::deserialize(const json& value) const {
  if (!value.is_boolean()) {
    if (auto d = number_or_text_as_double(value)) return *d;
  }
  fail("Setting " + quoted(name()) + " must be a decimal.");
}

void Toggle::validate(const json& value) const {
  if (!value.is_boolean()) fail("Setting " + quoted(name()) + " must be a true/false value.");
}

json Toggle::deserialize(const json& value) const {
  if (value.is_boolean()) return value;
  if (is_int64(value)) {
    auto i = value.get<std::int64_t>();
    // Only 0 and 1 count; 2 fails.
    if (i == 0 || i == 1) return i == 1;
  }
  if (value.is_string()) {
    // The text is trimmed and lower-cased, so " Yes " gives true.
    const std::string text = lower(trim(value.get_ref<const std::string&>()));
    if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
    if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  }
  fail("Setting " + quoted(name()) + " must be a true/false value.");
}

// Both flags write to the same destination: true from the plain flag, false from the --no- one.
void Toggle::contribute_to_parser(ArgumentParser& parser) const {
  parser.add_option({.flags = {cli_name()}, .dest = name(), .action = ArgAction::store_true, .help = doc()});
  parser.add_option({.flags = {no_cli_name()},
                     .dest = name(),
                     .action = ArgAction::store_false,
                     .help = "Opposite of " + cli_name()});
}

// ---- MaxKeyFee

namespace {
constexpr const char* kTwoValues =
    "Max key fee is made up of either two values: \"AMOUNT CURRENCY\", or \"null\" (to set no limit)";
constexpr const char* kFirstDecimal = "First value in max key fee is a decimal: \"AMOUNT CURRENCY\"";
}  // namespace

// Null means no limit and passes. Anything else needs exactly the keys amount and currency, with a
// numeric, non-boolean amount. A currency that is not text, or not listed, throws
// InvalidCurrencyError instead of ValueError.
void MaxKeyFee::validate(const json& value) const {
  if (value.is_null()) return;
  if (!value.is_object() || value.size() != 2 || !value.contains("amount") || !value.contains("currency") ||
      !value["amount"].is_number() || value["amount"].is_boolean()) {
    fail("Setting " + quoted(name()) + " must be a dict like \"{'amount': 50.0, 'currency': 'USD'}\".");
  }
  const json& currency = value["currency"];
  if (!currency.is_string() || !is_currency(currency.get_ref<const std::string&>())) {
    throw error::InvalidCurrencyError(display_value(currency));
  }
}

// Accepts null, a map, text or a list, and returns either null or {amount, currency} with amount
// as a double. The text "50 usd" splits on blanks into ["50", "usd"] and gives amount 50.0 with
// currency "USD".
json MaxKeyFee::deserialize(const json& value) const {
  if (value.is_null()) return nullptr;
  if (value.is_object()) {
    std::optional<double> amount;
    // In the map form, amount may be text ("50" gives 50.0). currency is copied as given; validate
    // checks it.
    if (value.contains("amount") && !value["amount"].is_boolean()) amount = number_or_text_as_double(value["amount"]);
    if (!value.contains("currency") || !amount) {
      fail("Setting " + quoted(name()) + " must be a dict like \"{'amount': 50.0, 'currency': 'USD'}\".");
    }
    return json{{"currency", value["currency"]}, {"amount", *amount}};
  }
  json list;
  if (value.is_string()) {
    list = json::array();
    std::string_view text = value.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t start = i;
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i > start) list.push_back(std::string(text.substr(start, i - start)));
    }
  } else if (value.is_array()) {
    list = value;
  } else {
    fail("Invalid max key fee.");
  }
  // Only a one-item list holding the text "null" means no limit. A lone amount such as "50" fails
  // with kTwoValues.
  if (list.size() == 1 && list[0] == "null") return nullptr;
  if (list.size() != 2) fail(kTwoValues);
  std::optional<double> amount;
  if (!list[0].is_boolean()) amount = number_or_text_as_double(list[0]);
  if (!amount) fail(kFirstDecimal);
  // Text currency is upper-cased. Any other item is shown as its JSON text, so 5 is reported as
  // "5" in the InvalidCurrencyError.
  const std::string currency = list[1].is_string() ? upper(list[1].get<std::string>()) : display_value(list[1]);
  if (!is_currency(currency)) throw error::InvalidCurrencyError(currency);
  return json{{"amount", *amount}, {"currency", currency}};
}

// The plain flag takes one or more words. The --no- flag stores null under the same destination,
// which is the value that "null" also produces.
void MaxKeyFee::contribute_to_parser(ArgumentParser& parser) const {
  parser.add_option({.flags = {cli_name()},
                     .dest = name(),
                     .nargs = Nargs::one_or_more,
                     .metavar = "AMOUNT CURRENCY",
                     .help = doc()});
  parser.add_option({.flags = {no_cli_name()},
                     .dest = name(),
                     .action = ArgAction::store_const,
                     .help = "Disable maximum key fee check.",
                     .const_value = nullptr});
}

// ---- Lists

void ListSetting::validate(const json& value) const {
  if (!value.is_array()) fail("Setting " + quoted(name()) + " must be a tuple or list.");
}

void ListSetting::contribute_to_parser(ArgumentParser& parser) const {
  parser.add_option(
      {.flags = {cli_name()}, .dest = name(), .action = ArgAction::append, .metavar = metavar(), .help = doc()});
}

// Each item must be a two-item array of a text host and an int64 port. Messages name the failing
// item and its index.
void Servers::validate(const json& value) const {
  if (!value.is_array()) fail("Setting " + quoted(name()) + " must be a tuple or list of servers.");
  for (std::size_t idx = 0; idx < value.size(); ++idx) {
    const json& server = value[idx];
    auto prefix = [&] {
      return "Server defined " + quoted(display_value(server)) + " at index " + std::to_string(idx) +
             " in setting " + quoted(name());
    };
    if (!server.is_array() || server.size() != 2) fail(prefix() + " must be a tuple or list of two items.");
    if (!server[0].is_string()) fail(prefix() + " must be have hostname as string in first position.");
    if (!is_int64(server[1])) fail(prefix() + " must be have port as int in second position.");
  }
}

// Text is split as split_list_text does it, and too deep nesting throws with the setting's name. A
// value that is still not a list gives an empty list. Each text item must be host:port with a
// single ':' and a port up to 65535, so "host:50001" becomes ["host", 50001]. Items that are not
// text, or not in that form, are dropped without an error.
json Servers::deserialize(const json& value) const {
  json list = value;
  if (value.is_string()) {
    auto split = list_from_text(name(), value.get_ref<const std::string&>());
    if (!split) fail("Setting " + quoted(name()) + " must be a tuple or list of servers.");
    list = std::move(*split);
  }
  json servers = json::array();
  if (!list.is_array()) return servers;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    const auto& text = item.get_ref<const std::string&>();
    auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) continue;
    std::string_view port_text = std::string_view(text).substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto port = parse_int64(port_text);
    if (!port || *port > 65535) continue;
    servers.push_back(json::array({text.substr(0, colon), *port}));
  }
  return servers;
}

json Servers::serialize(const json& value) const {
  // Empty and non-list values are returned as they are. Well-formed pairs become "host:port" text,
  // the inverse of deserialize, and any other item becomes its display text.
  if (!value.is_array() || value.empty()) return value;
  json out = json::array();
  for (const auto& server : value) {
    if (server.is_array() && server.size() == 2 && server[0].is_string() && server[1].is_number_integer()) {
      out.push_back(server[0].get<std::string>() + ":" + std::to_string(server[1].get<std::int64_t>()));
    } else {
      out.push_back(display_value(server));
    }
  }
  return out;
}

void Strings::validate(const json& value) const {
  if (!value.is_array()) fail("Setting " + quoted(name()) + " must be a tuple or list of strings.");
  for (std::size_t idx = 0; idx < value.size(); ++idx) {
    if (!value[idx].is_string()) {
      fail("Value of " + quoted(display_value(value[idx])) + " at index " + std::to_string(idx) + " in setting " +
           quoted(name()) + " must be a string.");
    }
  }
}

// Null gives an empty list, and text is split as split_list_text does it. Numbers and booleans in
// the list become text, so [1, true] gives ["1", "true"]. A null, list or map item fails, and the
// message gives its index.
json Strings::deserialize(const json& value) const {
  if (value.is_null()) return json::array();
  json list = value;
  if (value.is_string()) {
    auto split = list_from_text(name(), value.get_ref<const std::string&>());
    if (!split) fail("Setting " + quoted(name()) + " must be a tuple or list of strings.");
    list = std::move(*split);
  }
  if (!list.is_array()) fail("Setting " + quoted(name()) + " must be a tuple or list of strings.");
  json out = json::array();
  for (std::size_t idx = 0; idx < list.size(); ++idx) {
    const json& item = list[idx];
    if (item.is_string()) {
      out.push_back(item);
    } else if (auto text = scalar_text(item)) {
      out.push_back(*text);
    } else {
      fail("Value of " + quoted(display_value(item)) + " at index " + std::to_string(idx) + " in setting " +
           quoted(name()) + " must be a string.");
    }
  }
  return out;
}

}  // namespace vorn::conf
