#pragma once
// The chain's byte stream: little-endian fixed-width integers, compact sizes and
// length-prefixed strings, written to a growable buffer and read back with a cursor.
//
// Reads come in two strengths. The optional ones give nullopt when no byte remains (the end
// of a script or a list), and throw when a value is cut short. The codec of transactions
// uses the required ones, which throw at the end as well. Every length is checked against
// the bytes that remain before anything is copied or reserved.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::wallet {

using Bytes = std::vector<std::uint8_t>;

// Failures (a value cut short, a count that cannot fit) are error::ValueError.
class BCDataStream {
 public:
  BCDataStream() = default;
  explicit BCDataStream(Bytes data) : data_(std::move(data)) {}
  explicit BCDataStream(std::span<const std::uint8_t> data) : data_(data.begin(), data.end()) {}

  // ---- writing (appends at the end, whatever the cursor) ----
  void write_uint8(std::uint8_t v) { data_.push_back(v); }
  void write_uint16(std::uint16_t v) { write_le(v, 2); }
  void write_uint32(std::uint32_t v) { write_le(v, 4); }
  void write_uint64(std::uint64_t v) { write_le(v, 8); }
  void write_int8(std::int8_t v) { write_uint8(static_cast<std::uint8_t>(v)); }
  void write_int16(std::int16_t v) { write_uint16(static_cast<std::uint16_t>(v)); }
  void write_int32(std::int32_t v) { write_uint32(static_cast<std::uint32_t>(v)); }
  void write_int64(std::int64_t v) { write_uint64(static_cast<std::uint64_t>(v)); }
  void write_boolean(bool v) { write_uint8(v ? 1 : 0); }
  void write_compact_size(std::uint64_t size);
  // A compact size, then the bytes.
  void write_string(std::span<const std::uint8_t> bytes);
  void write(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void write_many(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    for (auto piece : pieces) write(piece);
  }
  void reserve(std::size_t size) { data_.reserve(size); }

  // ---- reading ----
  std::optional<std::uint8_t> read_uint8();
  std::optional<std::uint16_t> read_uint16() { return read_le<std::uint16_t>(2); }
  std::optional<std::uint32_t> read_uint32() { return read_le<std::uint32_t>(4); }
  std::optional<std::uint64_t> read_uint64() { return read_le<std::uint64_t>(8); }
  std::optional<std::int8_t> read_int8();
  std::optional<std::int16_t> read_int16();
  std::optional<std::int32_t> read_int32();
  std::optional<std::int64_t> read_int64();
  // Any non-zero byte is true.
  std::optional<bool> read_boolean();
  // nullopt at the end. canonical: also reject a size written longer than it needs (the
  // transaction codec does, so that parsing and serialising give the same bytes).
  std::optional<std::uint64_t> read_compact_size(bool canonical = false);
  // nullopt at the end; throws when the declared length is more than what remains.
  std::optional<Bytes> read_string();
  // Exactly size bytes, or a throw.
  std::span<const std::uint8_t> read_bytes(std::size_t size);

  // The same, throwing at the end too.
  std::uint8_t require_uint8();
  std::uint32_t require_uint32();
  std::uint64_t require_uint64();
  std::uint64_t require_compact_size(bool canonical = false);
  // A compact-size count of items of at least min_item_size bytes each: the count cannot
  // claim more items than the remaining bytes can hold.
  std::size_t require_count(std::size_t min_item_size);
  // A string's bytes as a view into the stream.
  std::span<const std::uint8_t> require_string(bool canonical = false);

  std::size_t position() const { return cursor_; }
  void seek(std::size_t position);
  std::size_t remaining() const { return data_.size() - cursor_; }
  bool at_end() const { return cursor_ >= data_.size(); }

  const Bytes& data() const { return data_; }
  std::span<const std::uint8_t> bytes() const { return data_; }
  Bytes take() && { return std::move(data_); }
  std::size_t size() const { return data_.size(); }
  void reset() {
    data_.clear();
    cursor_ = 0;
  }

  // How many bytes the compact size of a value takes: 1, 3, 5 or 9.
  static std::size_t compact_size_length(std::uint64_t size);

 private:
  void write_le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  template <typename T>
  std::optional<T> read_le(std::size_t width) {
    if (at_end()) return std::nullopt;
    const auto bytes = read_bytes(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return static_cast<T>(v);
  }

  Bytes data_;
  std::size_t cursor_ = 0;
};

}  // namespace vorn::wallet
