// The get flow end to end in one process: node A publishes streams and its wallet puts their
// claims on the simulated wallet server's chain; node B, finding A only through the DHT,
// resolves the claims with its real wallet, pays for priced ones and saves the files.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "crypto/python_oracle.h"
#include "dht/peer.h"
#include "peer_support.h"
#include "schema/claim.h"
#include "stream/file_manager.h"
#include "stream/manager_get_flow_wallet.h"
#include "stream/stream_manager.h"
#include "utils/hex.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"
#include "wallet/manager/wallet_manager.h"
#include "wallet/tx_builder.h"
#include "wallet_rpc/wallet_server_sim.h"

namespace vorn::stream {
namespace {

using namespace test_support;
using wallet::COIN;
using wallet::rpc::testing::WalletServerSim;

// Real ledgers on the simulator's chain: its genesis, its port, short reconnection delays.
class SimLedgerFactory final : public wallet::LedgerFactory {
 public:
  SimLedgerFactory(asio::any_io_executor executor, std::uint16_t port, std::string genesis)
      : executor_(std::move(executor)), port_(port), genesis_(std::move(genesis)) {}
  std::unique_ptr<wallet::ManagedLedger> create(std::string_view ledger_id, wallet::LedgerConfig config) override {
    config.network = wallet::rpc::testing::loopback_options(port_);
    config.regtest_genesis_hash = genesis_;
    return std::make_unique<wallet::ledger::Ledger>(executor_, ledger_id, std::move(config));
  }

 private:
  asio::any_io_executor executor_;
  std::uint16_t port_;
  std::string genesis_;
};

// Fees are in VRC only here.
class VrcFees final : public wallet::FeeConverter {
 public:
  std::int64_t to_dewies(const std::string& currency, const schema::Decimal& amount) override {
    if (currency != "VRC") throw std::runtime_error("no rate for " + currency);
    return amount.scaled(8, schema::Decimal::Rounding::toward_zero);
  }
};

// One wallet manager with its own folder.
struct WalletSide {
  test::TempDir dir{"vorn_getflow_wallet"};
  conf::Config config{json{{"wallet_dir", dir.path().string()}, {"data_dir", dir.path().string()}, {"config", ""}}};
  std::unique_ptr<wallet::WalletManager> manager;

  wallet::ledger::Ledger& ledger() const { return dynamic_cast<wallet::ledger::Ledger&>(manager->ledger()); }
  wallet::Account& account() const { return *manager->default_account(); }
};

std::string node_id_of(int n) { return std::string(47, static_cast<char>(n * 41)) + static_cast<char>(n); }

class GetFlowSimTest : public ::testing::Test {
 protected:
  GetFlowSimTest() {
    std::signal(SIGPIPE, SIG_IGN);
    dht::ALLOW_LOCALHOST = true;
    factory.emplace(io.get_executor(), sim.port(), sim.call("sim.block", json::array({0}))["hash"].get<std::string>());

    // A: serves its blobs, is the DHT's seed, holds the claims.
    start_node(a, 1, std::nullopt);
    a.serve(io, a.port);
    a_streams = std::make_unique<StreamManager>(context_of(a));
    run(a_streams->start());
    start_wallet(a_wallet);
    const std::string a_address = run(a_wallet.account().receiving().get_or_create_usable_address());
    for (int i = 0; i < 4; ++i) sim.call("sim.fund", json::array({a_address, 5 * COIN}));
    wait_for_balance(a_wallet, 20 * COIN);
    holder = a_address;

    // B: no server, no fixed peers; finds A through the DHT.
    start_node(b, 2, std::make_pair(a.address, a.port));
    fs::create_directories(downloads);
    b.config.set("download_dir", json(downloads.string()));
    b.config.set("download_timeout", json(20.0));
    b.config.set("save_files", json(true));
    start_wallet(b_wallet);
    b_get_flow = std::make_unique<ManagerGetFlowWallet>(*b_wallet.manager, fees);
    start_b();
  }

  ~GetFlowSimTest() override {
    stop_b();
    a_streams->stop();
    for (WalletSide* side : {&a_wallet, &b_wallet})
      if (side->manager) run(side->manager->stop());
    for (Peer* peer : {&b, &a}) peer->stop(io);
    pool.join();
    dht::ALLOW_LOCALHOST = false;
  }

  ManagedStream::Context context_of(Peer& peer) {
    ManagedStream::Context context{peer.config, *peer.manager, peer.storage, pool.get_executor()};
    context.node = peer.node.get();
    return context;
  }

  // B's stream registry and file manager over its database and folders, as after a restart.
  void start_b() {
    b_streams = std::make_unique<StreamManager>(context_of(b));
    files = std::make_unique<FileManager>(*b_streams, b_get_flow.get());
    run(files->start());
  }
  void stop_b() {
    if (files) run(files->stop());
    files.reset();
    b_streams.reset();
  }

  void start_node(Peer& peer, int n, const std::optional<std::pair<std::string, std::uint16_t>>& seed) {
    peer.port = free_udp_tcp_port(io, peer.address);
    peer.start_node(io, node_id_of(n), seed);
    ASSERT_TRUE(pump_until(io, [&] { return !seed || peer.node->joined().is_set(); }));
  }

  void start_wallet(WalletSide& side) {
    side.config.set("blockchain_name", json("vorncrd_regtest"));
    side.config.set("max_key_fee", json{{"currency", "VRC"}, {"amount", 50.0}});
    side.manager = run(wallet::WalletManager::from_vornnet_config(side.config, *factory, nullptr,
                                                                  std::map<std::string, std::string>{}));
    run(side.manager->start());
    ASSERT_TRUE(pump_until(io, [&] { return side.ledger().client().is_connected(); }));
  }

  std::int64_t balance(WalletSide& side) { return run(side.account().get_balance()); }
  // Until the ledger has synchronised what the simulator shows.
  void wait_for_balance(WalletSide& side, std::int64_t dewies) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (balance(side) != dewies && std::chrono::steady_clock::now() < limit) pump_until(io, [] { return false; }, 0.1);
    ASSERT_EQ(balance(side), dewies);
  }
  void fund_b(std::int64_t dewies) {
    const std::string address = run(b_wallet.account().receiving().get_or_create_usable_address());
    sim.call("sim.fund", json::array({address, dewies}));
    wait_for_balance(b_wallet, dewies);
  }

  // A stream of A's, announced; its sd hash.
  std::string publish_stream(const std::string& name, std::size_t size) {
    write_pattern_file(scratch / name, size);
    const auto stream = run(a_streams->create(scratch / name));
    const std::string sd_hash = stream->sd_hash();
    bool announced = false;
    auto announce = [](dht::Node& node, std::string hash, bool& done) -> Awaitable<void> {
      co_await node.announce_blob(std::move(hash));
      done = true;
    };
    run(announce(*a.node, sd_hash, announced));
    EXPECT_TRUE(announced);
    return sd_hash;
  }

  // A's claim for the sd hash, signed, broadcast and mined (an update of `previous` when given).
  std::shared_ptr<const wallet::Output> publish_claim(const std::string& name, const std::string& sd_hash,
                                                      std::uint64_t fee_dewies = 0,
                                                      const std::optional<std::string>& fee_address = std::nullopt,
                                                      std::shared_ptr<const wallet::Output> previous = nullptr) {
    schema::Claim value;
    value.stream().source().set_sd_hash(sd_hash);
    value.stream().source().set_name(name + ".bin");
    if (fee_dewies) {
      schema::Fee fee = value.stream().fee();
      fee.set_dewies(fee_dewies);
      if (fee_address) fee.set_address(*fee_address);
    }
    wallet::Account& account = a_wallet.account();
    std::vector<wallet::AccountBase*> funding(1, &account);
    wallet::Transaction tx =
        previous ? run(wallet::claim_update(previous, value, COIN / 10, holder, funding, &account))
                 : run(wallet::claim_create(name, value, COIN / 10, holder, funding, &account));
    run(wallet::sign(tx, funding));
    run(a_wallet.ledger().broadcast(tx));
    sim.call("sim.mine");
    return std::make_shared<const wallet::Output>(tx.outputs()[0]);
  }

  std::shared_ptr<ManagedStream> get(const std::string& url, GetOptions options = {}) {
    return run(files->download_from_uri(url, options));
  }
  void saved(const std::shared_ptr<ManagedStream>& stream) {
    ASSERT_TRUE(pump_until(io, [&] { return stream->finished_writing().is_set(); }, 30));
  }
  std::optional<storage::FileRecord> row_of(const std::shared_ptr<ManagedStream>& stream) {
    for (auto& row : run(b.storage.get_files()))
      if (stream->descriptor() && row.stream_hash == stream->descriptor()->stream_hash()) return row;
    return std::nullopt;
  }

  // Runs the loop until the task ends, a minute at most.
  template <typename T>
  T run(Awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    if (!pump_until(io, [&] { return done; }, 60)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void run(Awaitable<void> task) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    if (!pump_until(io, [&] { return done; }, 60)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  WalletServerSim sim{{"--height", "3"}};
  std::optional<SimLedgerFactory> factory;
  VrcFees fees;
  test::TempDir scratch{"vorn_getflow"};
  fs::path downloads = scratch / "downloads";
  Peer a{io, pool, "127.0.0.2"};
  Peer b{io, pool, "127.0.0.3"};
  WalletSide a_wallet, b_wallet;
  std::string holder;
  std::unique_ptr<StreamManager> a_streams;
  std::unique_ptr<ManagerGetFlowWallet> b_get_flow;
  std::unique_ptr<StreamManager> b_streams;
  std::unique_ptr<FileManager> files;
};

struct ParsedOutput {
  std::int64_t amount;
  std::string address;
};

// The transaction as python3-bitcoinlib reads it: its id and each output's amount and address.
std::optional<std::pair<std::string, std::vector<ParsedOutput>>> parse_with_bitcoinlib(const std::vector<std::uint8_t>& raw) {
  const auto result = crypto::testing::run_python(R"(
import sys, bitcoin
from bitcoin.core import CTransaction, b2lx
from bitcoin.wallet import CBitcoinAddress
bitcoin.SelectParams('regtest')
tx = CTransaction.deserialize(bytes.fromhex(sys.argv[1]))
print(b2lx(tx.GetTxid()))
for out in tx.vout:
    try:
        address = str(CBitcoinAddress.from_scriptPubKey(out.scriptPubKey))
    except Exception:
        address = '-'
    print(out.nValue, address)
)",
                                                  {utils::hex_encode(raw)});
  if (!result || result->exit_code != 0) return std::nullopt;
  std::istringstream lines(result->out);
  std::pair<std::string, std::vector<ParsedOutput>> parsed;
  lines >> parsed.first;
  ParsedOutput output;
  while (lines >> output.amount >> output.address) parsed.second.push_back(output);
  return parsed;
}

// A priced claim: two gets at once with different arguments, then a third, pay once; the
// purchase pays the fee address and is the content fee B keeps.
TEST_F(GetFlowSimTest, PricedStreamIsPaidOnceAndTheFileMatchesTheSource) {
  VORN_REQUIRE_PYTHON_MODULE("bitcoin.core");
  const std::string sd_hash = publish_stream("paid", 3 * 2097151 + 11);
  const std::string fee_address = run(a_wallet.account().receiving().get_or_create_usable_address());
  ASSERT_NE(fee_address, holder);
  publish_claim("paid", sd_hash, 2 * COIN, fee_address);
  fund_b(10 * COIN);

  GetOptions plain, named;
  named.file_name = "named.bin";
  // Both under way at once, each with its own outcome.
  std::shared_ptr<ManagedStream> got[2];
  std::string failed[2];
  int settled = 0;
  auto one_get = [](FileManager& files, GetOptions options, std::shared_ptr<ManagedStream>& result,
                    std::string& error, int& settled) -> Awaitable<void> {
    try {
      result = co_await files.download_from_uri("vorn://paid", options);
    } catch (const std::exception& e) {
      error = e.what();
    }
    ++settled;
  };
  asio::co_spawn(io, one_get(*files, plain, got[0], failed[0], settled), asio::detached);
  asio::co_spawn(io, one_get(*files, named, got[1], failed[1], settled), asio::detached);
  ASSERT_TRUE(pump_until(io, [&] { return settled == 2; }, 60));
  ASSERT_EQ(failed[0], "");
  ASSERT_EQ(failed[1], "");
  auto stream = got[0];
  EXPECT_EQ(got[1], stream);
  saved(stream);
  EXPECT_EQ(read_file(*stream->full_path()), read_file(scratch / "paid"));
  EXPECT_EQ(get("vorn://paid"), stream);

  const json mempool = sim.call("sim.mempool");
  ASSERT_EQ(mempool.size(), 1u) << mempool.dump();
  const std::size_t broadcasts_after_purchase = sim.call("sim.broadcasts").size();
  const auto row = row_of(stream);
  ASSERT_TRUE(row && row->content_fee);
  const auto parsed = parse_with_bitcoinlib(*row->content_fee);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, mempool[0].get<std::string>());
  bool pays_fee = false;
  for (const auto& output : parsed->second) pays_fee |= output.amount == 2 * COIN && output.address == fee_address;
  EXPECT_TRUE(pays_fee) << parsed->first;
  ASSERT_TRUE(stream->content_fee());
  EXPECT_EQ(*stream->content_fee(), *row->content_fee);
  EXPECT_EQ(b_streams->streams().size(), 1u);

  // Deleted and fetched again once the purchase is mined and B's wallet knows it: the
  // receipt stands, nothing more is paid.
  sim.call("sim.mine");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The change of the purchase (the coin it spent stays reserved until then).
  const auto synced = [&] { return balance(b_wallet) > 7 * COIN; };
  while (!synced() && std::chrono::steady_clock::now() < limit) pump_until(io, [] { return false; }, 0.1);
  ASSERT_TRUE(synced());
  ASSERT_LT(balance(b_wallet), 8 * COIN);
  run(files->delete_source(stream, true));
  auto again = get("vorn://paid");
  saved(again);
  EXPECT_EQ(read_file(*again->full_path()), read_file(scratch / "paid"));
  EXPECT_TRUE(sim.call("sim.mempool").empty());
  EXPECT_EQ(sim.call("sim.broadcasts").size(), broadcasts_after_purchase);
}

// Funds short of the price: nothing registered, nothing saved, no coin left reserved.
TEST_F(GetFlowSimTest, LackOfFundsLeavesNoSourceAndNoReservedCoin) {
  const std::string sd_hash = publish_stream("dear", 5000);
  publish_claim("dear", sd_hash, 3 * COIN);
  fund_b(COIN);
  EXPECT_THROW(get("vorn://dear"), error::InsufficientFundsError);
  EXPECT_TRUE(b_streams->streams().empty());
  EXPECT_TRUE(run(b.storage.get_files()).empty());
  EXPECT_TRUE(fs::is_empty(downloads));
  std::vector<wallet::Account*> accounts(1, &b_wallet.account());
  const auto detail = run(b_wallet.ledger().get_detailed_balance(accounts));
  EXPECT_EQ(detail.reserved, 0);
  EXPECT_EQ(detail.available, COIN);
  EXPECT_TRUE(sim.call("sim.mempool").empty());

  // Affordable, but the content is nowhere: the purchase built for it is released unsent.
  publish_claim("nowhere", std::string(96, 'e'), COIN / 2);
  GetOptions quick;
  quick.timeout = 1.0;
  EXPECT_THROW(get("vorn://nowhere", quick), error::DownloadSDTimeoutError);
  EXPECT_TRUE(b_streams->streams().empty());
  const auto after = run(b_wallet.ledger().get_detailed_balance(accounts));
  EXPECT_EQ(after.reserved, 0);
  EXPECT_EQ(after.available, COIN);
  EXPECT_TRUE(sim.call("sim.mempool").empty());
}

// An update of the claim to new content: the old stream's blobs and records go, its file stays.
TEST_F(GetFlowSimTest, ClaimUpdateToNewContentReplacesTheOldStream) {
  const std::string old_sd = publish_stream("show", 4000);
  const auto original = publish_claim("show", old_sd);
  auto old_stream = get("vorn://show");
  saved(old_stream);
  // A metadata-only update: the same stream follows the claim's new outpoint.
  const auto retitled = publish_claim("show", old_sd, 0, std::nullopt, original);
  EXPECT_EQ(get("vorn://show"), old_stream);
  ASSERT_TRUE(old_stream->claim());
  EXPECT_EQ(old_stream->claim()->outpoint, retitled->id());
  EXPECT_EQ(old_stream->claim()->claim_id, original->claim_id());
  const fs::path old_file = *old_stream->full_path();
  const std::string old_content_blob = *old_stream->descriptor()->blobs()[0].blob_hash;

  const std::string new_sd = publish_stream("show2", 7000);
  const auto moved = publish_claim("show", new_sd, 0, std::nullopt, retitled);
  auto new_stream = get("vorn://show");
  saved(new_stream);
  ASSERT_TRUE(new_stream->claim());
  EXPECT_EQ(new_stream->claim()->outpoint, moved->id());
  EXPECT_EQ(new_stream->claim()->claim_id, original->claim_id());
  EXPECT_EQ(read_file(*new_stream->full_path()), read_file(scratch / "show2"));
  ASSERT_EQ(b_streams->streams().size(), 1u);
  EXPECT_EQ(b_streams->streams()[0], new_stream);
  EXPECT_EQ(read_file(old_file), read_file(scratch / "show"));
  for (const auto& hash : {old_sd, old_content_blob}) {
    EXPECT_FALSE(run(b.manager->is_blob_verified(hash))) << hash;
    EXPECT_FALSE(fs::exists(b.dir / "blobfiles" / hash)) << hash;
  }
  EXPECT_EQ(run(b.storage.get_stream_hash_for_sd_hash(old_sd)), std::nullopt);
  EXPECT_EQ(run(b.storage.get_files()).size(), 1u);
}

// B restarts over the same database and folders: what it knew comes back, an unfinished save
// resumes, a lost sd blob is rebuilt, and lost content blobs are fetched again.
TEST_F(GetFlowSimTest, RestartRestoresStreamsAndFinishesWhatWasLeft) {
  fund_b(10 * COIN);
  struct Held {
    std::string name;
    std::uint64_t fee;
    std::shared_ptr<ManagedStream> stream;
    std::optional<storage::FileRecord> row;
  };
  std::vector<Held> held{{"paid", COIN}, {"resumed", 0}, {"nosd", 0}, {"holes", 0}};
  for (auto& h : held) {
    const std::string sd_hash = publish_stream(h.name, 2 * 2097151 + 100);
    publish_claim(h.name, sd_hash, h.fee);
    h.stream = get("vorn://" + h.name);
    saved(h.stream);
    h.row = row_of(h.stream);
    ASSERT_TRUE(h.row);
  }
  const auto sd_bytes = read_file(b.dir / "blobfiles" / held[2].stream->sd_hash());
  ASSERT_FALSE(sd_bytes.empty());
  const std::string lost_blob = *held[3].stream->descriptor()->blobs()[1].blob_hash;
  std::vector<fs::path> paths;
  for (auto& h : held) paths.push_back(*h.stream->full_path());
  stop_b();

  // While B was down: a save under way, an sd blob and a content blob lost.
  fs::remove(paths[1]);
  run(b.storage.clear_saved_file(*held[1].row->stream_hash));
  run(b.storage.change_file_status(*held[1].row->stream_hash, STATUS_RUNNING));
  fs::remove(b.dir / "blobfiles" / held[2].stream->sd_hash());
  fs::remove(b.dir / "blobfiles" / lost_blob);
  fs::remove(paths[3]);
  b.manager->stop();
  b.manager.emplace(blob::BlobExecutors{io.get_executor(), pool.get_executor()}, b.dir / "blobfiles", b.storage,
                    b.config);
  run(b.manager->setup());
  start_b();

  ASSERT_EQ(b_streams->streams().size(), held.size());
  for (auto& h : held) {
    auto stream = b_streams->get(h.stream->sd_hash());
    ASSERT_TRUE(stream) << h.name;
    EXPECT_EQ(stream->file_name(), h.stream->file_name()) << h.name;
    ASSERT_TRUE(stream->claim()) << h.name;
    EXPECT_EQ(stream->claim()->claim_id, h.stream->claim()->claim_id) << h.name;
    EXPECT_EQ(stream->claim()->outpoint, h.stream->claim()->outpoint) << h.name;
    EXPECT_EQ(stream->claim()->claim_name, h.name);
    EXPECT_EQ(stream->content_fee(), h.stream->content_fee()) << h.name;
    h.stream = stream;
  }
  EXPECT_TRUE(held[0].stream->content_fee());
  EXPECT_EQ(held[0].stream->status(), STATUS_FINISHED);
  // Rebuilt from the database's records, it waits to be started again.
  EXPECT_EQ(held[2].stream->status(), STATUS_STOPPED);
  EXPECT_EQ(read_file(b.dir / "blobfiles" / held[2].stream->sd_hash()), sd_bytes);

  // The unfinished save resumes by itself.
  saved(held[1].stream);
  EXPECT_EQ(read_file(paths[1]), read_file(scratch / "resumed"));
  // The stream with a hole completes on its next save.
  run(held[3].stream->save_file());
  saved(held[3].stream);
  EXPECT_EQ(read_file(*held[3].stream->full_path()), read_file(scratch / "holes"));
  EXPECT_TRUE(run(b.manager->is_blob_verified(lost_blob)));

  // The paid stream is held again: getting it pays nothing more.
  const auto broadcasts = sim.call("sim.broadcasts").size();
  EXPECT_EQ(get("vorn://paid"), held[0].stream);
  EXPECT_EQ(sim.call("sim.broadcasts").size(), broadcasts);
}

}  // namespace
}  // namespace vorn::stream
