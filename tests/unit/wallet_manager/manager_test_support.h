#pragma once
// A ledger and its factory for the wallet manager and payer tests, over a real wallet
// database file in the ledger's folder: what the real ledger will do, reduced to what the
// manager asks of it, with knobs for the server's answers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/address.h"
#include "crypto/network.h"
#include "error/errors.h"
#include "utils/async_support.h"
#include "utils/log.h"
#include "utils/run_blocking.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/db/database.h"
#include "wallet/ledger/managed_ledger.h"
#include "wallet/rpc/errors.h"

#include <spdlog/sinks/ostream_sink.h>

namespace vorn::wallet::testing {

inline db::Constraints address_of(const std::string& address, const std::string& account) {
  db::Constraints constraints;
  constraints.set("address", address);
  constraints.set("accounts", std::vector<std::string>(1, account));
  return constraints;
}

inline Bytes hash_of(const std::string& address) {
  const auto hash = crypto::address_to_hash160(address);
  return Bytes(hash.begin(), hash.end());
}

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.console = false;
    options.sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)};
    log::configure(options);
  }
  ~LogCapture() { log::configure(log::Options{}); }
  bool has(const std::string& text) const { return lines_.str().find(text) != std::string::npos; }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
};

class FakeManagedLedger : public ManagedLedger {
 public:
  FakeManagedLedger(std::string_view id, LedgerConfig config)
      : network_(crypto::network_for_ledger(id)),
        config_(std::move(config)),
        db_(config_.data_path / std::string(id) / "blockchain.db", network_) {}

  // ---- knobs and records ----
  int height = 10;
  std::string genesis = std::string(63, '0') + "1";
  std::optional<std::string> tip;
  std::string strategy;
  int starts = 0, stops = 0;
  std::vector<Account*> accounts;
  std::vector<std::string> broadcasts;             // ids, in order
  std::function<void()> broadcast_fault;           // throws to refuse a broadcast
  std::map<std::string, nlohmann::json> server_txs;  // txid -> [raw hex, merkle]
  std::optional<std::pair<std::int64_t, std::string>> server_error;  // code, message
  std::vector<std::pair<std::string, int>> verified;
  std::function<utils::Awaitable<nlohmann::json>()> features;  // server.features
  std::vector<LedgerConfig> configs;  // each set_config
  // When set, start() waits on a worker (uncancellably, as a file or database call does)
  // until the future is ready; start_in_progress shows it has not ended.
  std::shared_future<void> hold_start;
  boost::asio::thread_pool* hold_pool = nullptr;
  bool start_in_progress = false;

  // ---- Ledger ----
  const crypto::Network& network() const override { return network_; }
  FeeRates fee_rates() const override { return {}; }
  double estimated_julian_day(int h) const override { return 2459000.5 + h / 576; }
  utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t amount, std::vector<AccountBase*> funding_accounts) override {
    std::vector<std::string> ids;
    for (AccountBase* account : funding_accounts) ids.push_back(dynamic_cast<Account&>(*account).id());
    co_return co_await db_.get_spendable_utxos(amount, ids, 1, fee_rates().fee_per_byte);
  }
  utils::Awaitable<void> release_tx(const Transaction& tx) override {
    std::vector<std::string> txoids;
    for (const Input& input : tx.inputs()) txoids.push_back(input.txo_ref().id());
    co_await db_.release_outputs(txoids);
  }
  utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet& wallet,
                                                                                  std::string address) override {
    for (Account* account : accounts) {
      if (account->wallet() != &wallet) continue;
      const auto record = co_await db_.get_address(address_of(address, account->id()));
      if (record) co_return account->get_private_key(static_cast<int>(record->chain), record->n);
    }
    co_return std::nullopt;
  }

  // ---- AccountLedger ----
  Database& db() override { return db_; }
  int local_height() const override { return height; }
  utils::Awaitable<void> announce_addresses(AddressManager&, std::vector<std::string>) override { co_return; }
  void add_account(Account& account) override { accounts.push_back(&account); }
  utils::Awaitable<void> broadcast(const Transaction& tx) override {
    if (broadcast_fault) broadcast_fault();
    broadcasts.push_back(tx.id());
    co_return;
  }

  // ---- ManagedLedger ----
  utils::Awaitable<void> start() override {
    start_in_progress = true;
    struct Ended {
      bool& flag;
      ~Ended() { flag = false; }
    } ended{start_in_progress};
    std::filesystem::create_directories(config_.data_path / std::string(network_.ledger_id));
    co_await db_.open();
    if (hold_start.valid()) {
      auto wait = [held = hold_start] { held.wait(); };
      co_await utils::run_blocking(*hold_pool, std::move(wait));
    }
    ++starts;
  }
  utils::Awaitable<void> stop() override {
    co_await db_.close();
    ++stops;
  }
  void set_config(LedgerConfig config) override {
    configs.push_back(config);
    config_ = std::move(config);
  }
  const LedgerConfig& config() const override { return config_; }
  void set_coin_selection_strategy(std::string name) override { strategy = std::move(name); }
  std::string genesis_hash() const override { return genesis; }
  std::optional<std::string> tip_hash() const override { return tip; }
  utils::Awaitable<nlohmann::json> get_transaction_and_merkle(std::string txid) override {
    if (server_error) throw rpc::RPCError(server_error->first, server_error->second);
    const auto found = server_txs.find(txid);
    if (found == server_txs.end()) throw rpc::RPCError(1, "No such mempool or blockchain transaction. Use gettransaction for wallet transactions.");
    co_return found->second;
  }
  utils::Awaitable<void> maybe_verify_transaction(Transaction& tx, int h, nlohmann::json) override {
    tx.height = h;
    tx.is_verified = true;
    verified.emplace_back(tx.id(), h);
    co_return;
  }
  utils::Awaitable<void> broadcast_or_release(const Transaction& tx, bool) override {
    try {
      co_await broadcast(tx);
    } catch (...) {
      // released below, outside the handler
    }
    if (broadcasts.empty() || broadcasts.back() != tx.id()) {
      co_await release_tx(tx);
      throw error::TransactionRejectedError();
    }
  }
  utils::Awaitable<nlohmann::json> get_server_features() override {
    if (!features) co_return nlohmann::json::object();
    co_return co_await features();
  }

 private:
  const crypto::Network& network_;
  LedgerConfig config_;
  Database db_;
};

class FakeFactory : public LedgerFactory {
 public:
  std::vector<FakeManagedLedger*> made;
  std::unique_ptr<ManagedLedger> create(std::string_view ledger_id, LedgerConfig config) override {
    auto ledger = std::make_unique<FakeManagedLedger>(ledger_id, std::move(config));
    made.push_back(ledger.get());
    return ledger;
  }
};

}  // namespace vorn::wallet::testing
