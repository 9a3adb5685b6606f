/*
 * Encodes and decodes the bencoding dialect. encode() walks a BValue recursively, writing integers
 * as i…e, byte strings as length:bytes, and lists and maps between l or d and e, with map keys in
 * the map's sorted order. Decoder reads with one cursor over the input, recursing through value()
 * with a depth count and throwing DecodeError at the first malformed byte. bencode() insists on a
 * map at the top, bdecode() does so unless told not to, and the as_ accessors turn a wrong kind
 * into error::ValueError.
 */
#include "dht/serialization/bencoding.h"

#include <limits>

#include "dht/error.h"

namespace vorn::dht::serialization {

namespace {

// For example, what "rpc_id" and expected "a byte string" give "rpc_id is not a byte string".
[[noreturn]] void wrong_kind(std::string_view what, std::string_view expected) {
  throw error::ValueError(std::string(what) + " is not " + std::string(expected));
}

void encode(const BValue& value, std::string& out);

// The length counts bytes, so "spam" becomes 4:spam.
void encode_bytes(std::string_view bytes, std::string& out) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

void encode(const BValue& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out += 'i';
          out += std::to_string(v);
          out += 'e';
        } else if constexpr (std::is_same_v<T, std::string>) {
          encode_bytes(v, out);
        } else if constexpr (std::is_same_v<T, BList>) {
          out += 'l';
          for (const auto& item : v) encode(item, out);
          out += 'e';
        } else {
          // Keys are kept sorted by the map; one map may not mix the two kinds of key.
          if (!v.empty() && v.begin()->first.index() != v.rbegin()->first.index())
            throw TypeError("Cannot bencode a map with both integer and byte-string keys");
          out += 'd';
          for (const auto& [key, item] : v) {
            // Integer keys use the same i…e form as integer values.
            if (const auto* number = std::get_if<std::int64_t>(&key)) {
              out += 'i';
              out += std::to_string(*number);
              out += 'e';
            } else {
              encode_bytes(std::get<std::string>(key), out);
            }
            encode(item, out);
          }
          out += 'e';
        }
      },
      value.variant());
}

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  // depth counts the lists and maps around this value; the top-level call passes 0. Any byte other
  // than i, l or d starts a byte string, whose length parse rejects anything that is not a number.
  BValue value(std::size_t depth) {
    const char c = peek();
    if (c == 'i') {
      ++pos_;
      const auto number = integer('e');
      return BValue(number);
    }
    if (c == 'l') {
      // Checked before entering, so with MAX_BENCODE_DEPTH 64 the list at depth 64, the 65th level
      // of nesting, is rejected.
      enter(depth);
      ++pos_;
      BList list;
      while (peek() != 'e') list.push_back(value(depth + 1));
      // Skips the closing e; reaching the end of data first throws in peek().
      ++pos_;
      return BValue(std::move(list));
    }
    if (c == 'd') {
      enter(depth);
      ++pos_;
      BDict dict;
      while (peek() != 'e') {
        BKey key = map_key();
        // A later duplicate replaces the earlier one.
        dict.insert_or_assign(std::move(key), value(depth + 1));
      }
      ++pos_;
      return BValue(std::move(dict));
    }
    return BValue(bytes());
  }

  std::size_t position() const noexcept { return pos_; }

 private:
  // Reads of single bytes go through here, so truncated input fails as "unexpected end of data"
  // instead of reading past the buffer.
  char peek() const {
    if (pos_ >= data_.size()) throw DecodeError("unexpected end of data");
    return data_[pos_];
  }

  static void enter(std::size_t depth) {
    if (depth >= MAX_BENCODE_DEPTH) throw DecodeError("bencoded value nested too deeply");
  }

  BKey map_key() {
    const char c = peek();
    if (c == 'i') {
      ++pos_;
      return integer('e');
    }
    // A key that is a list or map is refused; anything else must parse as an integer or a byte
    // string.
    if (c == 'l' || c == 'd') throw DecodeError("invalid map key");
    return bytes();
  }

  // A signed decimal integer (sign and leading zeros allowed) ending at `terminator`.
  std::int64_t integer(char terminator) {
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      negative = data_[pos_] == '-';
      ++pos_;
    }
    // Accumulated as a negative number, whose range is one larger.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Example: for -9223372036854775808 the last step checks -922337203685477580 against (kMin +
    // 8) / 10, which is equal, so it passes and reaches kMin; the same digits without the minus
    // sign are caught by the kMin check below.
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    for (char c = peek(); c != terminator; c = peek()) {
      if (c < '0' || c > '9') throw DecodeError("invalid decimal number");
      const int digit = c - '0';
      // Division truncates toward zero, so this tests that magnitude * 10 - digit stays at or
      // above kMin before computing it.
      if (magnitude < (kMin + digit) / 10) throw DecodeError("integer out of range");
      magnitude = magnitude * 10 - digit;
      ++digits;
      ++pos_;
    }
    ++pos_;  // the terminator
    // An empty number such as "ie" or a lone sign is refused.
    if (digits == 0) throw DecodeError("invalid decimal number");
    if (negative) return magnitude;
    if (magnitude == kMin) throw DecodeError("integer out of range");
    return -magnitude;
  }

  std::string bytes() {
    const std::int64_t length = integer(':');
    if (length < 0) throw DecodeError("negative string length");
    // Comparing as unsigned before narrowing keeps a huge length from wrapping; pos_ is at most
    // data_.size() here, so the subtraction cannot underflow.
    if (static_cast<std::uint64_t>(length) > data_.size() - pos_) throw DecodeError("string runs past the end of the data");
    std::string result(data_.substr(pos_, static_cast<std::size_t>(length)));
    pos_ += static_cast<std::size_t>(length);
    return result;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t BValue::as_int(std::string_view what) const {
  if (!is_int()) wrong_kind(what, "an integer");
  return std::get<std::int64_t>(value_);
}
const std::string& BValue::as_bytes(std::string_view what) const {
  if (!is_bytes()) wrong_kind(what, "a byte string");
  return std::get<std::string>(value_);
}
const BList& BValue::as_list(std::string_view what) const {
  if (!is_list()) wrong_kind(what, "a list");
  return std::get<BList>(value_);
}
const BDict& BValue::as_dict(std::string_view what) const {
  if (!is_dict()) wrong_kind(what, "a map");
  return std::get<BDict>(value_);
}
BList& BValue::as_list(std::string_view what) {
  if (!is_list()) wrong_kind(what, "a list");
  return std::get<BList>(value_);
}
BDict& BValue::as_dict(std::string_view what) {
  if (!is_dict()) wrong_kind(what, "a map");
  return std::get<BDict>(value_);
}

void bencode_value(const BValue& value, std::string& out) { encode(value, out); }

std::string bencode(const BValue& value) {
  // Only the top level is checked here; bencode_value skips even that.
  if (!value.is_dict()) throw TypeError("Cannot bencode a top-level value that is not a map");
  std::string out;
  encode(value, out);
  return out;
}

BValue bdecode(std::string_view data, bool allow_non_dict_return) {
  // Checked here so that empty input gets its own message instead of "unexpected end of data".
  if (data.empty()) throw DecodeError("Cannot decode empty string");
  Decoder decoder(data);
  BValue result = decoder.value(0);
  if (!allow_non_dict_return && !result.is_dict()) throw DecodeError("top-level value is not a map");
  return result;
}

}  // namespace vorn::dht::serialization
