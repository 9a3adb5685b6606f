#pragma once
// What wallet servers answer to resolve and claim searches (the Outputs message), as plain
// values: references to transaction outputs plus what the server knows of each claim.
// Decoding checks the shape only; turning references into real outputs needs the
// transactions (wallet/resolve_result.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::schema {

struct ResultOutput;

struct ResultClaimMeta {
  std::shared_ptr<const ResultOutput> channel;  // the signing channel's output
  std::shared_ptr<const ResultOutput> repost;   // the reposted claim's output
  std::string short_url;
  std::string canonical_url;  // empty when unknown
  bool is_controlling = false;
  std::uint32_t take_over_height = 0;
  std::uint32_t creation_height = 0;
  std::uint32_t activation_height = 0;
  std::uint32_t expiration_height = 0;
  std::uint32_t claims_in_channel = 0;
  std::uint32_t reposted = 0;
  std::uint64_t effective_amount = 0;  // dewies
  std::uint64_t support_amount = 0;    // dewies
};

struct ResultBlocked {
  std::uint32_t count = 0;
  std::shared_ptr<const ResultOutput> channel;  // the censoring channel's output
};

struct ResultError {
  enum Code : int { UNKNOWN_CODE = 0, NOT_FOUND = 1, INVALID = 2, BLOCKED = 3 };
  int code = UNKNOWN_CODE;  // as received: a newer server may send numbers we do not name
  std::string text;
  std::optional<ResultBlocked> blocked;
  // "NOT_FOUND", "INVALID", "BLOCKED"; "UNKNOWN_CODE" for 0 and for numbers we do not name.
  std::string code_name() const;
};

struct ResultOutput {
  std::string tx_hash;  // 32 bytes, internal order; may be empty on an error
  std::uint32_t nout = 0;
  std::uint32_t height = 0;
  std::optional<ResultClaimMeta> claim;  // at most one of claim and error
  std::optional<ResultError> error;

  // The hash reversed, as 64 lowercase hex digits.
  std::string tx_id() const;
};

// A transaction the answer needs, in display form, with the height to verify it at.
struct TxToFetch {
  std::string tx_id;
  std::uint32_t height = 0;
  bool operator==(const TxToFetch&) const = default;
};

class Outputs {
 public:
  std::vector<ResultOutput> txos;        // one per URL or search hit, in request order
  std::vector<ResultOutput> extra_txos;  // referenced outputs: channels, reposts, censors
  std::vector<TxToFetch> txs;            // each once, in order of first mention
  std::uint32_t offset = 0;
  std::uint32_t total = 0;
  std::vector<ResultBlocked> blocked;
  std::uint32_t blocked_total = 0;

  // Throws DecodeError for bytes that are no Outputs message, and for an output that is not
  // an error but whose tx_hash is not 32 bytes (it could never be fetched).
  static Outputs from_bytes(std::string_view bytes);
  // Standard base64, then from_bytes; empty text is an empty answer. Bad base64 is a
  // DecodeError too.
  static Outputs from_base64(std::string_view text);

  // The message's binary encoding, as a server writes it (trending scores are not kept).
  std::string to_bytes() const;
  std::string to_base64() const;

  // Recomputes txs from txos and extra_txos (after building an answer by hand).
  void collect_txs();
};

}  // namespace vorn::schema
