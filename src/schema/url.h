#pragma once
// Claim URLs: vorn://name, vorn://name:claimid, vorn://@channel$2/name and the like.
// Parsed by hand in one pass (time linear in the text); URL texts come from API callers
// and wallet servers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::schema {

// Claim ids are 40 lowercase hex digits; a URL may carry any prefix of one.
inline constexpr std::size_t kClaimIdLength = 40;

// One claim position of a URL: a name (a channel's keeps its "@") with at most one modifier.
struct PathSegment {
  std::string name;
  std::optional<std::string> claim_id;      // 1 to 40 lowercase hex digits
  std::optional<std::string> amount_order;  // decimal digits of a positive integer, no leading zero

  // The name as claims are compared: NFD, then case folded.
  std::string normalized() const;
  bool is_shortid() const { return claim_id && claim_id->size() < kClaimIdLength; }
  bool is_fullid() const { return claim_id && claim_id->size() == kClaimIdLength; }
  // {"name": ..., "claim_id": ... when set, "amount_order": ... when set}
  nlohmann::json to_dict() const;
  // name, name:claimid or name$order
  std::string to_string() const;

  bool operator==(const PathSegment&) const = default;
};

struct URL {
  std::optional<PathSegment> stream;
  std::optional<PathSegment> channel;

  // Throws error::ValueError("Invalid VORN URL") unless the whole text matches the grammar.
  static URL parse(std::string_view text);
  // The same, without the exception: for callers that only ask whether a text is a URL.
  static std::optional<URL> try_parse(std::string_view text);

  bool has_channel() const { return channel.has_value(); }
  bool has_stream() const { return stream.has_value(); }
  bool has_stream_in_channel() const { return has_channel() && has_stream(); }
  // (channel, stream) when both are set, else the one that is set.
  std::vector<PathSegment> parts() const;
  // "vorn://" and the parts joined by "/"; a claim id always prints after ":".
  std::string to_string() const;

  bool operator==(const URL&) const = default;
};

// Unicode NFD, then full case folding. Throws error::ValueError on text that is not UTF-8.
std::string normalize_name(std::string_view name);

// A stream or collection name: the text is exactly one stream name, with no channel,
// modifier or scheme.
bool is_valid_stream_name(std::string_view name);
// A channel name: the text is exactly one channel name ("@" included), nothing else.
bool is_valid_channel_name(std::string_view name);

}  // namespace vorn::schema
