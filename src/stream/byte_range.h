#pragma once
// Answering an HTTP range request on a stream, worked out before a byte is read: the status,
// the headers' figures, and which blobs to read from where. Pure: no I/O.
//
// A stream's plaintext size is estimated from its content blobs' stored lengths (each holds
// its length - 1 plaintext bytes but for the last one's padding), or taken from its claim. The
// body is that many bytes: the plaintext, then zeros where the estimate passes its real end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::stream {

// Plaintext bytes in every content blob but the last.
inline constexpr std::uint64_t PLAINTEXT_PER_BLOB = 2097151;

// The size the body declares: the sum of (length - 1) over the content blobs, or the claim's
// size when it states one. error::ValueError "claim contains implausible stream size" when the
// claim's size is not within 16 bytes below the estimate.
std::uint64_t stream_size(std::span<const std::uint64_t> content_blob_lengths, std::optional<std::uint64_t> claimed_size);

// Part of one blob's plaintext to send; bytes past the real plaintext are sent as zeros.
struct BlobPiece {
  std::size_t blob;      // index among the content blobs
  std::uint64_t offset;  // into its plaintext
  std::uint64_t count;
  bool operator==(const BlobPiece&) const = default;
};

struct RangeAnswer {
  int status = 416;  // 206, or 416 when the range cannot be served
  std::uint64_t size = 0;
  std::uint64_t start = 0, end = 0;  // inclusive; for 206 only
  std::uint64_t length() const { return status == 206 ? end - start + 1 : 0; }
  // "bytes {start}-{end}/{size}", or "bytes */{size}" for 416.
  std::string content_range() const;
  // Only the blobs holding the range, in order; empty for 416.
  std::vector<BlobPiece> pieces;
};

// range_header: the request's Range header, if any (none: the whole stream). One range of
// bytes only: "a-b", "a-" (to the end), "-n" (the last n bytes); an end past the stream is cut
// to its last byte. 416 for a start at or past the size, an end before the start, "-0",
// several ranges, another unit or text that is not a range.
RangeAnswer answer_range(std::optional<std::string_view> range_header, std::uint64_t size,
                         std::size_t content_blobs);

}  // namespace vorn::stream
