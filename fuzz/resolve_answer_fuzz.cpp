// Resolve and search answers as wallet servers send them: decode, encode back, and inflate
// against a few transactions. Outputs whose transaction hash starts with an even byte are made
// to name one of those transactions, so inflating reaches real outputs. Decoding and inflating
// may fail only with a DecodeError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "schema/claim.h"
#include "schema/result.h"
#include "schema/types/message.h"
#include "wallet/resolve_result.h"

namespace {

using namespace vorn;
using schema::ResultOutput;

// Builds two transactions, one per seed 1 and 2, each holding a stream claim, a channel claim
// named "@c" and a plain payment of 5, spending output 0 of a hash filled with the seed. The seed
// makes their hashes differ, so aimed outputs land on either one.
std::vector<wallet::Transaction> make_transactions() {
  std::vector<wallet::Transaction> txs;
  for (std::uint8_t seed = 1; seed <= 2; ++seed) {
    schema::Claim stream;
    stream.stream().set_title("t");
    schema::Claim channel;
    channel.channel().set_title("c");
    const std::vector<std::uint8_t> pubkey_hash(20, seed);
    std::vector<wallet::Output> outputs;
    outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(1000, "s", stream, pubkey_hash));
    outputs.push_back(wallet::Output::pay_claim_name_pubkey_hash(1000, "@c", channel, pubkey_hash));
    outputs.push_back(wallet::Output::pay_pubkey_hash(5, pubkey_hash));
    wallet::Hash32 previous{};
    previous.fill(seed);
    std::vector<wallet::Input> inputs;
    inputs.emplace_back(wallet::TXORef(wallet::TXRefImmutable::from_hash(previous), 0),
                        wallet::InputScript::redeem_pubkey_hash(wallet::Bytes(71, 1), wallet::Bytes(33, 2)));
    wallet::Transaction tx;
    tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
    txs.push_back(std::move(tx));
  }
  return txs;
}

// Returns a copy whose hash may point at one of the transactions, and does the same for the
// outputs nested in it. For example, a first byte of 0x04 gives 4 / 2 = 2, and 2 % 2 = 0, so
// txs[0]; 0x06 gives txs[1]; 0x05, being odd, is left alone.
ResultOutput aim(const ResultOutput& in, const std::vector<wallet::Transaction>& txs) {
  ResultOutput out = in;
  if (!out.error && !out.tx_hash.empty() && static_cast<std::uint8_t>(out.tx_hash[0]) % 2 == 0) {
    const auto& hash = txs[static_cast<std::uint8_t>(out.tx_hash[0]) / 2 % txs.size()].hash();
    out.tx_hash.assign(hash.begin(), hash.end());
  }
  if (out.claim) {
    // The nested outputs are held through pointers to const, so each aimed copy gets a new pointer
    // instead of being changed in place.
    if (out.claim->channel) out.claim->channel = std::make_shared<const ResultOutput>(aim(*out.claim->channel, txs));
    if (out.claim->repost) out.claim->repost = std::make_shared<const ResultOutput>(aim(*out.claim->repost, txs));
  }
  if (out.error && out.error->blocked && out.error->blocked->channel)
    out.error->blocked->channel = std::make_shared<const ResultOutput>(aim(*out.error->blocked->channel, txs));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the transactions are built once and shared by every input.
  static const std::vector<wallet::Transaction> txs = make_transactions();
  schema::Outputs answer;
  try {
    answer = schema::Outputs::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const schema::DecodeError&) {
    return 0;
  }
  // Only the transaction lists are compared after the round trip.
  if (schema::Outputs::from_bytes(answer.to_bytes()).txs != answer.txs) throw std::logic_error("encoding lost outputs");
  // Main and extra outputs are both aimed, and so are blocked channels below, so inflating can
  // resolve references in any of them.
  for (auto* list : {&answer.txos, &answer.extra_txos})
    for (auto& output : *list) output = aim(output, txs);
  for (auto& blocked : answer.blocked)
    if (blocked.channel) blocked.channel = std::make_shared<const ResultOutput>(aim(*blocked.channel, txs));
  try {
    const auto result = wallet::inflate(answer, txs);
    // inflate must give exactly one answer per main output; extra outputs add none.
    if (result.answers.size() != answer.txos.size()) throw std::logic_error("an answer per entry");
  } catch (const schema::DecodeError&) {
  }
  return 0;
}
