#pragma once
// Wrappers over the small claim sub-messages: sources, fees, media dimensions, claim
// references, languages, locations and tags. Each is a view: it edits the message it was
// made from, which must outlive it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "schema/decimal.h"

namespace pb {
class Audio;
class Claim;
class ClaimList;
class ClaimReference;
class Fee;
class Image;
class Language;
class Location;
class Source;
class Video;
}  // namespace pb

namespace vorn::schema {

using Bytes = std::vector<std::uint8_t>;

// A sub-message reached through its parent. Reading goes through the parent's const
// accessor, so it never creates the sub-message; the first write does. That keeps a claim's
// bytes (and so its signature digest) unchanged by code that only looks.
template <typename M>
class MessageRef {
 public:
  explicit MessageRef(M& message)
      : read_([&message]() -> const M& { return message; }), write_([&message]() -> M& { return message; }) {}
  MessageRef(std::function<const M&()> read, std::function<M&()> write)
      : read_(std::move(read)), write_(std::move(write)) {}

  const M& read() const { return read_(); }
  M& write() const { return write_(); }

 private:
  std::function<const M&()> read_;
  std::function<M&()> write_;
};

class Source {
 public:
  explicit Source(MessageRef<pb::Source> message) : message_(std::move(message)) {}
  explicit Source(pb::Source& message) : message_(message) {}

  std::string name() const;
  void set_name(std::string_view name);
  std::uint64_t size() const;
  void set_size(std::uint64_t size);
  std::string media_type() const;
  void set_media_type(std::string_view media_type);
  std::string url() const;
  void set_url(std::string_view url);
  // Hashes as lowercase hex text (empty when unset); the setters take hex text.
  std::string file_hash() const;
  void set_file_hash(std::string_view hex);
  Bytes file_hash_bytes() const;
  void set_file_hash_bytes(std::span<const std::uint8_t> hash);
  std::string sd_hash() const;
  void set_sd_hash(std::string_view hex);
  Bytes sd_hash_bytes() const;
  void set_sd_hash_bytes(std::span<const std::uint8_t> hash);
  std::string bt_infohash() const;
  void set_bt_infohash(std::string_view hex);

  // Name, media type, size and SHA-384 from the file; returns its stream type. Throws
  // error::MissingPublishedFileError or error::EmptyPublishedFileError. Blocking file I/O.
  std::string update(const std::filesystem::path& file_path);

  // Sets a field by its name from an API value (update's "thumbnail_url" and the like).
  // False when there is no such field.
  bool set_field(std::string_view field, const nlohmann::json& value);

 private:
  MessageRef<pb::Source> message_;
};

class Fee {
 public:
  static constexpr std::uint64_t DEWIES = 100000000;    // per VRC
  static constexpr std::uint64_t SATOSHIES = 100000000; // per BTC
  static constexpr std::uint64_t PENNIES = 100;         // per USD

  explicit Fee(MessageRef<pb::Fee> message) : message_(std::move(message)) {}
  explicit Fee(pb::Fee& message) : message_(message) {}

  // "VRC", "BTC" or "USD"; nullopt when unset (or a number no currency has).
  std::optional<std::string> currency() const;
  // Base58 text of the address bytes; nullopt when there are none.
  std::optional<std::string> address() const;
  // Stores the base58-decoded bytes (version byte and checksum included).
  void set_address(std::string_view address);
  Bytes address_bytes() const;
  void set_address_bytes(std::span<const std::uint8_t> address);

  // In whole units of the currency; nullopt without a currency.
  std::optional<Decimal> amount() const;

  // Each view throws error::ValueError for a fee in another currency. The setters set the
  // currency too; the decimal ones scale and truncate (usd first rounds up to whole cents).
  Decimal vrc() const;
  void set_vrc(const Decimal& amount);
  std::uint64_t dewies() const;
  void set_dewies(std::uint64_t amount);
  Decimal btc() const;
  void set_btc(const Decimal& amount);
  std::uint64_t satoshis() const;
  void set_satoshis(std::uint64_t amount);
  Decimal usd() const;
  void set_usd(const Decimal& amount);
  std::uint64_t pennies() const;
  void set_pennies(std::uint64_t amount);

  // The API's fee_address, fee_currency and fee_amount (see the messages for the rules).
  void update(const std::optional<std::string>& address, const std::optional<std::string>& currency,
              const std::optional<Decimal>& amount);

 private:
  MessageRef<pb::Fee> message_;
};

class Image {
 public:
  explicit Image(MessageRef<pb::Image> message) : message_(std::move(message)) {}
  std::uint32_t width() const;
  void set_width(std::uint32_t width);
  std::uint32_t height() const;
  void set_height(std::uint32_t height);
  std::pair<std::uint32_t, std::uint32_t> dimensions() const { return {width(), height()}; }

 private:
  MessageRef<pb::Image> message_;
};

class Video {
 public:
  explicit Video(MessageRef<pb::Video> message) : message_(std::move(message)) {}
  std::uint32_t width() const;
  void set_width(std::uint32_t width);
  std::uint32_t height() const;
  void set_height(std::uint32_t height);
  std::uint32_t duration() const;  // seconds
  void set_duration(std::uint32_t seconds);
  std::pair<std::uint32_t, std::uint32_t> dimensions() const { return {width(), height()}; }

 private:
  MessageRef<pb::Video> message_;
};

class Audio {
 public:
  explicit Audio(MessageRef<pb::Audio> message) : message_(std::move(message)) {}
  std::uint32_t duration() const;  // seconds
  void set_duration(std::uint32_t seconds);

 private:
  MessageRef<pb::Audio> message_;
};

class ClaimReference {
 public:
  explicit ClaimReference(MessageRef<pb::ClaimReference> message) : message_(std::move(message)) {}
  explicit ClaimReference(pb::ClaimReference& message) : message_(message) {}
  Bytes claim_hash() const;
  void set_claim_hash(std::span<const std::uint8_t> claim_hash);
  std::string claim_id() const;
  // Throws error::ValueError unless the text is a 40-digit claim id.
  void set_claim_id(std::string_view claim_id);

 private:
  MessageRef<pb::ClaimReference> message_;
};

class ClaimList {
 public:
  explicit ClaimList(MessageRef<pb::ClaimList> message) : message_(std::move(message)) {}
  explicit ClaimList(pb::ClaimList& message) : message_(message) {}
  std::size_t size() const;
  ClaimReference at(std::size_t index);
  // Adds a reference to the claim; throws error::ValueError on a malformed claim id.
  void append(std::string_view claim_id);
  void clear();
  std::vector<std::string> ids() const;

 private:
  MessageRef<pb::ClaimList> message_;
};

class Language {
 public:
  explicit Language(MessageRef<pb::Language> message) : message_(std::move(message)) {}
  explicit Language(pb::Language& message) : message_(message) {}
  // Enum names ("en", "Latn", "US"); nullopt when unset. The setters throw error::ValueError
  // on a name the enums do not define, in exactly that case.
  std::optional<std::string> language() const;
  void set_language(std::string_view language);
  std::optional<std::string> script() const;
  void set_script(std::string_view script);
  // A country code, or the three digits of a region ("419").
  std::optional<std::string> region() const;
  void set_region(std::string_view region);
  // "en", "zh-Hant", "es-419", "en-US".
  std::string langtag() const;
  // Throws error::ValueError("Failed to parse language tag: ...") on parts left over.
  void set_langtag(std::string_view langtag);

 private:
  MessageRef<pb::Language> message_;
};

class Location {
 public:
  static constexpr int GPS_PRECISION_PLACES = 7;  // stored as degrees * 10,000,000

  explicit Location(MessageRef<pb::Location> message) : message_(std::move(message)) {}
  explicit Location(pb::Location& message) : message_(message) {}

  std::optional<std::string> country() const;
  void set_country(std::string_view country);
  std::string state() const;
  void set_state(std::string_view state);
  std::string city() const;
  void set_city(std::string_view city);
  std::string code() const;
  void set_code(std::string_view code);
  // Decimal text; nullopt when zero.
  std::optional<std::string> latitude() const;
  void set_latitude(const Decimal& latitude);
  std::optional<std::string> longitude() const;
  void set_longitude(const Decimal& longitude);

  // A JSON object text, an object, or "country:state:city:code:latitude:longitude" (or just
  // "latitude:longitude"). Throws error::ValueError.
  void from_value(const nlohmann::json& value);
  // The set fields; latitude and longitude as decimal texts.
  nlohmann::json to_dict() const;

 private:
  MessageRef<pb::Location> message_;
};

// The repeated fields of a claim.
class TagList {
 public:
  explicit TagList(pb::Claim& claim) : claim_(&claim) {}
  std::size_t size() const;
  std::vector<std::string> values() const;
  // Appends the normalised tag unless it is empty or already present.
  void append(std::string_view tag);
  void clear();

 private:
  pb::Claim* claim_;
};

class LanguageList {
 public:
  explicit LanguageList(pb::Claim& claim) : claim_(&claim) {}
  std::size_t size() const;
  Language at(std::size_t index);
  // Appends a language tag; a tag that does not parse throws error::ValueError and adds nothing.
  void append(std::string_view langtag);
  void clear();
  std::vector<std::string> langtags() const;

 private:
  pb::Claim* claim_;
};

class LocationList {
 public:
  explicit LocationList(pb::Claim& claim) : claim_(&claim) {}
  std::size_t size() const;
  Location at(std::size_t index);
  // Appends a location parsed by Location::from_value; a value that does not parse throws
  // error::ValueError and adds nothing.
  void append(const nlohmann::json& value);
  void clear();

 private:
  pb::Claim* claim_;
};

// Lowercase, no "'", "#", "!" and "~" as spaces, whitespace runs collapsed, trimmed.
// Throws error::ValueError on text that is not UTF-8.
std::string normalize_tag(std::string_view tag);
// The distinct non-empty normalised tags.
std::vector<std::string> clean_tags(std::span<const std::string> tags);

// Country enum names, with a region "R" plus three digits shown as just the digits.
// Both throw error::ValueError on a value the enum does not define.
std::string country_int_to_str(int country);
int country_str_to_int(std::string_view country);

}  // namespace vorn::schema
