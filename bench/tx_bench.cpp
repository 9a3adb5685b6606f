// Transactions: parsing plus id (what synchronisation does for every transaction it
// receives) and signing. A signature hash serialises the whole transaction, so signing n
// inputs costs n times the transaction's size; hashed_bytes_per_second staying flat as n
// grows shows it costs no more than that.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "schema/claim.h"
#include "wallet/transaction.h"

namespace {

using namespace vorn::wallet;
using vorn::crypto::PrivateKey;

PrivateKey key(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 0x22;
  secret[31] = n;
  return PrivateKey::from_bytes(vorn::crypto::kMainNet, secret);
}

Bytes pubkey_hash(const PrivateKey& k) { return Bytes(k.identifier().begin(), k.identifier().end()); }

// A coin paid to the key by a made-up transaction of its own.
std::shared_ptr<const Output> coin(const PrivateKey& owner, std::uint32_t n) {
  Hash32 previous{};
  for (int i = 0; i < 4; ++i) previous[i] = static_cast<std::uint8_t>(n >> (8 * i));
  Transaction tx;
  std::vector<Input> inputs;
  inputs.emplace_back(TXORef(TXRefImmutable::from_hash(previous), n), InputScript());
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash(owner)));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  return std::make_shared<const Output>(tx.outputs()[0]);
}

// n inputs spending coins of ten keys, a payment and change; signed when asked.
Transaction spending(std::size_t n, const std::vector<PrivateKey>& keys, bool sign) {
  Transaction tx;
  std::vector<Input> inputs;
  for (std::size_t i = 0; i < n; ++i)
    inputs.push_back(Input::spend(*coin(keys[i % keys.size()], static_cast<std::uint32_t>(i))));
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash(key(200))));
  outputs.push_back(Output::pay_pubkey_hash(static_cast<std::int64_t>(n) * COIN / 2, pubkey_hash(key(201))));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  if (sign) tx.sign(keys);
  return tx;
}

std::vector<PrivateKey> ten_keys() {
  std::vector<PrivateKey> keys;
  for (std::uint8_t i = 1; i <= 10; ++i) keys.push_back(key(i));
  return keys;
}

// A signed one-input claim: a stream with a title, description, tags and a fee.
Bytes claim_tx_bytes() {
  vorn::schema::Claim claim;
  auto stream = claim.stream();
  stream.set_title("A reasonably titled stream");
  stream.set_description(std::string(300, 'd'));
  stream.set_author("someone");
  stream.fee().set_dewies(250000);
  stream.source().set_sd_hash(std::string(96, 'a'));
  Transaction tx;
  const auto keys = ten_keys();
  std::vector<Input> inputs{Input::spend(*coin(keys[0], 1))};
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "a-stream", claim, pubkey_hash(key(202))));
  outputs.push_back(Output::pay_pubkey_hash(3 * COIN, pubkey_hash(key(203))));
  tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  tx.sign(keys);
  return tx.raw();
}

void parse_and_id(benchmark::State& state, const Bytes& raw) {
  for (auto _ : state) {
    Transaction tx(raw);
    benchmark::DoNotOptimize(tx.id());
    // What synchronisation asks of every output.
    for (const Output& output : tx.outputs()) benchmark::DoNotOptimize(output.txo_type());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["tx_bytes"] = static_cast<double>(raw.size());
}

void BM_ParseClaimTx(benchmark::State& state) {
  static const Bytes raw = claim_tx_bytes();
  parse_and_id(state, raw);
}
BENCHMARK(BM_ParseClaimTx);

void BM_Parse100InputTx(benchmark::State& state) {
  static const Bytes raw = spending(100, ten_keys(), true).raw();
  parse_and_id(state, raw);
}
BENCHMARK(BM_Parse100InputTx);

void BM_Sign(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto keys = ten_keys();
  Transaction tx = spending(n, keys, false);
  for (auto _ : state) {
    tx.sign(keys);
    benchmark::DoNotOptimize(tx.raw());
  }
  const auto preimage_size = tx.signature_hash_preimage(0).size();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));  // inputs signed
  state.counters["tx_bytes"] = static_cast<double>(tx.size());
  state.counters["hashed_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n * preimage_size), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sign)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The signature hashes alone, without the curve arithmetic.
void BM_SignatureHashes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Transaction tx = spending(n, ten_keys(), false);
  for (auto _ : state)
    for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(tx.signature_hash(i));
  const auto preimage_size = tx.signature_hash_preimage(0).size();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["hashed_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n * preimage_size), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignatureHashes)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
