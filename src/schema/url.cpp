#include "schema/url.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "error/errors.h"

namespace vorn::schema {

namespace {

constexpr std::string_view kScheme = "vorn://";

// Everything a name may not contain besides control characters and the space.
constexpr std::string_view kReservedAscii = "=&#:$@%?;/\\<>{}|^~[]\"`";

bool is_name_char(UChar32 c) {
  if (c <= 0x20) return false;
  if (c < 0x80) return kReservedAscii.find(static_cast<char>(c)) == std::string_view::npos;
  // Surrogates never decode from well-formed UTF-8; excluded here all the same.
  return !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE && c != 0xFFFF;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every step either consumes what the grammar asks for or fails.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return !at_end() && text_[pos_] == c; }
  bool accept(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool accept(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // name [modifier]; a channel's name starts with "@" and keeps it.
  std::optional<PathSegment> claim(bool channel) {
    const std::size_t start = pos_;
    if (channel && !accept('@')) return std::nullopt;
    if (!name_chars()) return std::nullopt;
    PathSegment segment{.name = std::string(text_.substr(start, pos_ - start))};
    if (accept(':') || accept('#')) {
      segment.claim_id = claim_id();
      if (!segment.claim_id) return std::nullopt;
    } else if (accept('$')) {
      segment.amount_order = amount_order();
      if (!segment.amount_order) return std::nullopt;
    }
    return segment;
  }

 private:
  // One or more name characters; stops before the first byte that is not one.
  bool name_chars() {
    const std::size_t start = pos_;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
    const std::size_t length = text_.size();
    while (pos_ < length) {
      std::size_t next = pos_;
      UChar32 c;
      U8_NEXT(bytes, next, length, c);
      if (c < 0) return false;  // not UTF-8: no alternative of the grammar can match
      if (!is_name_char(c)) break;
      pos_ = next;
    }
    return pos_ > start;
  }

  // 1 to 40 lowercase hex digits. More than 40 fails: nothing that may follow a claim
  // id starts with a hex digit.
  std::optional<std::string> claim_id() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < kClaimIdLength && is_lower_hex(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  // A positive decimal number without a leading zero, kept as its digits.
  std::optional<std::string> amount_order() {
    const std::size_t start = pos_;
    if (pos_ == text_.size() || text_[pos_] < '1' || text_[pos_] > '9') return std::nullopt;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<URL> URL::try_parse(std::string_view text) {
  Parser parser(text);
  // Without the scheme, a text that starts with it cannot match ("vorn" then ":" wants a
  // hex digit, not "/"), so taking the scheme whenever it is there loses no match.
  parser.accept(kScheme);
  URL url;
  // "@" is not a name character, so it alone tells a channel from a stream.
  if (parser.peek('@')) {
    url.channel = parser.claim(true);
    if (!url.channel) return std::nullopt;
    if (parser.accept('/')) {
      url.stream = parser.claim(false);
      if (!url.stream) return std::nullopt;
    }
  } else {
    url.stream = parser.claim(false);
    if (!url.stream) return std::nullopt;
  }
  if (!parser.at_end()) return std::nullopt;
  return url;
}

URL URL::parse(std::string_view text) {
  auto url = try_parse(text);
  if (!url) throw error::ValueError("Invalid VORN URL");
  return std::move(*url);
}

std::vector<PathSegment> URL::parts() const {
  std::vector<PathSegment> out;
  if (channel) out.push_back(*channel);
  if (stream) out.push_back(*stream);
  return out;
}

std::string URL::to_string() const {
  std::string out(kScheme);
  if (channel) out += channel->to_string();
  if (channel && stream) out += '/';
  if (stream) out += stream->to_string();
  return out;
}

std::string PathSegment::to_string() const {
  if (claim_id) return name + ':' + *claim_id;
  if (amount_order) return name + '$' + *amount_order;
  return name;
}

std::string PathSegment::normalized() const { return normalize_name(name); }

nlohmann::json PathSegment::to_dict() const {
  nlohmann::json out = {{"name", name}};
  if (claim_id) out["claim_id"] = *claim_id;
  if (amount_order) out["amount_order"] = *amount_order;
  return out;
}

std::string normalize_name(std::string_view name) {
  // ICU indexes with int32_t; folding can triple a string, so leave ample room.
  if (name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
    throw error::ValueError("Name is too long");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    UChar32 c;
    U8_NEXT(bytes, i, name.size(), c);
    if (c < 0) throw error::ValueError("Name is not valid UTF-8");
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw error::RuntimeError("ICU NFD normaliser unavailable");
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) throw error::RuntimeError("ICU normalisation failed");
  decomposed.foldCase(U_FOLD_CASE_DEFAULT);
  if (decomposed.isBogus()) throw error::RuntimeError("ICU case folding failed");
  std::string out;
  decomposed.toUTF8String(out);
  return out;
}

bool is_valid_stream_name(std::string_view name) {
  const auto url = URL::try_parse(name);
  return url && !url->has_channel() && url->has_stream() && url->stream->name == name;
}

bool is_valid_channel_name(std::string_view name) {
  const auto url = URL::try_parse(name);
  return url && url->has_channel() && url->channel->name == name;
}

}  // namespace vorn::schema
