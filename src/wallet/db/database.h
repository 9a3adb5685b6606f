#pragma once
// The wallet database, "blockchain.db" in a ledger's folder: the wallet's addresses with
// their synchronised histories, every transaction that touched them (raw bytes, height,
// verification), the outputs that pay the wallet or that the wallet paid, and which of them
// are spent. Balances, output and transaction lists and coin selection are queries over it.
// It is a cache of chain data: a file of an unknown version is emptied and resynchronised.
//
// Accounts are named by their ids (the address of the account's root public key); the
// ledger and the accounts build on these plain values. Transactions handed in are read on
// the loop and only their plain rows go to the writer thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/query.h"
#include "db/sqlite_mixin.h"
#include "crypto/keys.h"
#include "wallet/transaction.h"


namespace vorn::wallet {

using utils::Awaitable;

// One key of an account's chain, as add_keys stores it.
struct AddressKey {
  std::string address;
  Bytes pubkey;      // 33-byte compressed key
  Bytes chain_code;  // 32 bytes
  std::int64_t n = 0;
  std::int64_t depth = 0;
};

// An address row joined with its account row.
struct AddressRecord {
  std::string address;
  std::string account;
  std::int64_t chain = 0;
  std::optional<std::string> history;
  std::int64_t used_times = 0;
  Bytes pubkey;
  Bytes chain_code;
  std::int64_t n = 0;
  std::int64_t depth = 0;

  // The key of the address (error::ValueError for stored bytes that are no key).
  crypto::PublicKey public_key(const crypto::Network& network) const;
};

// Which outputs a query sees; "mine" means at an address of one of `accounts`.
struct TxoFilter {
  std::vector<std::string> accounts;
  std::optional<bool> is_my_input;
  std::optional<bool> is_my_output = true;
  bool is_my_input_or_output = false;
  bool exclude_internal_transfers = false;
  std::optional<bool> is_spent;
  bool include_is_spent = false;
  bool include_is_my_input = false;
  bool include_is_my_output = false;
  bool include_received_tips = false;
  // Otherwise each signed claim or support read whole gets the accounts' own channel that
  // signed it attached as `channel` (private keys are the accounts' business).
  bool no_channel_info = false;
  bool read_only = false;
};

struct DetailedBalance {
  std::int64_t total = 0;
  std::int64_t available = 0;
  std::int64_t reserved = 0;
  std::int64_t claims = 0;
  std::int64_t supports = 0;  // the account's own supports
  std::int64_t tips = 0;      // supports others sent to its claims
};

// A parsed transaction read back with its stored state.
using TransactionPtr = std::shared_ptr<Transaction>;
using OutputPtr = std::shared_ptr<Output>;

class Database : public db::SQLiteMixin {
 public:
  static constexpr const char* SCHEMA_VERSION = "1.6";
  static const char* const CREATE_TABLES_QUERY;

  // headers: estimates the day of a confirmed transaction stored without one (may be null).
  Database(std::filesystem::path path, const crypto::Network& network, const JulianDayEstimator* headers = nullptr);

  // ---- writing ----
  Awaitable<void> insert_transaction(const Transaction& tx);
  // Height, position and verification.
  Awaitable<void> update_transaction(const Transaction& tx);
  // Saves the transactions one address synchronised, their inputs that spend its outputs and
  // the outputs that pay it (all of a transaction it funded), and its history, in one write.
  Awaitable<void> save_transaction_io(const Transaction& tx, std::string address, Bytes pubkey_hash,
                                      std::string history);
  Awaitable<void> save_transaction_io_batch(const std::vector<const Transaction*>& txs, std::string address,
                                            Bytes pubkey_hash, std::string history);
  Awaitable<void> add_keys(std::string account, int chain, std::vector<AddressKey> keys);
  Awaitable<void> set_address_history(std::string address, std::string history);
  Awaitable<void> reserve_outputs(std::vector<std::string> txoids, bool is_reserved = true);
  Awaitable<void> release_outputs(std::vector<std::string> txoids);
  // Every reservation, or those at one account's addresses.
  Awaitable<void> release_all_outputs(std::optional<std::string> account = std::nullopt);
  // Transactions above the height lose their verification and go back to the mempool, and the
  // histories naming them are cut back before them, so the next status check of each address
  // fetches and verifies them again. Outputs and inputs stay.
  Awaitable<bool> rewind_blockchain(std::int64_t above_height);

  // ---- coin selection ----
  // Unspent, unreserved outputs of type other at the accounts' addresses worth at least
  // reserve_amount after the fee of spending each, searched in widening amount bands inside
  // one write (two searches never take the same output). Empty when there is not enough,
  // unless return_insufficient_funds.
  Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t reserve_amount, std::vector<std::string> accounts, std::int64_t min_amount = 1,
      std::int64_t fee_per_byte = 50, bool set_reserved = true, bool return_insufficient_funds = false);

  // ---- transactions ----
  Awaitable<std::vector<db::Row>> select_transactions(db::Sql columns, std::vector<std::string> accounts,
                                                      db::Constraints constraints = {}, bool read_only = false);
  // Transactions with an output or input at the accounts' addresses (or the constrained ids),
  // their outputs annotated and their inputs' spent outputs attached where stored.
  Awaitable<std::vector<TransactionPtr>> get_transactions(std::vector<std::string> accounts,
                                                          db::Constraints constraints = {}, bool read_only = false);
  Awaitable<std::int64_t> get_transaction_count(std::vector<std::string> accounts, db::Constraints constraints = {},
                                                bool read_only = false);
  Awaitable<TransactionPtr> get_transaction(std::vector<std::string> accounts, std::string txid,
                                            bool read_only = false);

  // ---- outputs ----
  Awaitable<std::vector<db::Row>> select_txos(db::Sql columns, TxoFilter filter, db::Constraints constraints = {});
  // Outputs of their parsed transactions (each parsed once), annotated as the filter asks.
  // no_tx: bare outputs referring to their transaction by id and height.
  Awaitable<std::vector<OutputPtr>> get_txos(TxoFilter filter, db::Constraints constraints = {}, bool no_tx = false);
  Awaitable<std::int64_t> get_txo_count(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::int64_t> get_txo_sum(TxoFilter filter, db::Constraints constraints = {});
  // Daily sums of the outputs' amounts: ("YYYY-MM-DD", total) by day, from start_day (an ISO
  // date) or tip_julian_day - days_back, to end_day or start + days_after when given.
  Awaitable<std::vector<std::pair<std::string, std::int64_t>>> get_txo_plot(
      TxoFilter filter, db::Constraints constraints, std::optional<std::string> start_day, std::int64_t days_back,
      std::optional<std::string> end_day, std::optional<std::int64_t> days_after, double tip_julian_day);
  Awaitable<std::vector<OutputPtr>> get_utxos(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::int64_t> get_utxo_count(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::int64_t> get_balance(std::vector<std::string> accounts, db::Constraints constraints = {},
                                      bool read_only = false);
  // constraints narrow the outputs counted (an account's confirmation depth, say).
  Awaitable<DetailedBalance> get_detailed_balance(std::vector<std::string> accounts, bool read_only = false,
                                                  db::Constraints constraints = {});
  // Claims of the given type names (all claim types when none), streams, channels, supports,
  // collections: unspent outputs of the accounts.
  Awaitable<std::vector<OutputPtr>> get_claims(TxoFilter filter, db::Constraints constraints = {},
                                               std::vector<std::string> claim_types = {});
  Awaitable<std::int64_t> get_claim_count(TxoFilter filter, db::Constraints constraints = {},
                                          std::vector<std::string> claim_types = {});
  Awaitable<std::vector<OutputPtr>> get_streams(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::vector<OutputPtr>> get_channels(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::vector<OutputPtr>> get_supports(TxoFilter filter, db::Constraints constraints = {});
  Awaitable<std::vector<OutputPtr>> get_collections(TxoFilter filter, db::Constraints constraints = {});
  // The payment outputs of the accounts' purchases, each with its purchase data attached.
  Awaitable<std::vector<OutputPtr>> get_purchases(std::vector<std::string> accounts, db::Constraints constraints = {},
                                                  bool read_only = false);
  Awaitable<std::int64_t> get_purchase_count(std::vector<std::string> accounts, db::Constraints constraints = {},
                                             bool read_only = false);
  // The accounts' unspent supports, bare, each marked with whether the wallet funded it.
  Awaitable<std::vector<OutputPtr>> get_supports_summary(std::vector<std::string> accounts, bool read_only = false);

  // ---- addresses ----
  Awaitable<std::vector<db::Row>> select_addresses(db::Sql columns, db::Constraints constraints = {},
                                                   bool read_only = false);
  Awaitable<std::vector<AddressRecord>> get_addresses(db::Constraints constraints = {}, bool read_only = false);
  Awaitable<std::int64_t> get_address_count(db::Constraints constraints = {}, bool read_only = false);
  Awaitable<std::optional<AddressRecord>> get_address(db::Constraints constraints, bool read_only = false);
  Awaitable<bool> is_channel_key_used(std::string account, Bytes public_key);

  // The Julian day number of an ISO date ("2020-05-31" gives 2459001); error::ValueError for
  // other text.
  // The Julian day at the start of the date, as the header store estimates days.
  static double julian_day_of(std::string_view iso_date);
  // Entries of a history text ("txid:height:" each).
  static std::int64_t used_times(std::string_view history);

 protected:
  std::optional<std::string> schema_version() const override { return SCHEMA_VERSION; }
  std::vector<std::string> pragmas() const override;
  std::vector<std::string> pragmas_after_open() const override;
  std::string create_tables_query() const override { return CREATE_TABLES_QUERY; }
  bool upgrade(db::Connection& connection, const std::string& stored_version) override;

 private:
  Awaitable<std::vector<OutputPtr>> read_txos(TxoFilter filter, db::Constraints constraints, bool no_tx);

  const crypto::Network& network_;
  const JulianDayEstimator* headers_;
};

}  // namespace vorn::wallet
