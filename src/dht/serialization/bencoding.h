#pragma once
// The DHT's bencoding dialect: standard bencoding, except that map keys may be integers (the
// top level of every datagram is a map keyed 0, 1, 2, ...). Strings are raw bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::dht::serialization {

class BValue;
using BList = std::vector<BValue>;
// Integers before byte strings; integers numerically, byte strings by unsigned bytes (which is
// how std::string compares).
using BKey = std::variant<std::int64_t, std::string>;
using BDict = std::map<BKey, BValue>;

class BValue {
 public:
  using Variant = std::variant<std::int64_t, std::string, BList, BDict>;

  BValue() : value_(std::int64_t{0}) {}
  BValue(std::int64_t value) : value_(value) {}                  // NOLINT: implicit on purpose
  BValue(int value) : value_(std::int64_t{value}) {}             // NOLINT
  BValue(std::string value) : value_(std::move(value)) {}        // NOLINT
  BValue(std::string_view value) : value_(std::string(value)) {} // NOLINT
  BValue(const char* value) : value_(std::string(value)) {}      // NOLINT
  BValue(BList value) : value_(std::move(value)) {}              // NOLINT
  BValue(BDict value) : value_(std::move(value)) {}              // NOLINT

  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  bool is_bytes() const noexcept { return std::holds_alternative<std::string>(value_); }
  bool is_list() const noexcept { return std::holds_alternative<BList>(value_); }
  bool is_dict() const noexcept { return std::holds_alternative<BDict>(value_); }

  // The value as that kind; error::ValueError naming `what` when it is another kind.
  std::int64_t as_int(std::string_view what = "value") const;
  const std::string& as_bytes(std::string_view what = "value") const;
  const BList& as_list(std::string_view what = "value") const;
  const BDict& as_dict(std::string_view what = "value") const;
  BList& as_list(std::string_view what = "value");
  BDict& as_dict(std::string_view what = "value");

  const Variant& variant() const noexcept { return value_; }
  bool operator==(const BValue& other) const = default;

 private:
  Variant value_;
};

// Deepest nesting of lists and maps that the decoder accepts; datagrams use four levels.
inline constexpr std::size_t MAX_BENCODE_DEPTH = 64;

// Encodes a map (any other value at the top level is a TypeError). A map that mixes integer and
// byte-string keys cannot be encoded either.
std::string bencode(const BValue& value);
// Any value, for nested parts and tests.
void bencode_value(const BValue& value, std::string& out);

// Decodes the value at the start of data; bytes after it are ignored. Every malformed input is a
// DecodeError: empty input, non-decimal lengths or integers, negative lengths, integers outside
// 64 bits, values running past the end, keys that are not integers or byte strings, nesting
// deeper than MAX_BENCODE_DEPTH, and (unless allowed) a top-level value that is not a map.
// Integers may carry a sign and leading zeros.
BValue bdecode(std::string_view data, bool allow_non_dict_return = false);

}  // namespace vorn::dht::serialization
