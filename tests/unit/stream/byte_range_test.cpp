#include "stream/byte_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "error/errors.h"

namespace vorn::stream {
namespace {

// A file of `size` bytes as a stream holds it: full blobs of PLAINTEXT_PER_BLOB bytes, then
// the rest; each blob's stored length is its padded ciphertext length.
struct StreamOf {
  explicit StreamOf(std::uint64_t size) : source(size) {
    std::iota(source.begin(), source.end(), static_cast<std::uint8_t>(7));
    for (std::uint64_t at = 0; at < size; at += PLAINTEXT_PER_BLOB) {
      const auto n = std::min(PLAINTEXT_PER_BLOB, size - at);
      plaintexts.emplace_back(source.begin() + static_cast<std::ptrdiff_t>(at),
                              source.begin() + static_cast<std::ptrdiff_t>(at + n));
      lengths.push_back((n / 16 + 1) * 16);
    }
  }
  // What the pieces send: each blob's plaintext from its offset, zeros past its end.
  std::vector<std::uint8_t> body(const RangeAnswer& answer) const {
    std::vector<std::uint8_t> out;
    for (const auto& piece : answer.pieces) {
      const auto& blob = plaintexts.at(piece.blob);
      for (std::uint64_t i = piece.offset; i < piece.offset + piece.count; ++i)
        out.push_back(i < blob.size() ? blob[i] : 0);
    }
    return out;
  }
  // Python's (source + zeros up to size)[start:end + 1].
  std::vector<std::uint8_t> slice(std::uint64_t size, std::uint64_t start, std::uint64_t end) const {
    std::vector<std::uint8_t> padded = source;
    padded.resize(size, 0);
    return {padded.begin() + static_cast<std::ptrdiff_t>(start), padded.begin() + static_cast<std::ptrdiff_t>(end + 1)};
  }
  std::vector<std::uint8_t> source;
  std::vector<std::vector<std::uint8_t>> plaintexts;
  std::vector<std::uint64_t> lengths;
};

TEST(ByteRange, SizeFromBlobsOrClaim) {
  const StreamOf small(1000);
  EXPECT_EQ(stream_size(small.lengths, std::nullopt), 1007u);  // one blob of 1008 bytes
  EXPECT_EQ(stream_size(small.lengths, 1000), 1000u);
  EXPECT_EQ(stream_size(small.lengths, 991), 991u);  // 16 below the estimate: still plausible
  for (std::uint64_t implausible : {990u, 1008u, 0u}) {
    try {
      stream_size(small.lengths, implausible);
      ADD_FAILURE() << implausible;
    } catch (const error::ValueError& e) {
      EXPECT_STREQ(e.what(), "claim contains implausible stream size");
    }
  }
}

// Every header over every file size, with and without a claimed size: status, Content-Range,
// the body against a slice of the source, and only the blobs holding the range.
TEST(ByteRange, HeadersOverFileSizes) {
  const std::uint64_t file_sizes[] = {1, 1000, 2097151, 2097152, 3 * 2097151 + 5};
  const std::optional<std::string> headers[] = {std::nullopt,     "bytes=0-1",    "bytes=5-",
                                                "bytes=-500",     "bytes=-0",     "bytes=9-3",
                                                "START_AT_SIZE",  "END_PAST_IT",  "bytes=0-1,5-6",
                                                "bytes=abc",      "items=0-1",    "bytes=1-2x",
                                                " bytes = 2 - 4 ", "bytes=-",     "bytes=-9999999999"};
  for (const auto file_size : file_sizes) {
    const StreamOf stream(file_size);
    for (const bool claimed : {false, true}) {
      const auto size = stream_size(stream.lengths, claimed ? std::optional<std::uint64_t>(file_size) : std::nullopt);
      for (auto header : headers) {
        if (header == "START_AT_SIZE") header = "bytes=" + std::to_string(size) + "-";
        if (header == "END_PAST_IT") header = "bytes=0-" + std::to_string(size + 10);
        const auto answer = answer_range(header ? std::optional<std::string_view>(*header) : std::nullopt, size,
                                         stream.lengths.size());
        const std::string what = std::to_string(file_size) + (claimed ? " claimed " : " ") + header.value_or("none");
        // What a careful server answers for each header.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
        if (!header || header == "bytes=0-" + std::to_string(size + 10)) expected = {{0, size - 1}};
        else if (header == "bytes=0-1") expected = {{0, std::min<std::uint64_t>(1, size - 1)}};
        else if (header == "bytes=5-") expected = size > 5 ? std::optional(std::pair{5ull, size - 1}) : std::nullopt;
        else if (header == "bytes=-500") expected = {{size - std::min<std::uint64_t>(500, size), size - 1}};
        else if (header == " bytes = 2 - 4 ") expected = size > 2 ? std::optional(std::pair{2ull, std::min<std::uint64_t>(4, size - 1)}) : std::nullopt;
        else if (header == "bytes=-9999999999") expected = {{0, size - 1}};
        if (!expected) {
          EXPECT_EQ(answer.status, 416) << what;
          EXPECT_EQ(answer.content_range(), "bytes */" + std::to_string(size)) << what;
          EXPECT_TRUE(answer.pieces.empty()) << what;
          continue;
        }
        ASSERT_EQ(answer.status, 206) << what;
        EXPECT_EQ(answer.start, expected->first) << what;
        EXPECT_EQ(answer.end, expected->second) << what;
        EXPECT_EQ(answer.content_range(), "bytes " + std::to_string(expected->first) + "-" +
                                              std::to_string(expected->second) + "/" + std::to_string(size))
            << what;
        EXPECT_EQ(stream.body(answer), stream.slice(size, answer.start, answer.end)) << what;
        // Only blobs holding the range: the first piece's blob holds the start, the last the end.
        ASSERT_FALSE(answer.pieces.empty());
        EXPECT_EQ(answer.pieces.front().blob,
                  std::min<std::size_t>(answer.start / PLAINTEXT_PER_BLOB, stream.lengths.size() - 1))
            << what;
        EXPECT_EQ(answer.pieces.back().blob,
                  std::min<std::size_t>(answer.end / PLAINTEXT_PER_BLOB, stream.lengths.size() - 1))
            << what;
      }
    }
  }
}

TEST(ByteRange, SeekingStartsAtTheBlobHoldingTheByte) {
  const StreamOf stream(3 * 2097151 + 5);
  const auto size = stream_size(stream.lengths, std::nullopt);
  EXPECT_EQ(answer_range("bytes=2097151-", size, 4).pieces.front(), (BlobPiece{1, 0, 2097151}));
  EXPECT_EQ(answer_range("bytes=2097150-2097150", size, 4).pieces,
            (std::vector<BlobPiece>{{0, 2097150, 1}}));
  // The 1000-byte file of one blob: the whole estimate, its last 7 bytes zeros.
  const StreamOf small(1000);
  const auto answer = answer_range(std::nullopt, stream_size(small.lengths, std::nullopt), 1);
  EXPECT_EQ(answer.content_range(), "bytes 0-1006/1007");
  const auto body = small.body(answer);
  ASSERT_EQ(body.size(), 1007u);
  EXPECT_TRUE(std::all_of(body.end() - 7, body.end(), [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace vorn::stream
