/*
 * Gives typed access to the protobuf messages inside a claim. It converts between the stored forms
 * (raw byte strings, enum numbers, integers scaled to fixed decimal places) and the forms users
 * pass in (hex, base58, enum names, decimals, language tags, location text). Single-value wrappers
 * go through message_.read() and message_.write(), while list wrappers hold a claim pointer and
 * hand out element wrappers bound to entries inside it. List appends parse into a separate message
 * first, so a failing input adds nothing. Tags are normalized and deduplicated on the way in.
 */
#include "schema/attrs.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/claim_id.h"
#include "schema/json_values.h"
#include "schema/media_types.h"
#include "schema/text_util.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::schema {

namespace {

using json = nlohmann::json;

// Protobuf bytes fields are held in std::string; these helpers copy between that form and byte
// vectors or spans, one byte at a time.
Bytes to_bytes(const std::string& value) { return Bytes(value.begin(), value.end()); }
std::string from_span(std::span<const std::uint8_t> value) { return std::string(value.begin(), value.end()); }

// Hex text in either case; the error names the field instead of echoing arbitrary input.
std::string hex_to_bytes(std::string_view hex, std::string_view field) {
  // Any ValueError from decoding is rethrown with a message that names the field, so the user's
  // text never appears in the error.
  try {
    return from_span(utils::hex_decode(hex));
  } catch (const error::ValueError&) {
    throw error::ValueError("Invalid hex value for " + std::string(field) + ".");
  }
}

// Addresses are 25 bytes; base58 decoding is quadratic, so anything much longer is refused.
constexpr std::size_t kMaxAddressText = 128;

// Zero is the protobuf default and is read as unset, so it returns empty before any name lookup.
std::optional<std::string> enum_name_or_null(SchemaEnum type, int number) {
  if (number == 0) return std::nullopt;
  try {
    return enum_name(type, number);
  } catch (const error::ValueError&) {
    return std::nullopt;  // a number from a newer schema: shown as unset
  }
}

// Matches names made of R and three digits, such as "R419"; callers strip the R, so users see
// "419".
bool is_region_digits(std::string_view name) {
  return name.size() == 4 && name[0] == 'R' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both checks use ASCII ranges only, and both reject an empty string.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool all_letters(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

// ---- Source

std::string Source::name() const { return message_.read().name(); }
void Source::set_name(std::string_view name) { message_.write().set_name(std::string(name)); }
std::uint64_t Source::size() const { return message_.read().size(); }
void Source::set_size(std::uint64_t size) { message_.write().set_size(size); }
std::string Source::media_type() const { return message_.read().media_type(); }
void Source::set_media_type(std::string_view media_type) { message_.write().set_media_type(std::string(media_type)); }
std::string Source::url() const { return message_.read().url(); }
void Source::set_url(std::string_view url) { message_.write().set_url(std::string(url)); }
std::string Source::file_hash() const { return utils::hex_encode(message_.read().hash()); }
void Source::set_file_hash(std::string_view hex) { message_.write().set_hash(hex_to_bytes(hex, "file_hash")); }
Bytes Source::file_hash_bytes() const { return to_bytes(message_.read().hash()); }
void Source::set_file_hash_bytes(std::span<const std::uint8_t> hash) { message_.write().set_hash(from_span(hash)); }
std::string Source::sd_hash() const { return utils::hex_encode(message_.read().sd_hash()); }
void Source::set_sd_hash(std::string_view hex) { message_.write().set_sd_hash(hex_to_bytes(hex, "sd_hash")); }
Bytes Source::sd_hash_bytes() const { return to_bytes(message_.read().sd_hash()); }
void Source::set_sd_hash_bytes(std::span<const std::uint8_t> hash) { message_.write().set_sd_hash(from_span(hash)); }
std::string Source::bt_infohash() const { return utils::hex_encode(message_.read().bt_infohash()); }
void Source::set_bt_infohash(std::string_view hex) {
  message_.write().set_bt_infohash(hex_to_bytes(hex, "bt_infohash"));
}

// Name and media type are written before the file is checked, so they stay set even when the call
// throws. Size is written before the empty check, so an empty file leaves size 0 stored. The
// returned stream type is guessed from the path, not from the file contents.
std::string Source::update(const std::filesystem::path& file_path) {
  const std::string path = file_path.string();
  set_name(file_path.filename().string());
  auto [media_type, stream_type] = guess_media_type(path);
  set_media_type(media_type);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) throw error::MissingPublishedFileError(path);
  const auto size = std::filesystem::file_size(file_path, ec);
  if (ec) throw error::MissingPublishedFileError(path);
  set_size(size);
  if (size == 0) throw error::EmptyPublishedFileError(path);
  std::ifstream file(file_path, std::ios::binary);
  if (!file) throw error::IOError("Cannot read file: " + path);
  utils::Sha384Hasher hasher;
  // Hashes in 16 KiB chunks with SHA-384. When the final read is short, read() reports failure,
  // but gcount() is still above zero, so the tail is hashed; the loop ends on the next read, which
  // returns zero bytes.
  std::string chunk(16384, '\0');
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0)
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(file.gcount())));
  // Reaching end of file ends the loop normally; only bad() marks a real read failure.
  if (file.bad()) throw error::IOError("Cannot read file: " + path);
  const auto digest = hasher.digest();
  set_file_hash_bytes(digest);
  return stream_type;
}

// Sends a JSON field by name to its setter, converting the value through the detail helpers. For a
// name it does not know, it returns false and leaves the message untouched.
bool Source::set_field(std::string_view field, const json& value) {
  if (field == "name") set_name(detail::text_value(value, field));
  else if (field == "media_type") set_media_type(detail::text_value(value, field));
  else if (field == "url") set_url(detail::text_value(value, field));
  else if (field == "size") set_size(detail::unsigned_value(value, field));
  else if (field == "file_hash") set_file_hash(detail::text_value(value, field));
  else if (field == "sd_hash") set_sd_hash(detail::text_value(value, field));
  else if (field == "bt_infohash") set_bt_infohash(detail::text_value(value, field));
  else return false;
  return true;
}

// ---- Fee

std::optional<std::string> Fee::currency() const {
  return enum_name_or_null(SchemaEnum::currency, message_.read().currency());
}

// The address is stored as raw decoded bytes and re-encoded to base58 on each read; with no stored
// bytes there is no address.
std::optional<std::string> Fee::address() const {
  const std::string& bytes = message_.read().address();
  if (bytes.empty()) return std::nullopt;
  return utils::base58_encode(bytes);
}

void Fee::set_address(std::string_view address) {
  if (address.size() > kMaxAddressText) throw error::ValueError("Address is too long.");
  set_address_bytes(utils::base58_decode(address));
}

Bytes Fee::address_bytes() const { return to_bytes(message_.read().address()); }
void Fee::set_address_bytes(std::span<const std::uint8_t> address) { message_.write().set_address(from_span(address)); }

// The stored amount is an integer in the currency's smallest unit; an unset or unrecognized
// currency gives no amount.
std::optional<Decimal> Fee::amount() const {
  switch (message_.read().currency()) {
    case pb::Fee::VRC: return vrc();
    case pb::Fee::BTC: return btc();
    case pb::Fee::USD: return usd();
    default: return std::nullopt;
  }
}

// Uses eight decimal places, so a stored 150000000 dewies reads as 1.5.
Decimal Fee::vrc() const {
  if (message_.read().currency() != pb::Fee::VRC) throw error::ValueError("VRC can only be returned for VRC fees.");
  return Decimal::from_unsigned(message_.read().amount(), 8);
}
// Digits past eight places are truncated: 1.234567891 becomes 123456789 dewies.
void Fee::set_vrc(const Decimal& amount) { set_dewies(amount.scaled_unsigned(8, Decimal::Rounding::toward_zero)); }
std::uint64_t Fee::dewies() const {
  if (message_.read().currency() != pb::Fee::VRC) throw error::ValueError("Dewies can only be returned for VRC fees.");
  return message_.read().amount();
}
// Each amount setter writes the amount and the currency together, so a fee holds one currency at a
// time, and setting another currency replaces the previous amount.
void Fee::set_dewies(std::uint64_t amount) {
  auto& fee = message_.write();
  fee.set_amount(amount);
  fee.set_currency(pb::Fee::VRC);
}

Decimal Fee::btc() const {
  if (message_.read().currency() != pb::Fee::BTC) throw error::ValueError("BTC can only be returned for BTC fees.");
  return Decimal::from_unsigned(message_.read().amount(), 8);
}
void Fee::set_btc(const Decimal& amount) { set_satoshis(amount.scaled_unsigned(8, Decimal::Rounding::toward_zero)); }
std::uint64_t Fee::satoshis() const {
  if (message_.read().currency() != pb::Fee::BTC)
    throw error::ValueError("Satoshies can only be returned for BTC fees.");
  return message_.read().amount();
}
void Fee::set_satoshis(std::uint64_t amount) {
  auto& fee = message_.write();
  fee.set_amount(amount);
  fee.set_currency(pb::Fee::BTC);
}

Decimal Fee::usd() const {
  if (message_.read().currency() != pb::Fee::USD) throw error::ValueError("USD can only be returned for USD fees.");
  return Decimal::from_unsigned(message_.read().amount(), 2);
}
// Unlike VRC and BTC, USD rounds away from zero: 1.001 becomes 101 pennies, while 1.00 stays 100.
void Fee::set_usd(const Decimal& amount) { set_pennies(amount.scaled_unsigned(2, Decimal::Rounding::away_from_zero)); }
std::uint64_t Fee::pennies() const {
  if (message_.read().currency() != pb::Fee::USD) throw error::ValueError("Pennies can only be returned for USD fees.");
  return message_.read().amount();
}
void Fee::set_pennies(std::uint64_t amount) {
  auto& fee = message_.write();
  fee.set_amount(amount);
  fee.set_currency(pb::Fee::USD);
}

// An amount needs a currency, either the one passed or the one already stored, and a non-empty
// currency without an amount throws. An address needs a currency to be present once the amount
// step is done. Currency text is matched case-insensitively, so "USD" and "usd" both choose
// set_usd, and an empty string counts as not given for both currency and address.
void Fee::update(const std::optional<std::string>& address, const std::optional<std::string>& currency,
                 const std::optional<Decimal>& amount) {
  const bool has_currency = currency && !currency->empty();
  if (amount) {
    // With no currency passed, the stored one is reused: an existing VRC fee given a new amount of
    // 2 becomes 200000000 dewies.
    std::string chosen = has_currency ? *currency : this->currency().value_or("");
    std::transform(chosen.begin(), chosen.end(), chosen.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (chosen.empty()) throw error::ValueError("In order to set a fee amount, please specify a fee currency.");
    if (chosen == "vrc") set_vrc(*amount);
    else if (chosen == "btc") set_btc(*amount);
    else if (chosen == "usd") set_usd(*amount);
    else throw error::ValueError("Missing or unknown currency provided: " + chosen);
  } else if (has_currency) {
    throw error::ValueError("In order to set a fee currency, please specify a fee amount.");
  }
  // Runs after the amount step, so when the address is rejected here, the new amount has already
  // been written.
  if (address && !address->empty()) {
    if (!this->currency())
      throw error::ValueError("In order to set a fee address, please specify a fee amount and currency.");
    set_address(*address);
  }
}

// ---- Media kinds

std::uint32_t Image::width() const { return message_.read().width(); }
void Image::set_width(std::uint32_t width) { message_.write().set_width(width); }
std::uint32_t Image::height() const { return message_.read().height(); }
void Image::set_height(std::uint32_t height) { message_.write().set_height(height); }
std::uint32_t Video::width() const { return message_.read().width(); }
void Video::set_width(std::uint32_t width) { message_.write().set_width(width); }
std::uint32_t Video::height() const { return message_.read().height(); }
void Video::set_height(std::uint32_t height) { message_.write().set_height(height); }
std::uint32_t Video::duration() const { return message_.read().duration(); }
void Video::set_duration(std::uint32_t seconds) { message_.write().set_duration(seconds); }
std::uint32_t Audio::duration() const { return message_.read().duration(); }
void Audio::set_duration(std::uint32_t seconds) { message_.write().set_duration(seconds); }

// ---- Claim references

Bytes ClaimReference::claim_hash() const { return to_bytes(message_.read().claim_hash()); }
void ClaimReference::set_claim_hash(std::span<const std::uint8_t> claim_hash) {
  message_.write().set_claim_hash(from_span(claim_hash));
}
// Views the stored hash bytes as a byte span, without copying, and passes them to the claim id
// formatter.
std::string ClaimReference::claim_id() const {
  const std::string& hash = message_.read().claim_hash();
  return schema::claim_id(std::span(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
}
void ClaimReference::set_claim_id(std::string_view claim_id) { set_claim_hash(claim_hash_from_id(claim_id)); }

std::size_t ClaimList::size() const { return static_cast<std::size_t>(message_.read().claim_references_size()); }
// Checked here so that a bad index raises ValueError. The returned wrapper refers to the entry
// inside the claim and writes through to it.
ClaimReference ClaimList::at(std::size_t index) {
  if (index >= size()) throw error::ValueError("Claim reference index out of range");
  return ClaimReference(*message_.write().mutable_claim_references(static_cast<int>(index)));
}
void ClaimList::append(std::string_view claim_id) {
  const ClaimHash hash = claim_hash_from_id(claim_id);  // checked before anything is added
  message_.write().add_claim_references()->set_claim_hash(from_span(hash));
}
void ClaimList::clear() { message_.write().clear_claim_references(); }
std::vector<std::string> ClaimList::ids() const {
  std::vector<std::string> out;
  for (const auto& reference : message_.read().claim_references()) {
    const std::string& hash = reference.claim_hash();
    out.push_back(schema::claim_id(std::span(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size())));
  }
  return out;
}

// ---- Languages

std::optional<std::string> Language::language() const {
  return enum_name_or_null(SchemaEnum::language, message_.read().language());
}
void Language::set_language(std::string_view language) {
  message_.write().set_language(static_cast<pb::Language::LanguageCode>(enum_number(SchemaEnum::language, language)));
}
std::optional<std::string> Language::script() const {
  return enum_name_or_null(SchemaEnum::script, message_.read().script());
}
void Language::set_script(std::string_view script) {
  message_.write().set_script(static_cast<pb::Language::Script>(enum_number(SchemaEnum::script, script)));
}
// Digit regions are stored under names with a leading R, which is stripped here to match what
// set_region accepts: a stored "R419" reads as "419".
std::optional<std::string> Language::region() const {
  auto name = enum_name_or_null(SchemaEnum::country, message_.read().region());
  if (name && is_region_digits(*name)) name->erase(0, 1);
  return name;
}
void Language::set_region(std::string_view region) {
  message_.write().set_region(static_cast<pb::Location::Country>(country_str_to_int(region)));
}

// Joins the parts that are set with '-' and skips unset ones, so a tag with language and region
// but no script has no empty segment.
std::string Language::langtag() const {
  std::string out;
  for (const auto& part : {language(), script(), region()}) {
    if (!part) continue;
    if (!out.empty()) out += '-';
    out += *part;
  }
  return out;
}

// Splits on '-', keeping empty segments, and reads the parts in order: the language always, then a
// 4-character script, then a 2-letter region, then a 3-digit region. Any part left over throws.
// For "es-419" the second part fails the script and letter tests, so it is set as region "419".
// Fields are written as they are parsed, so a throw can leave earlier ones changed.
void Language::set_langtag(std::string_view langtag) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dash = langtag.find('-', start);
    parts.push_back(langtag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::size_t next = 0;
  set_language(parts[next++]);
  if (next < parts.size() && parts[next].size() == 4) set_script(parts[next++]);
  if (next < parts.size() && parts[next].size() == 2 && all_letters(parts[next])) set_region(parts[next++]);
  // A 2-letter region followed by a 3-digit one passes both tests, and the second value overwrites
  // the first.
  if (next < parts.size() && parts[next].size() == 3 && all_digits(parts[next])) set_region(parts[next++]);
  if (next != parts.size()) throw error::ValueError("Failed to parse language tag: " + std::string(langtag));
}

std::size_t LanguageList::size() const { return static_cast<std::size_t>(claim_->languages_size()); }
Language LanguageList::at(std::size_t index) {
  if (index >= size()) throw error::ValueError("Language index out of range");
  return Language(*claim_->mutable_languages(static_cast<int>(index)));
}
void LanguageList::append(std::string_view langtag) {
  // Parsed apart first, so that a tag that fails halfway leaves no partial entry behind.
  pb::Language parsed;
  Language(parsed).set_langtag(langtag);
  *claim_->add_languages() = std::move(parsed);
}
void LanguageList::clear() { claim_->clear_languages(); }
std::vector<std::string> LanguageList::langtags() const {
  std::vector<std::string> out;
  for (auto& language : *claim_->mutable_languages()) out.push_back(Language(language).langtag());
  return out;
}

// ---- Locations

std::optional<std::string> Location::country() const {
  return enum_name_or_null(SchemaEnum::country, message_.read().country());
}
void Location::set_country(std::string_view country) {
  message_.write().set_country(static_cast<pb::Location::Country>(enum_number(SchemaEnum::country, country)));
}
std::string Location::state() const { return message_.read().state(); }
void Location::set_state(std::string_view state) { message_.write().set_state(std::string(state)); }
std::string Location::city() const { return message_.read().city(); }
void Location::set_city(std::string_view city) { message_.write().set_city(std::string(city)); }
std::string Location::code() const { return message_.read().code(); }
void Location::set_code(std::string_view code) { message_.write().set_code(std::string(code)); }

// Stored as an integer scaled by GPS_PRECISION_PLACES decimal places. Zero reads as unset, so a
// latitude or longitude of exactly 0 degrees reads back as absent.
std::optional<std::string> Location::latitude() const {
  const auto value = message_.read().latitude();
  if (value == 0) return std::nullopt;
  return Decimal(value, GPS_PRECISION_PLACES).to_string();
}
// The range is checked on the decimal before scaling, and the scaling truncates toward zero.
void Location::set_latitude(const Decimal& latitude) {
  if (latitude < Decimal(-90) || latitude > Decimal(90))
    throw error::ValueError("Latitude must be between -90 and 90 degrees.");
  message_.write().set_latitude(
      static_cast<std::int32_t>(latitude.scaled(GPS_PRECISION_PLACES, Decimal::Rounding::toward_zero)));
}
std::optional<std::string> Location::longitude() const {
  const auto value = message_.read().longitude();
  if (value == 0) return std::nullopt;
  return Decimal(value, GPS_PRECISION_PLACES).to_string();
}
void Location::set_longitude(const Decimal& longitude) {
  if (longitude < Decimal(-180) || longitude > Decimal(180))
    throw error::ValueError("Longitude must be between -180 and 180 degrees.");
  message_.write().set_longitude(
      static_cast<std::int32_t>(longitude.scaled(GPS_PRECISION_PLACES, Decimal::Rounding::toward_zero)));
}

// Accepts a JSON object, a string holding a JSON object, or colon-separated text; any other JSON
// kind throws.
void Location::from_value(const json& input) {
  json value = input;
  if (value.is_string() && value.get_ref<const std::string&>().starts_with('{')) {
    try {
      value = json(detail::parse_json(value.get_ref<const std::string&>()));
    } catch (const json::exception&) {
      throw error::ValueError("Could not parse country value: " + detail::show(input));
    }
  }
  // Each key goes to its setter. An unknown key throws, possibly after earlier keys have already
  // been set.
  if (value.is_object()) {
    for (const auto& [key, field] : value.items()) {
      if (key == "country") set_country(detail::text_value(field, key));
      else if (key == "state") set_state(detail::text_value(field, key));
      else if (key == "city") set_city(detail::text_value(field, key));
      else if (key == "code") set_code(detail::text_value(field, key));
      else if (key == "latitude") set_latitude(detail::decimal_value(field, key));
      else if (key == "longitude") set_longitude(detail::decimal_value(field, key));
      else throw error::ValueError("Unknown location field: " + key);
    }
    return;
  }
  if (!value.is_string()) throw error::ValueError("Could not parse country value: " + detail::show(input));
  const std::string& text = value.get_ref<const std::string&>();
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = text.find(':', start);
    parts.push_back(std::string_view(text).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::size_t next = 0;
  const auto take = [&]() -> std::string_view { return next < parts.size() ? parts[next++] : std::string_view(); };
  // Colon text with more than two parts, or whose first part starts with a letter, is read as
  // country:state:city:code:latitude:longitude; other text is read as latitude:longitude. So
  // "40.5:-73.25" sets only the coordinates, while "XX::City" sets the country and city. An empty
  // part skips its field, and parts after the sixth are never read.
  const bool starts_with_letter = !parts[0].empty() && all_letters(parts[0].substr(0, 1));
  if (parts.size() > 2 || starts_with_letter) {
    if (const auto country = take(); !country.empty()) set_country(country);
    if (const auto state = take(); !state.empty()) set_state(state);
    if (const auto city = take(); !city.empty()) set_city(city);
    if (const auto code = take(); !code.empty()) set_code(code);
  }
  if (const auto latitude = take(); !latitude.empty()) set_latitude(Decimal::parse(latitude));
  if (const auto longitude = take(); !longitude.empty()) set_longitude(Decimal::parse(longitude));
}

json Location::to_dict() const {
  const auto& message = message_.read();
  json out = json::object();
  // A country number with no known name is kept as the raw integer instead of being dropped.
  if (message.country() != 0) {
    const auto name = country();
    if (name) out["country"] = *name;
    else out["country"] = message.country();
  }
  if (!message.state().empty()) out["state"] = message.state();
  if (!message.city().empty()) out["city"] = message.city();
  if (!message.code().empty()) out["code"] = message.code();
  if (const auto value = latitude()) out["latitude"] = *value;
  if (const auto value = longitude()) out["longitude"] = *value;
  return out;
}

std::size_t LocationList::size() const { return static_cast<std::size_t>(claim_->locations_size()); }
Location LocationList::at(std::size_t index) {
  if (index >= size()) throw error::ValueError("Location index out of range");
  return Location(*claim_->mutable_locations(static_cast<int>(index)));
}
// Parsed into a detached message first, so a value that fails partway adds no entry.
void LocationList::append(const json& value) {
  pb::Location parsed;
  Location(parsed).from_value(value);
  *claim_->add_locations() = std::move(parsed);
}
void LocationList::clear() { claim_->clear_locations(); }

// ---- Tags

std::size_t TagList::size() const { return static_cast<std::size_t>(claim_->tags_size()); }
std::vector<std::string> TagList::values() const { return {claim_->tags().begin(), claim_->tags().end()}; }
// Tags are stored normalized. A tag that normalizes to empty, or that equals a stored tag, is
// dropped without error, and the duplicate check scans every stored tag.
void TagList::append(std::string_view tag) {
  std::string normalized = normalize_tag(tag);
  if (normalized.empty()) return;
  if (std::find(claim_->tags().begin(), claim_->tags().end(), normalized) != claim_->tags().end()) return;
  claim_->add_tags(std::move(normalized));
}
void TagList::clear() { claim_->clear_tags(); }

std::string normalize_tag(std::string_view tag) { return detail::normalize_tag(tag); }

// Applies the TagList::append rules to a batch: the first occurrence wins and input order is kept,
// so two inputs that normalize alike produce one tag.
std::vector<std::string> clean_tags(std::span<const std::string> tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& tag : tags) {
    std::string normalized = normalize_tag(tag);
    if (!normalized.empty() && seen.insert(normalized).second) out.push_back(std::move(normalized));
  }
  return out;
}

// Strips the stored R prefix from digit regions, so the result is the form country_str_to_int
// accepts.
std::string country_int_to_str(int country) {
  std::string name = enum_name(SchemaEnum::country, country);
  if (is_region_digits(name)) name.erase(0, 1);
  return name;
}

int country_str_to_int(std::string_view country) {
  // Any 3-character input gets the R prefix, so "419" is looked up as "R419"; 3-letter text is
  // prefixed too.
  if (country.size() == 3) return enum_number(SchemaEnum::country, "R" + std::string(country));
  return enum_number(SchemaEnum::country, country);
}

}  // namespace vorn::schema
