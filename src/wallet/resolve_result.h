#pragma once
// Turns a wallet server's resolve or search answer (schema::Outputs) into the real outputs
// of the transactions it names, annotated with what the server knows of each claim.
//
// The ledger decodes the answer, fetches every transaction in its `txs` (verified against
// the headers), then calls inflate() and copies each output it returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "schema/result.h"
#include "wallet/transaction.h"

namespace vorn::wallet {

// One answer: a resolved output, an error the server reported, or nothing when the
// output's transaction was not among the fetched ones.
struct ResolveAnswer {
  struct Error {
    std::string name;  // "NOT_FOUND", "INVALID", "BLOCKED" or "UNKNOWN_CODE"
    std::string text;
    // For "BLOCKED": the censoring channel, turned the same way; null when not given.
    std::shared_ptr<const ResolveAnswer> censor;
  };

  std::shared_ptr<const Output> output;
  std::optional<Error> error;

  bool is_missing() const { return !output && !error; }
};

struct BlockedChannel {
  ResolveAnswer channel;
  std::uint32_t blocked = 0;
};

struct BlockedSummary {
  std::uint32_t total = 0;
  std::vector<BlockedChannel> channels;
};

struct InflatedOutputs {
  std::vector<ResolveAnswer> answers;  // one per entry of txos, in order
  BlockedSummary blocked;
};

// The outputs are copies of the transactions' outputs, one per referenced output, shared by
// every answer and reference that names it. A claim gains `meta` (short and canonical URLs
// prefixed "vorn://", heights, amounts, "reposted", "is_controlling", and
// "claims_in_channel" for channels), `channel` and `reposted_claim`.
//
// Throws schema::DecodeError when an output's index is past its transaction's outputs, when a
// channel or repost reference names a transaction that was not fetched, when references
// would make an output its own channel or repost, directly or through others, and when they
// chain more than 8 links deep.
InflatedOutputs inflate(const schema::Outputs& answer, std::span<const Transaction> transactions);

}  // namespace vorn::wallet
