// Filling an account's address gap of 1,000 on a real wallet database (derive, store, announce)
// beside raw BIP-32 public derivation of the same 1,000 keys with their addresses.
#include <benchmark/benchmark.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "bench_support.h"
#include "crypto/keys.h"
#include "utils/random.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/db/database.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
// The number of addresses each account's receiving generator is asked to keep ahead. A fresh
// account's ensure_address_gap is expected to add exactly this many, and the item counts multiply
// by it.
constexpr int kGap = 1000;

// The ledger as far as filling a gap needs it: the database, announcements that go nowhere.
class BenchLedger : public AccountLedger {
 public:
  // The database starts closed. The benchmarks open it through db().open() before any account uses
  // it, and close it before the folder is removed.
  explicit BenchLedger(std::filesystem::path file) : db_(std::move(file), crypto::kMainNet) {}
  const crypto::Network& network() const override { return crypto::kMainNet; }
  FeeRates fee_rates() const override { return {}; }
  int estimated_julian_day(int) const override { return 0; }
  // Spending, private keys and broadcasts get empty answers, because none of the benchmarks spend.
  utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t, std::vector<AccountBase*>) override {
    co_return std::vector<OutputEffectiveAmountEstimator>{};
  }
  utils::Awaitable<void> release_tx(const Transaction&) override { co_return; }
  utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet&,
                                                                                  std::string) override {
    co_return std::nullopt;
  }
  Database& db() override { return db_; }
  int local_height() const override { return 0; }
  // Announcing does nothing, so the timed gap fill covers deriving and storing addresses but no
  // network work.
  utils::Awaitable<void> announce_addresses(AddressManager&, std::vector<std::string>) override { co_return; }
  void add_account(Account&) override {}
  utils::Awaitable<void> broadcast(const Transaction&) override { co_return; }

 private:
  Database db_;
};

// Builds a root from 32 random bytes per call, so each iteration works on a different account
// rather than one whose keys may already be stored.
crypto::PrivateKey random_root() {
  const auto seed = utils::random_bytes(32);
  return crypto::PrivateKey::from_seed(crypto::kMainNet, seed);
}

void BM_FillAddressGap(benchmark::State& state) {
  asio::io_context io;
  const auto dir = bench::bench_dir("vorn_account_bench");
  // bench_dir may reuse the folder named by VORN_BENCH_DIR, so a database left over from an
  // earlier run is deleted first.
  std::filesystem::remove(dir / "blockchain.db");
  BenchLedger ledger(dir / "blockchain.db");
  bench::run(io, ledger.db().open());
  Wallet wallet;
  for (auto _ : state) {
    // Building the root and loading the account from its dict stay outside the timing. Only
    // ensure_address_gap is measured.
    state.PauseTiming();
    json entry = {{"private_key", random_root().extended_key_string()},
                  {"address_generator", {{"receiving", {{"gap", kGap}}}}}};
    Account& account = Account::from_dict(ledger, wallet, entry);
    state.ResumeTiming();
    const auto added = bench::run(io, account.receiving().ensure_address_gap());
    // Any count other than kGap marks the whole run as failed instead of reporting a misleading
    // rate.
    if (added.size() != kGap) state.SkipWithError("the gap was not filled");
  }
  // With 1,000 addresses per iteration, items per second reads as addresses filled per second.
  state.SetItemsProcessed(state.iterations() * kGap);
  // The database is closed before remove_all deletes its file.
  bench::run(io, ledger.db().close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FillAddressGap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The database's share: storing derived keys (1,000, and 10 for the cost of one commit).
void BM_StoreKeysOnly(benchmark::State& state) {
  asio::io_context io;
  const auto dir = bench::bench_dir("vorn_account_bench_store");
  std::filesystem::remove(dir / "blockchain.db");
  Database db(dir / "blockchain.db", crypto::kMainNet);
  bench::run(io, db.open());
  for (auto _ : state) {
    state.PauseTiming();
    // Public child 0 of a fresh root, the same chain BM_RawPublicDerivation walks, so the two can
    // be compared.
    const crypto::PublicKey chain = random_root().public_key().child(0);
    std::vector<AddressKey> keys;
    // The AddressKey rows (address, public key bytes, chain code, index, depth) are derived while
    // timing is paused, so only add_keys is measured.
    for (int i = 0; i < state.range(0); ++i) {
      const auto key = chain.child(i);
      keys.push_back({key.address(), Bytes(key.pubkey_bytes().begin(), key.pubkey_bytes().end()),
                      Bytes(key.chain_code().begin(), key.chain_code().end()), i, key.depth()});
    }
    const std::string account = chain.address();
    state.ResumeTiming();
    bench::run(io, db.add_keys(account, 0, std::move(keys)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  bench::run(io, db.close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreKeysOnly)->Arg(kGap)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// No database and no account: only public child derivation and address encoding, for the same
// 1,000 keys.
void BM_RawPublicDerivation(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const crypto::PublicKey chain = random_root().public_key().child(0);
    state.ResumeTiming();
    // DoNotOptimize keeps the compiler from dropping the unused address and the derivation behind
    // it.
    for (int i = 0; i < kGap; ++i) benchmark::DoNotOptimize(chain.child(i).address());
  }
  state.SetItemsProcessed(state.iterations() * kGap);
}
BENCHMARK(BM_RawPublicDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorn::wallet
