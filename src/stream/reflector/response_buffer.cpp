#include "stream/reflector/response_buffer.h"

#include <nlohmann/json.hpp>

namespace vorn::stream::reflector {

namespace {

using json = nlohmann::json;

// Deeper nesting than any reply needs is garbage, and bounds the parser's stacks.
constexpr std::size_t kMaxDepth = 16;
// Below this size every read is checked in full; above it, each time the buffer has grown by
// half, so a reply trickled a byte at a time costs linear work.
constexpr std::size_t kSmallReply = 4096;

// Checks without building anything; remembers where a syntax error was found.
class Checker final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth <= kMaxDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth <= kMaxDepth; }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_position = position;
    return false;
  }

  std::size_t depth = 0;
  std::size_t error_position = 0;  // 0: no syntax error (the depth limit stopped it, or none)
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void ResponseBuffer::clear() {
  buffer_.clear();
  scanned_ = validated_size_ = depth_ = 0;
  started_ = in_string_ = escaped_ = closed_ = false;
}

ResponseBuffer::State ResponseBuffer::append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > MAX_RESPONSE_SIZE) {
    clear();
    return State::too_large;
  }
  buffer_.append(bytes);
  // Structural scan of the new bytes: where the outer object may end.
  for (; scanned_ < buffer_.size(); ++scanned_) {
    const char c = buffer_[scanned_];
    if (closed_) {
      if (!is_space(c)) return State::garbage;
      continue;
    }
    if (!started_) {
      if (is_space(c)) continue;
      if (c != '{') return State::garbage;
      started_ = true;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      if (++depth_ > kMaxDepth) return State::garbage;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) closed_ = true;
    }
  }
  if (closed_ || buffer_.size() <= kSmallReply || buffer_.size() >= validated_size_ + validated_size_ / 2)
    return validate();
  return State::incomplete;
}

ResponseBuffer::State ResponseBuffer::validate() {
  validated_size_ = buffer_.size();
  Checker checker;
  if (json::sax_parse(buffer_, &checker, json::input_format_t::json, true)) {
    return closed_ ? State::complete : State::garbage;
  }
  // An error just past the last byte is the input running out: more may come.
  if (checker.error_position == buffer_.size() + 1 && !closed_) return State::incomplete;
  return State::garbage;
}

json ResponseBuffer::take() {
  auto value = json::parse(buffer_);
  clear();
  return value;
}

}  // namespace vorn::stream::reflector
