/*
 * Stands in for the ledger and ledger provider that accounts use. TestLedger answers the
 * AccountLedger calls from its own Database and a few public fields that tests set or read:
 * height, refuse_broadcast, announced, accounts and broadcasts. TestManager owns one TestLedger
 * per network, opens each database on the test's io_context when it is built and closes it there
 * when destroyed, so that io_context must outlive it. Accounts stay registered in a ledger's
 * accounts list, which get_private_key_for_address searches.
 */
#pragma once
// A ledger and a wallet manager for the account and wallet tests, over a real wallet
// database file: what the real ledger will do, reduced to what accounts ask of it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "wallet/account/account.h"
#include "wallet/account/account_ledger.h"
#include "wallet/account/wallet.h"
#include "wallet/db/database.h"
#include "error/errors.h"

namespace vorn::wallet::testing {

// Built outside coroutines (GCC 12 cannot keep a braced list in a coroutine frame).
inline db::Constraints address_of(const std::string& address, const std::string& account) {
  // Selects one address within one account's addresses; get_private_key_for_address uses it.
  db::Constraints constraints;
  constraints.set("address", address);
  constraints.set("accounts", std::vector<std::string>(1, account));
  return constraints;
}

class TestLedger : public AccountLedger {
 public:
  TestLedger(const crypto::Network& network, std::filesystem::path file) : network_(network), db_(file, network) {}

  // local_height reports this value, so confirmations in the tests count from 10.
  int height = 10;
  // While set, broadcast throws TransactionRejectedError and records nothing.
  bool refuse_broadcast = false;
  // Each announce call appends here, so an address announced twice appears twice.
  std::map<int, std::vector<std::string>> announced;  // by chain, in order
  // Pointers owned elsewhere, added by add_account in registration order.
  std::vector<Account*> accounts;
  std::vector<std::string> broadcasts;  // transaction ids

  const crypto::Network& network() const override { return network_; }
  FeeRates fee_rates() const override { return {}; }
  // h / 576 is integer division, so the estimate moves in whole steps: heights 0 to 575 all give
  // 2459000.5.
  double estimated_julian_day(int h) const override { return 2459000.5 + h / 576; }

  // Collects the funding accounts' ids for the database query; the cast to a reference throws
  // std::bad_cast for any AccountBase that is not an Account.
  utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t amount, std::vector<AccountBase*> funding_accounts) override {
    std::vector<std::string> ids;
    for (AccountBase* account : funding_accounts) ids.push_back(dynamic_cast<Account&>(*account).id());
    co_return co_await db_.get_spendable_utxos(amount, ids, 1, fee_rates().fee_per_byte);
  }

  // Unreserves the outputs that this transaction's inputs spend, so they can fund another
  // transaction.
  utils::Awaitable<void> release_tx(const Transaction& tx) override {
    std::vector<std::string> txoids;
    for (const Input& input : tx.inputs()) txoids.push_back(input.txo_ref().id());
    co_await db_.release_outputs(txoids);
  }

  // The first registered account of this wallet whose records hold the address supplies the key at
  // that record's chain and index, and nullopt results when none does. A watch-only or encrypted
  // account that matches makes get_private_key throw.
  utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet& wallet,
                                                                                  std::string address) override {
    for (Account* account : accounts) {
      if (account->wallet() != &wallet) continue;
      const auto record = co_await db_.get_address(address_of(address, account->id()));
      if (record) co_return account->get_private_key(static_cast<int>(record->chain), record->n);
    }
    co_return std::nullopt;
  }

  Database& db() override { return db_; }
  int local_height() const override { return height; }
  utils::Awaitable<void> announce_addresses(AddressManager& manager, std::vector<std::string> addresses) override {
    auto& list = announced[manager.chain_number()];
    list.insert(list.end(), addresses.begin(), addresses.end());
    co_return;
  }
  void add_account(Account& account) override { accounts.push_back(&account); }
  // The check comes before recording, so broadcasts lists only the ids of accepted transactions.
  utils::Awaitable<void> broadcast(const Transaction& tx) override {
    if (refuse_broadcast) throw error::TransactionRejectedError();
    broadcasts.push_back(tx.id());
    co_return;
  }

 private:
  const crypto::Network& network_;
  Database db_;
};

// One ledger per network, opened on the test's loop; ids of other networks are refused.
class TestManager : public LedgerProvider {
 public:
  // For each network, creates its folder and opens its database to completion on io before storing
  // the ledger under its ledger id.
  TestManager(boost::asio::io_context& io, const std::filesystem::path& folder) : io_(io) {
    for (const crypto::Network* network : {&crypto::kMainNet, &crypto::kTestNet}) {
      std::filesystem::create_directories(folder / network->ledger_id);
      auto ledger =
          std::make_unique<TestLedger>(*network, folder / network->ledger_id / "blockchain.db");
      test::run(io_, ledger->db().open());
      ledgers_.emplace(std::string(network->ledger_id), std::move(ledger));
    }
  }
  // Runs each close on io_, which is why that loop must still exist when the manager is destroyed.
  ~TestManager() override {
    for (auto& [id, ledger] : ledgers_) test::run(io_, ledger->db().close());
  }

  // Defaults to the mainnet ledger; at throws std::out_of_range for an unknown id.
  TestLedger& ledger(std::string_view id = "vrc_mainnet") { return *ledgers_.at(std::string(id)); }
  // Unlike ledger, an unknown id here is refused with ValueError.
  AccountLedger& get_or_create_ledger(std::string_view id) override {
    const auto found = ledgers_.find(std::string(id));
    if (found == ledgers_.end()) throw error::ValueError("Unknown ledger " + std::string(id));
    return *found->second;
  }

 private:
  boost::asio::io_context& io_;
  std::map<std::string, std::unique_ptr<TestLedger>> ledgers_;
};

}  // namespace vorn::wallet::testing
