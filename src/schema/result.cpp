/*
 * Converts resolve answers between the pb::Outputs protobuf and the ResultOutput, ResultBlocked
 * and Outputs structures, in both directions. Each output carries either an error, possibly with a
 * blocked count and channel, or optional claim data whose channel and repost are themselves
 * outputs, decoded recursively into shared pointers. from_bytes decodes every list and then
 * derives txs with collect_txs; to_bytes writes everything but txs.
 */
#include "schema/result.h"

#include <algorithm>
#include <set>
#include <utility>

#include "error/errors.h"
#include "schema/types/message.h"
#include "schema/types/v2/result.pb.h"
#include "utils/base64.h"
#include "utils/hex.h"

namespace vorn::schema {

namespace {

// The length each non-error output's tx_hash must have.
constexpr std::size_t kTxHashSize = 32;

// Declared ahead because decoding a blocked entry decodes its channel output, and decoding an
// output decodes blocked entries.
ResultOutput from_message(const pb::Output& message);

// Each referenced channel or repost becomes its own immutable heap object.
std::shared_ptr<const ResultOutput> reference(const pb::Output& message) {
  return std::make_shared<const ResultOutput>(from_message(message));
}

ResultBlocked from_message(const pb::Blocked& message) {
  ResultBlocked blocked;
  blocked.count = message.count();
  if (message.has_channel()) blocked.channel = reference(message.channel());
  return blocked;
}

// Protobuf's own recursion limit bounds how deep references nest.
ResultOutput from_message(const pb::Output& message) {
  ResultOutput out;
  out.tx_hash = message.tx_hash();
  out.nout = message.nout();
  out.height = message.height();
  // Error outputs return here, before the tx_hash check and without claim data, so their tx_hash
  // may have any length.
  if (message.has_error()) {
    const auto& error = message.error();
    ResultError& e = out.error.emplace();
    e.code = static_cast<int>(error.code());
    e.text = error.text();
    if (error.has_blocked()) e.blocked = from_message(error.blocked());
    return out;
  }
  // The DecodeError leaves Outputs::from_bytes, failing the whole answer, not just this output.
  if (out.tx_hash.size() != kTxHashSize) throw DecodeError("Resolve answer names an output with a malformed tx_hash");
  if (message.has_claim()) {
    const auto& claim = message.claim();
    ResultClaimMeta& meta = out.claim.emplace();
    if (claim.has_channel()) meta.channel = reference(claim.channel());
    if (claim.has_repost()) meta.repost = reference(claim.repost());
    meta.short_url = claim.short_url();
    meta.canonical_url = claim.canonical_url();
    meta.is_controlling = claim.is_controlling();
    meta.take_over_height = claim.take_over_height();
    meta.creation_height = claim.creation_height();
    meta.activation_height = claim.activation_height();
    meta.expiration_height = claim.expiration_height();
    meta.claims_in_channel = claim.claims_in_channel();
    meta.reposted = claim.reposted();
    meta.effective_amount = claim.effective_amount();
    meta.support_amount = claim.support_amount();
  }
  return out;
}

// Declared ahead for the same mutual recursion as the decoder.
void to_message(const ResultOutput& output, pb::Output& message);

void to_message(const ResultBlocked& blocked, pb::Blocked& message) {
  message.set_count(blocked.count);
  if (blocked.channel) to_message(*blocked.channel, *message.mutable_channel());
}

void to_message(const ResultOutput& output, pb::Output& message) {
  message.set_tx_hash(output.tx_hash);
  message.set_nout(output.nout);
  message.set_height(output.height);
  // An error wins over claim data, as in the decoder, which ignores a claim on an error output.
  if (output.error) {
    auto& error = *message.mutable_error();
    // The stored int is cast back to the enum, so the number read from a message is written back
    // as it was.
    error.set_code(static_cast<pb::Error::Code>(output.error->code));
    error.set_text(output.error->text);
    if (output.error->blocked) to_message(*output.error->blocked, *error.mutable_blocked());
  } else if (output.claim) {
    const ResultClaimMeta& meta = *output.claim;
    auto& claim = *message.mutable_claim();
    if (meta.channel) to_message(*meta.channel, *claim.mutable_channel());
    if (meta.repost) to_message(*meta.repost, *claim.mutable_repost());
    claim.set_short_url(meta.short_url);
    claim.set_canonical_url(meta.canonical_url);
    claim.set_is_controlling(meta.is_controlling);
    claim.set_take_over_height(meta.take_over_height);
    claim.set_creation_height(meta.creation_height);
    claim.set_activation_height(meta.activation_height);
    claim.set_expiration_height(meta.expiration_height);
    claim.set_claims_in_channel(meta.claims_in_channel);
    claim.set_reposted(meta.reposted);
    claim.set_effective_amount(meta.effective_amount);
    claim.set_support_amount(meta.support_amount);
  }
}

}  // namespace

std::string ResultError::code_name() const {
  try {
    // A number outside the known codes makes enum_name throw, and is then shown as "UNKNOWN_CODE".
    return enum_name(SchemaEnum::error_code, code);
  } catch (const error::ValueError&) {
    return "UNKNOWN_CODE";
  }
}

std::string ResultOutput::tx_id() const {
  // Reversing before hex encoding means a hash starting with bytes ab cd gives an id ending in
  // "cdab".
  std::string reversed(tx_hash.rbegin(), tx_hash.rend());
  return utils::hex_encode(reversed);
}

void Outputs::collect_txs() {
  txs.clear();
  // Keyed by (tx_hash, height): one transaction at two heights gives two entries, and repeats at
  // one height give one.
  std::set<std::pair<std::string, std::uint32_t>> seen;
  // txos are scanned before extra_txos, so txs keeps first-seen order with main results first;
  // error outputs are skipped.
  for (const auto* list : {&txos, &extra_txos}) {
    for (const ResultOutput& output : *list) {
      if (output.error) continue;
      if (seen.emplace(output.tx_hash, output.height).second) txs.push_back({output.tx_id(), output.height});
    }
  }
}

Outputs Outputs::from_bytes(std::string_view bytes) {
  pb::Outputs message;
  parse_message(message, bytes);
  Outputs out;
  out.txos.reserve(static_cast<std::size_t>(message.txos_size()));
  for (const auto& txo : message.txos()) out.txos.push_back(from_message(txo));
  out.extra_txos.reserve(static_cast<std::size_t>(message.extra_txos_size()));
  for (const auto& txo : message.extra_txos()) out.extra_txos.push_back(from_message(txo));
  out.total = message.total();
  out.offset = message.offset();
  for (const auto& blocked : message.blocked()) out.blocked.push_back(from_message(blocked));
  out.blocked_total = message.blocked_total();
  // txs is derived here, never read from the message.
  out.collect_txs();
  return out;
}

Outputs Outputs::from_base64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = utils::base64_decode(text);
  } catch (const error::ValueError&) {
    // Only base64 failures are renamed; DecodeError from from_bytes passes unchanged.
    throw DecodeError("Resolve answer is not base64");
  }
  return from_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// txs is not written; from_bytes rebuilds it from the outputs.
std::string Outputs::to_bytes() const {
  pb::Outputs message;
  for (const auto& txo : txos) to_message(txo, *message.add_txos());
  for (const auto& txo : extra_txos) to_message(txo, *message.add_extra_txos());
  message.set_total(total);
  message.set_offset(offset);
  for (const auto& blocked : this->blocked) to_message(blocked, *message.add_blocked());
  message.set_blocked_total(blocked_total);
  return serialize_message(message);
}

std::string Outputs::to_base64() const { return utils::base64_encode(to_bytes()); }

}  // namespace vorn::schema
