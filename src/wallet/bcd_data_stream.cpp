/*
 * Implements the out-of-line reads and writes of BCDataStream. Compact sizes take one byte below
 * 253; otherwise a marker byte of 253, 254 or 255 is followed by a 2-, 4- or 8-byte little-endian
 * value. Strings are a compact size followed by their bytes. The signed reads reinterpret the
 * unsigned ones. The require_ variants turn an end-of-stream nullopt into error::ValueError
 * through the anonymous require helper. A read_bytes that cannot be satisfied throws before it
 * moves the cursor, although a compact size whose marker was already consumed leaves the cursor
 * one byte on.
 */
#include "wallet/bcd_data_stream.h"

#include <string>

#include "error/errors.h"

namespace vorn::wallet {

namespace {

// Never returns, so callers can use it where a value would otherwise be needed; the message names
// both the length asked for and what remains.
[[noreturn]] void truncated(std::size_t wanted, std::size_t remaining) {
  throw error::ValueError("Not enough bytes: wanted " + std::to_string(wanted) + ", " + std::to_string(remaining) +
                          " remain.");
}

// Only an exhausted stream gives nullopt here (a partial value throws inside read_bytes), so the
// message always reads wanted 1 with 0 remaining.
template <typename T>
T require(std::optional<T> value) {
  if (!value) truncated(1, 0);
  return *value;
}

}  // namespace

// Worked values: 252 becomes the single byte FC; 253 becomes FD FD 00; 70000 (0x11170) becomes FE
// 70 11 01 00.
void BCDataStream::write_compact_size(std::uint64_t size) {
  if (size < 253) {
    write_uint8(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    write_uint8(253);
    write_uint16(static_cast<std::uint16_t>(size));
  } else if (size <= 0xFFFFFFFF) {
    write_uint8(254);
    write_uint32(static_cast<std::uint32_t>(size));
  } else {
    write_uint8(255);
    write_uint64(size);
  }
}

// Uses the same thresholds as write_compact_size, so it gives exactly the prefix length that call
// writes for the value.
std::size_t BCDataStream::compact_size_length(std::uint64_t size) {
  if (size < 253) return 1;
  if (size <= 0xFFFF) return 3;
  if (size <= 0xFFFFFFFF) return 5;
  return 9;
}

// Accepts an empty span, which writes just the one-byte prefix 00.
void BCDataStream::write_string(std::span<const std::uint8_t> bytes) {
  write_compact_size(bytes.size());
  write(bytes);
}

// Returns nullopt rather than throwing when nothing is left; this is the only place the optional
// reads detect the end.
std::optional<std::uint8_t> BCDataStream::read_uint8() {
  if (at_end()) return std::nullopt;
  return data_[cursor_++];
}

std::optional<std::int8_t> BCDataStream::read_int8() {
  const auto v = read_uint8();
  if (!v) return std::nullopt;
  return static_cast<std::int8_t>(*v);
}
std::optional<std::int16_t> BCDataStream::read_int16() {
  const auto v = read_uint16();
  if (!v) return std::nullopt;
  return static_cast<std::int16_t>(*v);
}
std::optional<std::int32_t> BCDataStream::read_int32() {
  const auto v = read_uint32();
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}
std::optional<std::int64_t> BCDataStream::read_int64() {
  const auto v = read_uint64();
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

std::optional<bool> BCDataStream::read_boolean() {
  const auto v = read_uint8();
  if (!v) return std::nullopt;
  return *v != 0;
}

// minimum is the smallest value that genuinely needs the marker's width. For example, FD 10 00
// decodes to 16, which is below 253, so canonical mode rejects it. A plain one-byte size keeps
// minimum 0 and is always accepted. nullopt comes only when the stream ended before the first
// byte; a marker with too few bytes after it throws through require.
std::optional<std::uint64_t> BCDataStream::read_compact_size(bool canonical) {
  const auto first = read_uint8();
  if (!first) return std::nullopt;
  std::uint64_t size = *first;
  std::uint64_t minimum = 0;
  if (*first == 253) {
    size = require(read_uint16());
    minimum = 253;
  } else if (*first == 254) {
    size = require(read_uint32());
    minimum = 0x10000;
  } else if (*first == 255) {
    size = require(read_uint64());
    minimum = 0x100000000ull;
  }
  // Both branches return the decoded value unchanged; canonical only adds the rejection.
  if (canonical && size < minimum) throw error::ValueError("Non-canonical compact size.");
  return size;
}

// The span points into data_, so any later write that makes the vector reallocate invalidates it.
// A size of 0 returns an empty view and leaves the cursor where it was.
std::span<const std::uint8_t> BCDataStream::read_bytes(std::size_t size) {
  if (size > remaining()) truncated(size, remaining());
  const std::span<const std::uint8_t> out(data_.data() + cursor_, size);
  cursor_ += size;
  return out;
}

std::optional<Bytes> BCDataStream::read_string() {
  const auto size = read_compact_size();
  if (!size) return std::nullopt;
  // Compares the 64-bit declared length before narrowing it to size_t, so an oversized prefix
  // fails here and is never truncated into a smaller read.
  if (*size > remaining()) truncated(*size, remaining());
  const auto bytes = read_bytes(static_cast<std::size_t>(*size));
  return Bytes(bytes.begin(), bytes.end());
}

std::uint8_t BCDataStream::require_uint8() { return require(read_uint8()); }
std::uint32_t BCDataStream::require_uint32() { return require(read_uint32()); }
std::uint64_t BCDataStream::require_uint64() { return require(read_uint64()); }
std::uint64_t BCDataStream::require_compact_size(bool canonical) { return require(read_compact_size(canonical)); }

// Always reads the size canonically. Dividing, rather than multiplying count by min_item_size,
// cannot overflow. For example, with 10 bytes left and items of at least 4 bytes, 10 / 4 = 2, so a
// count of 3 throws. A min_item_size of 0 skips the check.
std::size_t BCDataStream::require_count(std::size_t min_item_size) {
  const auto count = require_compact_size(true);
  if (min_item_size > 0 && count > remaining() / min_item_size)
    throw error::ValueError("Count of " + std::to_string(count) + " items cannot fit in the " +
                            std::to_string(remaining()) + " bytes that remain.");
  return static_cast<std::size_t>(count);
}

// Unlike read_string, this copies nothing and also throws when no length byte is left; the view
// shares read_bytes' lifetime rule.
std::span<const std::uint8_t> BCDataStream::require_string(bool canonical) {
  const auto size = require_compact_size(canonical);
  if (size > remaining()) truncated(size, remaining());
  return read_bytes(static_cast<std::size_t>(size));
}

// Seeking to exactly data_.size() is allowed and leaves at_end() true; only positions beyond it
// throw.
void BCDataStream::seek(std::size_t position) {
  if (position > data_.size()) throw error::ValueError("Seek past the end of the stream.");
  cursor_ = position;
}

}  // namespace vorn::wallet
