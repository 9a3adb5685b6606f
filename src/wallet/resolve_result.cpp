/*
 * Rebuilds a resolve answer from fetched transactions. Inflater indexes the transactions by hash,
 * copies each named output once into a shared Output keyed by transaction hash and position, and
 * fills in the error, metadata, channel and repost links. inflate() feeds it the extra outputs
 * first, then the main list, then the blocked channels, so every answer naming the same output
 * gets the same annotated object. A malformed hash, an out-of-range position, a reference to an
 * unfetched transaction, or a cyclic or over-long link chain raises DecodeError.
 */
#include "wallet/resolve_result.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "schema/claim.h"
#include "schema/types/message.h"

namespace vorn::wallet {

namespace {

using schema::DecodeError;
using schema::ResultOutput;

class Inflater {
 public:
  explicit Inflater(std::span<const Transaction> transactions) {
    // emplace keeps the first transaction given for a hash and ignores later duplicates. Only
    // pointers are stored, so the transactions must outlive the Inflater.
    for (const Transaction& tx : transactions) transactions_.emplace(tx.hash(), &tx);
  }

  ResolveAnswer answer(const ResultOutput& message) {
    ResolveAnswer out;
    // An error answer carries no output, even when the message also names one.
    if (message.error) {
      auto& error = out.error.emplace();
      error.name = message.error->code_name();
      error.text = message.error->text;
      // A blocked answer may name the censoring channel, which is turned the same way,
      // recursively; its output is shared with any other answer naming it.
      if (message.error->code == schema::ResultError::BLOCKED && message.error->blocked &&
          message.error->blocked->channel)
        error.censor = std::make_shared<const ResolveAnswer>(answer(*message.error->blocked->channel));
      return out;
    }
    std::shared_ptr<Output> txo = find(message);
    // The transaction was not fetched, so the answer stays empty and counts as missing.
    if (!txo) return out;
    if (message.claim) annotate(*txo, *message.claim);
    out.output = std::move(txo);
    return out;
  }

 private:
  using Key = std::pair<Hash32, std::uint32_t>;

  // The one shared copy of the named output; null when its transaction was not fetched.
  std::shared_ptr<Output> find(const ResultOutput& message) {
    Hash32 hash;
    // tx_hash must be exactly hash.size() bytes before it is copied in.
    if (message.tx_hash.size() != hash.size()) throw DecodeError("Resolve answer names an output with a malformed tx_hash");
    std::memcpy(hash.data(), message.tx_hash.data(), hash.size());
    const auto tx = transactions_.find(hash);
    if (tx == transactions_.end()) return nullptr;
    const auto outputs = tx->second->outputs();
    if (message.nout >= outputs.size())
      throw DecodeError("Resolve answer names output " + std::to_string(message.nout) + " of transaction " +
                        message.tx_id() + ", which has " + std::to_string(outputs.size()));
    // operator[] creates an empty slot on first sight. The output is copied only once, so later
    // finds for the same transaction and position return the same object, and annotations made
    // through one answer show in all of them.
    auto& slot = outputs_[Key{hash, message.nout}];
    if (!slot) slot = std::make_shared<Output>(outputs[message.nout]);
    return slot;
  }

  std::shared_ptr<const Output> referenced(const Output& from, const std::shared_ptr<const ResultOutput>& reference,
                                           const char* what) {
    if (!reference) return nullptr;
    // A reference that carries an error is treated like an unfetched one and refused.
    auto txo = reference->error ? nullptr : find(*reference);
    if (!txo)
      throw DecodeError(std::string("Resolve answer references a ") + what + " whose transaction was not fetched");
    // Refuses the link if following the target's existing links leads back to from or goes too
    // deep; depth 1 is the link being added.
    check_links(*txo, &from, 1);
    return txo;
  }

  // Real answers link a repost to its claim and a claim to its channel: a few steps at most.
  // Refusing longer chains bounds the walk below, and a link back to `from` would be a cycle.
  static constexpr int kMaxLinkDepth = 8;

  // Depth-first walk over channel and repost links. A cycle that avoids from is still cut off by
  // the depth limit, so the recursion always ends. E.g. linking from to a repost whose claim has a
  // channel checks depths 1, 2 and 3.
  static void check_links(const Output& at, const Output* from, int depth) {
    if (&at == from) throw DecodeError("Resolve answer makes a claim its own channel or repost");
    if (depth > kMaxLinkDepth) throw DecodeError("Resolve answer links claims too deeply");
    if (at.channel) check_links(*at.channel, from, depth + 1);
    if (at.reposted_claim) check_links(*at.reposted_claim, from, depth + 1);
  }

  void annotate(Output& txo, const schema::ResultClaimMeta& claim) {
    auto meta = std::make_shared<nlohmann::json>(nlohmann::json::object());
    auto& m = *meta;
    m["short_url"] = "vorn://" + claim.short_url;
    // The server sends URLs without the scheme, which is added here; an empty canonical URL falls
    // back to the short one.
    m["canonical_url"] = "vorn://" + (claim.canonical_url.empty() ? claim.short_url : claim.canonical_url);
    m["reposted"] = claim.reposted;
    m["is_controlling"] = claim.is_controlling;
    m["take_over_height"] = claim.take_over_height;
    m["creation_height"] = claim.creation_height;
    m["activation_height"] = claim.activation_height;
    m["expiration_height"] = claim.expiration_height;
    m["effective_amount"] = claim.effective_amount;
    m["support_amount"] = claim.support_amount;
    // claims_in_channel is kept only when the output decodes as a channel.
    if (const schema::Claim* decoded = txo.can_decode_claim(); decoded && decoded->is_channel())
      m["claims_in_channel"] = claim.claims_in_channel;
    txo.meta = std::move(meta);
    // Both links are checked before either is set, so a refused answer changes neither.
    auto channel = referenced(txo, claim.channel, "channel");
    auto repost = referenced(txo, claim.repost, "reposted claim");
    if (channel) txo.channel = std::move(channel);
    if (repost) txo.reposted_claim = std::move(repost);
  }

  // Borrowed transactions by hash, and the shared output copies keyed by transaction hash and
  // position.
  std::map<Hash32, const Transaction*> transactions_;
  std::map<Key, std::shared_ptr<Output>> outputs_;
};

}  // namespace

InflatedOutputs inflate(const schema::Outputs& answer, std::span<const Transaction> transactions) {
  // One Inflater serves the whole answer, so outputs are shared across extras, answers and blocked
  // channels.
  Inflater inflater(transactions);
  // Referenced outputs first: they are annotated in place, so answers naming them see it.
  for (const auto& extra : answer.extra_txos) inflater.answer(extra);
  InflatedOutputs out;
  out.answers.reserve(answer.txos.size());
  for (const auto& txo : answer.txos) out.answers.push_back(inflater.answer(txo));
  // The total is taken from the server, not counted from the channels.
  out.blocked.total = answer.blocked_total;
  for (const auto& blocked : answer.blocked) {
    BlockedChannel channel;
    if (blocked.channel) channel.channel = inflater.answer(*blocked.channel);
    channel.blocked = blocked.count;
    out.blocked.channels.push_back(std::move(channel));
  }
  return out;
}

}  // namespace vorn::wallet
