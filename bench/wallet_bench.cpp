// The wallet database through its access layer over 100,000 unspent outputs of one account
// (1,000 transactions of 100 outputs, 100 addresses), each beside the same statements run
// directly on one SQLite connection in this program (the limit): the balance, listing the
// unspent outputs, and the coin search (without reserving, so every round searches alike).
//
// VORN_BENCH_DIR chooses where the database files go (default: the system's temp dir).

#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/io_context.hpp>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "db/sqlite.h"
#include "wallet/db/database.h"

namespace {

using vorn::bench::run;
namespace fs = std::filesystem;
using vorn::db::Connection;
using vorn::db::Params;
using vorn::db::Value;
using namespace vorn::wallet;

// The two counts multiply to the 100,000 unspent outputs that the listing benchmarks check each
// round's row count against.
constexpr int TXS = 1000;
constexpr int OUTPUTS_PER_TX = 100;
// Output n of the whole fill goes to address n % 100, so each of the 100 addresses receives 1,000
// outputs.
constexpr int ADDRESSES = 100;
const std::string ACCOUNT = "bench-account";

// n is split over the last two secret bytes, so up to 65,536 distinct keys can be made; the fill
// uses n from 0 to 99, leaving byte 30 at zero.
vorn::crypto::PrivateKey key(int n) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = 0x22;
  secret[30] = static_cast<std::uint8_t>(n >> 8);
  secret[31] = static_cast<std::uint8_t>(n);
  return vorn::crypto::PrivateKey::from_bytes(vorn::crypto::kMainNet, secret);
}

// Amounts spread over four bands, from 0.0001 to about 1 VRC.
std::int64_t amount_of(int i) { return 10000 + static_cast<std::int64_t>((i * 7919L) % 100000) * 1000; }

// Fills the tables with the rows the database's own save would write.
void fill(Connection& c) {
  // Kept by address number so that the output loop can pay output n to hashes[n % 100] and record
  // addresses[n % 100] for the same output.
  std::vector<Bytes> hashes;
  std::vector<std::string> addresses;
  std::vector<Params> account_rows, address_rows, tx_rows, txo_rows;
  for (int a = 0; a < ADDRESSES; ++a) {
    const auto k = key(a);
    const auto& id = k.identifier();
    hashes.emplace_back(id.begin(), id.end());
    addresses.push_back(k.address());
    const auto& pub = k.public_key().pubkey_bytes();
    // Columns in insert order: chain alternates 0 and 1 by a % 2, chain_code is a constant 32-byte
    // blob, n is the address number and depth is 1.
    account_rows.push_back({ACCOUNT, k.address(), a % 2, vorn::db::Blob{Bytes(pub.begin(), pub.end())},
                            vorn::db::Blob{Bytes(32, 1)}, a, 1});
    address_rows.push_back({k.address()});
  }
  // Counts outputs across all transactions (0 to 99,999); it only advances in the inner loop
  // below, so amount_of(n + o) here and n % ADDRESSES there describe the same output.
  int n = 0;
  for (int t = 0; t < TXS; ++t) {
    Transaction tx;
    Hash32 previous{};
    // t is stored in two bytes (t reaches 999), so each transaction spends a different made-up
    // outpoint and so gets its own txid.
    previous[0] = static_cast<std::uint8_t>(t);
    previous[1] = static_cast<std::uint8_t>(t >> 8);
    std::vector<Input> inputs;
    // The input script is filler bytes of signature and key length, not a real signature; it is
    // still part of the raw bytes and the id.
    inputs.emplace_back(TXORef(TXRefImmutable::from_hash(previous), 0),
                        InputScript::redeem_pubkey_hash(Bytes(71, 1), Bytes(33, 2)));
    std::vector<Output> outputs;
    // 7919 shares no factor with 100,000, so over the 100,000 outputs amount_of gives each amount
    // 10000 + k * 1000 exactly once; for example, output 1 gets 10000 + 7919 * 1000 = 7,929,000.
    for (int o = 0; o < OUTPUTS_PER_TX; ++o) outputs.push_back(Output::pay_pubkey_hash(amount_of(n + o), hashes[(n + o) % ADDRESSES]));
    tx.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
    // Later transactions get higher heights, so orderings by tx.height DESC list the last-made
    // transaction first.
    const int height = 1000 + t;
    // is_verified is false when t % 10 == 0, which makes 100 transactions (10,000 outputs)
    // unverified; the direct coin search takes those only after the verified outputs of the same
    // band. day advances once every 100 transactions.
    tx_rows.push_back({tx.id(), vorn::db::Blob{tx.raw()}, height, 1, t % 10 != 0, nullptr, 2459000 + t / 100});
    for (int o = 0; o < OUTPUTS_PER_TX; ++o, ++n) {
      const Output& out = tx.outputs()[static_cast<std::size_t>(o)];
      // is_reserved 0 and txo_type 0 match the values the direct statements bind. No txi rows are
      // written, so the spent join never matches and every output counts as unspent.
      txo_rows.push_back({tx.id(), out.id(), addresses[static_cast<std::size_t>(n % ADDRESSES)], o, out.amount(),
                          vorn::db::Blob{out.script().source()}, 0, 0, nullptr, nullptr, 0, nullptr, nullptr});
    }
  }
  c.execute_many(
      "INSERT INTO account_address (account, address, chain, pubkey, chain_code, n, depth) VALUES (?, ?, ?, ?, ?, ?, ?)",
      account_rows);
  c.execute_many("INSERT INTO pubkey_address (address) VALUES (?)", address_rows);
  c.execute_many("INSERT INTO tx (txid, raw, height, position, is_verified, purchased_claim_id, day) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 tx_rows);
  c.execute_many("INSERT INTO txo (txid, txoid, address, position, amount, script, is_reserved, txo_type, claim_id, "
                 "claim_name, has_source, channel_id, reposted_claim_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 txo_rows);
}

// Removes the filled file, and its folder when empty, when the program ends.
struct Cleanup {
  fs::path file;
  // The error_code overloads keep missing files from throwing. Removing the folder only succeeds
  // once it is empty, so a folder still holding other files stays.
  ~Cleanup() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix), ec);
    fs::remove(file.parent_path(), ec);
  }
};

// One filled file, made once and shared by every benchmark of the program.
const fs::path& filled_file() {
  // A function-local static, so the lambda runs once, on the first call, however many benchmarks
  // ask for the file.
  static const fs::path path = [] {
    const auto file = vorn::bench::bench_dir("vorn_wallet_bench") / "blockchain.db";
    // Also static, so its destructor deletes the files at program exit rather than when the lambda
    // returns.
    static const Cleanup cleanup{file};
    // Leftovers from an earlier run are removed before opening so the tables start empty; without
    // an error_code these calls throw on failure.
    fs::remove(file);
    fs::remove(fs::path(file.string() + "-wal"));
    boost::asio::io_context io;
    Database db(file, vorn::crypto::kMainNet);
    // The open comes before the fill because the fill runs on the database's own connection, and
    // the close follows so that each benchmark later opens the finished file itself.
    run(io, db.open());
    vorn::db::AIOSQLite::WriteFunction work = [](Connection& c) { fill(c); };
    run(io, db.db()->run(std::move(work)));
    run(io, db.close());
    return file;
  }();
  return path;
}

// Each benchmark opens its own Database on the shared file before its timed loop and closes it
// when the function returns.
struct Opened {
  // io is declared before db, so it is built first and destroyed last; the destructor closes db
  // while both still exist.
  Opened() : db(filled_file(), vorn::crypto::kMainNet) { run(io, db.open()); }
  ~Opened() { run(io, db.close()); }
  boost::asio::io_context io;
  Database db;
};

// A bare connection with no access layer, used as the limit the access-layer benchmarks are
// measured against.
struct Direct {
  Direct() : c(Connection::open(filled_file())) { c->execute("pragma journal_mode = wal"); }
  std::unique_ptr<Connection> c;
};

const std::string MINE = "SELECT address FROM account_address WHERE account IN (:$account0)";
// Begins with a space so it can follow any select list. The LEFT JOIN with spent.txoid IS NULL
// keeps only outputs that no input spends, and the IN subquery restricts them to the account's
// addresses.
const std::string UNSPENT_MINE =
    " FROM txo JOIN tx USING (txid) LEFT JOIN txi AS spent ON (spent.txoid = txo.txoid) WHERE txo.address IN (" + MINE +
    ") AND spent.txoid IS NULL AND txo.is_reserved = :txo_is_reserved0";

void BM_Balance(benchmark::State& state) {
  Opened o;
  for (auto _ : state) benchmark::DoNotOptimize(run(o.io, o.db.get_balance({ACCOUNT}, {}, true)));
}
// UseRealTime measures wall-clock time, so time spent waiting on the database counts, not only
// this thread's CPU time.
BENCHMARK(BM_Balance)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BalanceDirect(benchmark::State& state) {
  Direct d;
  // COALESCE makes an empty result sum to 0 instead of NULL.
  const std::string sql = "SELECT COALESCE(SUM(txo.amount), 0)" + UNSPENT_MINE;
  for (auto _ : state)
    benchmark::DoNotOptimize(d.c->fetch_one_named(sql, {{"$account0", ACCOUNT}, {"txo_is_reserved0", false}}));
}
BENCHMARK(BM_BalanceDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every unspent output's id and amount, newest first.
void BM_ListUtxos(benchmark::State& state) {
  Opened o;
  TxoFilter filter;
  filter.accounts = {ACCOUNT};
  filter.is_spent = false;
  filter.read_only = true;
  // The same order as the direct version's ORDER BY, so both sides sort the full 100,000 rows
  // alike.
  const vorn::db::Constraints order{
      {"order_by", vorn::db::Sql{"tx.height DESC, tx.position DESC, txo.position"}}};
  for (auto _ : state) {
    auto rows = run(o.io, o.db.select_txos(vorn::db::Sql{"txo.txoid, txo.amount"}, filter, order));
    // Every filled output is unspent and unreserved, so any other count marks the run as failed
    // instead of timing a wrong query.
    if (rows.size() != TXS * OUTPUTS_PER_TX) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * TXS * OUTPUTS_PER_TX);
}
BENCHMARK(BM_ListUtxos)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListUtxosDirect(benchmark::State& state) {
  Direct d;
  const std::string sql = "SELECT txo.txoid, txo.amount" + UNSPENT_MINE + " ORDER BY tx.height DESC, tx.position DESC, txo.position";
  for (auto _ : state) {
    auto rows = d.c->fetch_all_named(sql, {{"$account0", ACCOUNT}, {"txo_is_reserved0", false}});
    if (rows.size() != TXS * OUTPUTS_PER_TX) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * TXS * OUTPUTS_PER_TX);
}
BENCHMARK(BM_ListUtxosDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page of 20 unspent outputs as Output objects (each parsed from its transaction).
void BM_GetUtxosPage(benchmark::State& state) {
  Opened o;
  TxoFilter filter;
  filter.accounts = {ACCOUNT};
  filter.read_only = true;
  // An offset of 5,000 places the page deep in the order rather than at its cheap start.
  for (auto _ : state) benchmark::DoNotOptimize(run(o.io, o.db.get_utxos(filter, {{"limit", 20}, {"offset", 5000}})));
}
BENCHMARK(BM_GetUtxosPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetUtxosPageDirect(benchmark::State& state) {
  Direct d;
  // The CASE sorts heights 0 and -1 first; every filled height lies between 1000 and 1999, so here
  // it ranks all rows equally.
  const std::string sql =
      "SELECT tx.txid, txo.txo_type, txo.position AS txo_position" + UNSPENT_MINE +
      " ORDER BY CASE WHEN tx.height IN (0, -1) THEN 0 ELSE 1 END, tx.height DESC, tx.position DESC, txo.position "
      "LIMIT :limit OFFSET :offset";
  for (auto _ : state) {
    std::vector<std::shared_ptr<Output>> page;
    // A per-round cache, so each transaction is fetched and parsed once. With 100 outputs per
    // transaction, offset 5,000 is exactly 50 transactions, so all 20 rows come from one
    // transaction and it is parsed only once.
    std::map<std::string, std::shared_ptr<Transaction>> txs;
    const auto rows =
        d.c->fetch_all_named(sql, {{"$account0", ACCOUNT}, {"txo_is_reserved0", false}, {"limit", 20}, {"offset", 5000}});
    for (const auto& row : rows) {
      // operator[] inserts a null pointer the first time a txid is seen, which the check below
      // then fills.
      auto& tx = txs[row[0].as_text()];
      if (!tx) {
        const auto raw = d.c->fetch_one("SELECT raw FROM tx WHERE txid = ?", {row[0].as_text()});
        tx = std::make_shared<Transaction>((*raw)[0].as_blob().bytes);
      }
      // row[2] is txo_position, the output's index within its parsed transaction.
      page.push_back(std::make_shared<Output>(tx->outputs()[static_cast<std::size_t>(row[2].as_int())]));
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_GetUtxosPageDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Coin search for amounts that the first, a middle and the last band cover.
void BM_CoinSearch(benchmark::State& state) {
  Opened o;
  const std::int64_t target = state.range(0);
  for (auto _ : state) {
    auto found = run(o.io, o.db.get_spendable_utxos(target, {ACCOUNT}, 1, 50, false));
    if (found.empty()) state.SkipWithError("nothing found");
  }
}
// The three targets use the same amounts as the direct version below, so the two results are
// comparable.
BENCHMARK(BM_CoinSearch)->Arg(100000)->Arg(100 * COIN)->Arg(20000 * COIN)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same band statements, walk and parsing, in one transaction.
void BM_CoinSearchDirect(benchmark::State& state) {
  Direct d;
  const std::int64_t target = state.range(0);
  // 7,400. Outputs at or below it are skipped, and every output taken adds its amount minus this
  // fee.
  const std::int64_t spend_fee = 148 * 50;
  // Unspent type-0 outputs with amounts in the band [floor, top), smallest first and then newest.
  const std::string band =
      "SELECT txo.txoid, txo.txid, txo.position, txo.amount, tx.is_verified" + UNSPENT_MINE +
      " AND txo.txo_type = :txo_txo_type0 AND txo.amount >= :txo_amount__gte0 AND txo.amount < :txo_amount__lt0"
      " ORDER BY txo.amount, tx.height DESC";
  for (auto _ : state) {
    // One database transaction covers every band query and raw fetch of a round; it is committed
    // after parsing.
    vorn::db::Transaction transaction(*d.c);
    // With a 100,000 target, band [1, 100) holds nothing, since amounts start at 10,000. That is
    // one miss, the multiplier squares to 10,000, and the next band is [100, 1,000,000), which
    // holds the 990 amounts from 10,000 up.
    std::int64_t floor = 1, multiplier = 100, collected = 0;
    int misses = 0;
    std::vector<std::tuple<std::string, std::string, std::size_t>> taken;
    // Stops once the target is reached or after five bands in a row add nothing.
    while (collected < target && misses < 5) {
      std::int64_t top = 0;
      // The builtin returns true on overflow, so an unrepresentable band top ends the search
      // instead of wrapping.
      if (__builtin_mul_overflow(floor, multiplier, &top)) break;
      const auto rows = d.c->fetch_all_named(band, {{"$account0", ACCOUNT},
                                                    {"txo_is_reserved0", false},
                                                    {"txo_txo_type0", 0},
                                                    {"txo_amount__gte0", floor},
                                                    {"txo_amount__lt0", top}});
      std::vector<std::size_t> unverified;
      bool took = false;
      // The first pass takes verified rows in band order and sets unverified ones aside.
      for (std::size_t i = 0; i < rows.size() && collected < target; ++i) {
        const auto amount = rows[i][3].as_int();
        if (amount <= spend_fee) continue;
        if (rows[i][4].as_int() == 0) {
          unverified.push_back(i);
          continue;
        }
        collected += amount - spend_fee;
        taken.emplace_back(rows[i][0].as_text(), rows[i][1].as_text(), rows[i][2].as_int());
        took = true;
      }
      // Unverified rows are spent only when the band's verified rows fell short.
      for (std::size_t i : unverified) {
        if (collected >= target) break;
        collected += rows[i][3].as_int() - spend_fee;
        taken.emplace_back(rows[i][0].as_text(), rows[i][1].as_text(), rows[i][2].as_int());
        took = true;
      }
      // The next band starts where this one ended, so no amount is queried twice.
      floor = top;
      if (took) {
        misses = 0;
        multiplier = 100;
      } else {
        ++misses;
        // After an empty band the width grows by squaring the multiplier: 100, then 10,000, then
        // 100,000,000; overflow ends the search.
        if (__builtin_mul_overflow(multiplier, multiplier, &multiplier)) break;
      }
    }
    std::vector<OutputEffectiveAmountEstimator> estimators;
    std::map<std::string, std::shared_ptr<Transaction>> txs;
    // Each transaction's raw bytes are fetched and parsed once, cached by txid.
    for (const auto& [txoid, txid, position] : taken) {
      auto& tx = txs[txid];
      if (!tx) {
        auto raw = d.c->fetch_one("SELECT raw FROM tx WHERE txid = ?", {txid});
        tx = std::make_shared<Transaction>((*raw)[0].as_blob().bytes);
      }
      estimators.emplace_back(FeeRates{}, std::make_shared<const Output>(tx->outputs()[position]));
    }
    transaction.commit();
    if (estimators.empty()) state.SkipWithError("nothing found");
    benchmark::DoNotOptimize(estimators);
  }
}
BENCHMARK(BM_CoinSearchDirect)->Arg(100000)->Arg(100 * COIN)->Arg(20000 * COIN)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
