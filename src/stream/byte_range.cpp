/*
 * Sizes a stream from its blob lengths or its claim, reads a single-range Range header, and turns
 * both into a RangeAnswer listing which blob plaintext to send. parse gives raw bounds;
 * answer_range clips them to the size, then walks from start to end one blob at a time.
 */
#include "stream/byte_range.h"

#include <algorithm>
#include <charconv>

#include "error/errors.h"

namespace vorn::stream {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only: no sign, no spaces inside, no overflow.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12x" stops from_chars early, so the whole field is rejected.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Wanted {
  std::optional<std::uint64_t> first, last;  // "-n": first absent, last = n
};

std::optional<Wanted> parse(std::string_view header) {
  header = trim(header);
  const auto equals = header.find('=');
  // Both sides are trimmed, so "bytes = 0-9" is accepted.
  if (equals == std::string_view::npos || trim(header.substr(0, equals)) != "bytes") return std::nullopt;
  const auto spec = trim(header.substr(equals + 1));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));
  Wanted wanted;
  if (!first_text.empty() && !(wanted.first = number(first_text))) return std::nullopt;
  if (!last_text.empty() && !(wanted.last = number(last_text))) return std::nullopt;
  // A bare "-" has neither bound and is rejected.
  if (!wanted.first && !wanted.last) return std::nullopt;
  return wanted;
}

}  // namespace

std::uint64_t stream_size(std::span<const std::uint64_t> content_blob_lengths, std::optional<std::uint64_t> claimed_size) {
  std::uint64_t estimate = 0;
  // A zero length adds 0 rather than wrapping. Lengths 2097152 and 1001 give 2097151 + 1000 =
  // 2098151.
  for (const auto length : content_blob_lengths) estimate += length > 0 ? length - 1 : 0;
  if (!claimed_size) return estimate;
  // The claim is accepted only from estimate - 16 up to the estimate: for 2098151, that is 2098135
  // to 2098151.
  if (estimate < *claimed_size || estimate - *claimed_size > 16)
    throw error::ValueError("claim contains implausible stream size");
  return *claimed_size;
}

std::string RangeAnswer::content_range() const {
  if (status != 206) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
}

RangeAnswer answer_range(std::optional<std::string_view> range_header, std::uint64_t size, std::size_t content_blobs) {
  RangeAnswer answer;
  answer.size = size;
  // With no header the request is treated as "0-", so the whole stream is answered with 206.
  const auto wanted = range_header ? parse(*range_header) : Wanted{0, std::nullopt};
  // A zero-size stream can never be served, whatever was asked.
  if (!wanted || size == 0) return answer;
  std::uint64_t start, end;
  if (!wanted->first) {  // the last n bytes
    if (*wanted->last == 0) return answer;
    // The min keeps "-500" on a 100-byte stream from wrapping: start becomes 0.
    start = size - std::min(*wanted->last, size);
    end = size - 1;
  } else {
    start = *wanted->first;
    end = std::min(wanted->last.value_or(size - 1), size - 1);
    if (start >= size || (wanted->last && *wanted->last < start)) return answer;
  }
  answer.status = 206;
  answer.start = start;
  answer.end = end;
  // The blobs holding [start, end]; the last content blob takes whatever the estimate puts past
  // the others, zeros included.
  const std::size_t last_blob = content_blobs == 0 ? 0 : content_blobs - 1;
  std::uint64_t position = start;
  while (position <= end) {
    // Start 2097150 and end 2097152 over two blobs give {0, 2097150, 1}, then {1, 0, 2}. The clamp
    // sends positions past the last blob's nominal span to that blob.
    const std::size_t blob = std::min<std::size_t>(position / PLAINTEXT_PER_BLOB, last_blob);
    const std::uint64_t blob_start = blob * PLAINTEXT_PER_BLOB;
    const std::uint64_t blob_end = blob == last_blob ? end : std::min(end, blob_start + PLAINTEXT_PER_BLOB - 1);
    answer.pieces.push_back({blob, position - blob_start, blob_end - position + 1});
    position = blob_end + 1;
  }
  return answer;
}

}  // namespace vorn::stream
