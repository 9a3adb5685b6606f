/*
 * Builds and runs the wallet side of the service. from_vornnet_config turns the settings into a
 * ledger configuration, converts an old default wallet file, unsets a server list equal to its
 * default, loads the wallet files and derives the converted keys' addresses. from_config does the
 * same from a plain JSON map. Ledgers live in ledgers_, keyed by id and made through the factory
 * by get_or_create_ledger; wallets_ holds the loaded wallets, and the first one is the default.
 * That default wallet's default account chooses the ledger that ledger(), the lookups,
 * get_transaction and the purchase path use, while start and stop run one ledger step over every
 * ledger at once through on_all.
 */
#include "wallet/manager/wallet_manager.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/this_coro.hpp>

#include "conf/config.h"
#include "conf/setting.h"
#include "crypto/address.h"
#include "crypto/network.h"
#include "error/errors.h"
#include "utils/compact_json.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/run_blocking.h"
#include "utils/task_group.h"
#include "wallet/amount.h"
#include "wallet/rpc/errors.h"
#include "wallet/tx_builder.h"

namespace vorn::wallet {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vorn.wallet.manager"); }

// Gives null for a value that is not an object, for a missing key and for a key set to JSON null,
// so callers treat an explicit null as absent.
const json* find(const json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? nullptr : &*found;
}

// Keys and values of one old-chain's addresses that the derivation did not bring back.
std::size_t missing(const std::set<std::string>& wanted, const std::set<std::string>& derived) {
  // Counts the wanted addresses that derived lacks: wanted {a, b, c} against derived {a, b, x, y}
  // gives 1, and extra derived entries do not matter.
  std::size_t count = 0;
  for (const auto& address : wanted) count += derived.count(address) == 0;
  return count;
}

// "<dewies as VRC> VRC", then " (<amount> <currency>)" for another currency.
std::string fee_text(std::int64_t dewies, const std::string& currency, const std::string& amount) {
  std::string text = dewies_to_vrc(dewies) + " VRC";
  // Only a non-VRC currency gets the suffix, for example currency "USD" with amount "2.5" appends
  // " (2.5 USD)".
  if (currency != "VRC") text += " (" + amount + " " + currency + ")";
  return text;
}

}  // namespace

// ---- configuration ----

fs::path wallet_file_path(const fs::path& wallets_directory, std::string_view wallet_id) {
  // Rejects the empty id, "." and "..", any '/', and any embedded NUL, which a string_view can
  // hold.
  const bool plain = !wallet_id.empty() && wallet_id != "." && wallet_id != ".." &&
                     wallet_id.find('/') == std::string_view::npos && wallet_id.find('\0') == std::string_view::npos;
  if (!plain) {
    std::string shown(wallet_id);
    // NULs are shown as '?' so the error message stays printable text.
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw error::ValueError("Wallet id '" + shown + "' is not a plain file name.");
  }
  return wallets_directory / wallet_id;
}

std::string ledger_id_for_blockchain(std::string_view blockchain_name) {
  if (blockchain_name == "vorncrd_main") return "vrc_mainnet";
  if (blockchain_name == "vorncrd_testnet") return "vrc_testnet";
  if (blockchain_name == "vorncrd_regtest") return "vrc_regtest";
  // Only these three names are accepted, and the match is exact and case-sensitive.
  throw error::ValueError("Unknown blockchain_name '" + std::string(blockchain_name) + "'.");
}

LedgerConfig ledger_config_from_settings(conf::Config& config,
                                         const std::optional<std::map<std::string, std::string>>& environment) {
  LedgerConfig ledger;
  ledger.auto_connect = true;
  ledger.network.default_servers = config.vornum_servers();
  // Servers from the settings go in only as defaults; explicit_servers is emptied here, while
  // reset() can fill it.
  ledger.network.explicit_servers.clear();
  // This stores a pointer into the settings object, so the Config must outlive this ledger
  // configuration.
  ledger.network.known_hubs = &config.known_hubs();
  auto jurisdiction = config.jurisdiction();
  // An empty jurisdiction string is treated like an unset one.
  if (jurisdiction && !jurisdiction->empty()) ledger.network.jurisdiction = std::move(jurisdiction);
  ledger.network.hub_timeout = config.hub_timeout();
  ledger.network.concurrent_hub_requests = config.concurrent_hub_requests();
  ledger.data_path = config.wallet_dir();
  ledger.tx_cache_size = config.transaction_cache_size();

  // When an environment map is given, only that map is read and the process environment is
  // ignored; a name missing from it gives nullopt.
  const auto variable = [&environment](const char* name) -> std::optional<std::string> {
    if (environment) {
      if (const auto found = environment->find(name); found != environment->end()) return found->second;
      return std::nullopt;
    }
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
  if (auto genesis = variable("VORN_REGTEST_GENESIS_HASH")) {
    // Needs exactly 64 characters, each a digit or a to f; an uppercase 'A' or a 63-character
    // value throws.
    const bool hex = genesis->size() == 64 && std::all_of(genesis->begin(), genesis->end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) throw error::ValueError("VORN_REGTEST_GENESIS_HASH must be 64 lowercase hex digits.");
    ledger.regtest_genesis_hash = std::move(genesis);
  }
  const std::optional<std::string> fee_per_name_char = variable("VORN_FEE_PER_NAME_CHAR");
  if (fee_per_name_char) {
    std::size_t used = 0;
    std::int64_t value = 0;
    try {
      // stoll skips leading whitespace and takes a sign, and used is the count of characters it
      // consumed. So "12abc" stops at 2 of 5 and throws. An empty or non-numeric value throws
      // invalid_argument, and an out-of-range value throws out_of_range; both leave used at 0 and
      // reach the error below.
      value = std::stoll(*fee_per_name_char, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != fee_per_name_char->size())
      throw error::ValueError("VORN_FEE_PER_NAME_CHAR must be an integer.");
    ledger.fee_per_name_char = value;
  }
  return ledger;
}

// ---- construction ----

WalletManager::WalletManager(LedgerFactory& factory, conf::Config* config, boost::asio::thread_pool* file_pool)
    : factory_(factory), config_(config), file_pool_(file_pool) {}

// Wallets go first: their accounts point at the ledgers.
WalletManager::~WalletManager() { wallets_.clear(); }

utils::Awaitable<std::unique_ptr<WalletManager>> WalletManager::from_vornnet_config(
    conf::Config& config, LedgerFactory& factory, boost::asio::thread_pool* file_pool,
    std::optional<std::map<std::string, std::string>> environment) {
  const std::string ledger_id = ledger_id_for_blockchain(config.blockchain_name());
  LedgerConfig ledger_config = ledger_config_from_settings(config, environment);

  const fs::path wallets_directory = fs::path(config.wallet_dir()) / "wallets";
  // create_directories does nothing if the folder exists and throws on a filesystem error, which
  // stops start-up.
  fs::create_directories(wallets_directory);
  std::optional<MigratedKeys> migrated;
  const fs::path default_wallet = wallets_directory / "default_wallet";
  // With a file pool the conversion of the old file runs on a worker; without one it runs on the
  // calling thread.
  if (file_pool) {
    auto convert = [default_wallet] { return migrate_vornum_to_tumix(default_wallet); };
    migrated = co_await utils::run_blocking(*file_pool, std::move(convert));
  } else {
    migrated = migrate_vornum_to_tumix(default_wallet);
  }

  // The default list is never stored as if the user had chosen it.
  if (config.is_set_to_default("vornum_servers")) {
    const auto unset = [&config] { config.unset("vornum_servers"); };
    if (file_pool) {
      // prepare_update applies the change in memory and returns what would be written. The write
      // then runs on the pool, and a failed write is undone in memory before the error propagates.
      // An update with no path writes nothing.
      auto update = std::make_shared<conf::BaseConfig::Update>(config.prepare_update(unset));
      if (update->path()) {
        auto write = [path = *update->path(), content = update->content()] { write_file_atomically(path, content); };
        try {
          co_await utils::run_blocking(*file_pool, std::move(write));
        } catch (...) {
          config.undo(*update);
          throw;
        }
      }
    } else {
      // Without a pool the settings change and its write happen synchronously here.
      config.update_config(unset);
    }
  }

  auto manager = std::make_unique<WalletManager>(factory, &config, file_pool);
  // The settings' ledger is made before any wallet loads, so get_or_create_ledger returns it with
  // this configuration to any later call for the same id.
  ManagedLedger& ledger = manager->get_or_create_ledger(ledger_id, std::move(ledger_config));
  for (const std::string& name : config.wallets()) {
    // Each name passes through wallet_file_path, so a name with '/' throws and ends start-up.
    auto wallet = Wallet::from_storage(WalletStorage(wallet_file_path(wallets_directory, name)), *manager);
    if (file_pool) wallet->set_file_pool(file_pool);
    manager->wallets_.push_back(std::move(wallet));
  }
  ledger.set_coin_selection_strategy(config.coin_selection_strategy());

  // The default wallet is the first one loaded, which is the first name in the wallets setting.
  if (Wallet* wallet = manager->default_wallet()) {
    if (!wallet->default_account()) {
      VLOG_INFO(logger(), "Wallet at {} is empty, generating a default account.", wallet->id());
      wallet->generate_account(ledger);
      co_await wallet->save();
    }
    // The preference is set only when it is absent, so a value the user stored, even false, is
    // kept.
    if (wallet->is_locked() && !wallet->preferences().contains(ENCRYPT_ON_DISK)) {
      wallet->preferences().set(ENCRYPT_ON_DISK, true);
      co_await wallet->save();
    }
  }

  // Migration runs only when a conversion happened and the default wallet has a default account.
  if (migrated && manager->default_account()) {
    Account& account = *manager->default_account();
    // Makes sure the account's network has a ledger (built from the settings when new), so the
    // data folder below comes from its configuration.
    const ManagedLedger& account_ledger = manager->get_or_create_ledger(account.ledger()->id(), std::nullopt);
    fs::create_directories(account_ledger.config().data_path / std::string(account.ledger()->id()));
    Database& db = account.ledger()->db();
    co_await db.open();
    // The failure is captured and rethrown after db.close(), because co_await cannot appear inside
    // a catch handler; this way the database is closed on success and on failure alike.
    std::exception_ptr failure;
    try {
      co_await manager->migrate_addresses(*migrated);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await db.close();
    if (failure) std::rethrow_exception(failure);
  }
  co_return manager;
}

std::unique_ptr<WalletManager> WalletManager::from_config(const json& map, LedgerFactory& factory) {
  // A manager built this way has no settings and no file pool, so ledgers created later get an
  // empty LedgerConfig.
  auto manager = std::make_unique<WalletManager>(factory);
  if (const json* ledgers = find(map, "ledgers")) {
    if (!ledgers->is_object()) throw error::ValueError("'ledgers' must map ledger ids to configurations.");
    // Ledgers are made before wallets, so accounts that ask for these ids get these
    // configurations.
    for (const auto& [id, ledger_config] : ledgers->items())
      manager->get_or_create_ledger(id, LedgerConfig::from_json(ledger_config));
  }
  if (const json* wallets = find(map, "wallets")) {
    if (!wallets->is_array()) throw error::ValueError("'wallets' must be a list of wallet file paths.");
    for (const json& path : *wallets) {
      if (!path.is_string()) throw error::ValueError("'wallets' must be a list of wallet file paths.");
      manager->import_wallet(path.get<std::string>());
    }
  }
  return manager;
}

// ---- ledgers and wallets ----

ManagedLedger& WalletManager::get_or_create_ledger(std::string_view ledger_id, std::optional<LedgerConfig> config) {
  // Called only for its throw: an unknown id fails before any lookup or creation.
  crypto::network_for_ledger(ledger_id);  // refuses unknown ids
  // An existing ledger is returned as is, and any config passed in is dropped.
  if (const auto found = ledgers_.find(ledger_id); found != ledgers_.end()) return *found->second;
  // A network the settings did not name (a wallet file's account on another chain) still
  // keeps its files in the wallet folder.
  if (!config && config_) config = ledger_config_from_settings(*config_);
  auto ledger = factory_.create(ledger_id, config ? std::move(*config) : LedgerConfig{});
  // The reference is taken before the unique_ptr is moved into the map; the object itself does not
  // move.
  ManagedLedger& made = *ledger;
  ledgers_.emplace(std::string(ledger_id), std::move(ledger));
  return made;
}

AccountLedger& WalletManager::get_or_create_ledger(std::string_view ledger_id) {
  return get_or_create_ledger(ledger_id, std::nullopt);
}

Wallet& WalletManager::import_wallet(const fs::path& path) {
  auto wallet = Wallet::from_storage(WalletStorage(path), *this);
  if (file_pool_) wallet->set_file_pool(file_pool_);
  wallets_.push_back(std::move(wallet));
  return *wallets_.back();
}

// Null when no wallet is loaded; otherwise the first wallet in load order.
Wallet* WalletManager::default_wallet() const { return wallets_.empty() ? nullptr : wallets_.front().get(); }

Account* WalletManager::default_account() const {
  const Wallet* wallet = default_wallet();
  return wallet ? wallet->default_account() : nullptr;
}

std::vector<Account*> WalletManager::accounts() const {
  std::vector<Account*> all;
  for (const auto& wallet : wallets_)
    for (const auto& account : wallet->accounts()) all.push_back(account.get());
  return all;
}

// When the default account's ledger is missing from the map, the fallback is the ledger whose id
// sorts first in the map's order.
ManagedLedger& WalletManager::ledger() const {
  if (const Account* account = default_account()) {
    const std::string_view id = account->ledger()->id();
    if (const auto found = ledgers_.find(id); found != ledgers_.end()) return *found->second;
  }
  if (ledgers_.empty()) throw error::ValueError("No ledger found.");
  return *ledgers_.begin()->second;
}

// ---- life cycle ----

namespace {

using LedgerStep = utils::Awaitable<void> (ManagedLedger::*)();

// Starts the step on every ledger in one task group, then awaits the tasks in order and keeps only
// the first failure. A non-cancellation failure does not stop the loop, so every step finishes
// before the rethrow; a cancellation stops the waiting at once.
utils::Awaitable<void> on_all(const std::map<std::string, std::unique_ptr<ManagedLedger>, std::less<>>& ledgers,
                              LedgerStep step) {
  utils::TaskGroup group(co_await boost::asio::this_coro::executor);
  std::vector<utils::Task<void>> tasks;
  for (const auto& [id, ledger] : ledgers) tasks.push_back(group.add(((*ledger).*step)()));
  std::exception_ptr failure;
  for (auto& task : tasks) {
    try {
      co_await task.wait();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      if (utils::is_cancellation(failure)) break;
    }
  }
  if (failure && utils::is_cancellation(failure)) {
    // Cancelled: the steps still running are cancelled too, and awaited. A step waiting on a
    // worker (a database opening) goes on until that call returns; it must not outlive this
    // call, or it would resume on a ledger already stopped and dropped.
    group.cancel();
    // Resets cancellation and turns off throw-if-cancelled so that awaiting group.join() is not
    // cancelled as well, and the remaining steps are truly waited for.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await group.join();
  }
  // The first failure is rethrown, so a cancellation still reaches the caller as a cancellation.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

utils::Awaitable<void> WalletManager::start() {
  // Set before the ledgers start, so it stays true even when one of them fails to start.
  running_ = true;
  co_await on_all(ledgers_, &ManagedLedger::start);
}

utils::Awaitable<void> WalletManager::stop() {
  co_await on_all(ledgers_, &ManagedLedger::stop);
  // Cleared only after every ledger has stopped; if a stop throws, running_ stays true.
  running_ = false;
}

utils::Awaitable<void> WalletManager::reset() {
  ManagedLedger& ledger = this->ledger();
  // The settings branch sets only the fields below; transaction_cache_size, fee_per_name_char and
  // the regtest genesis keep LedgerConfig's defaults.
  LedgerConfig fresh;
  if (config_) {
    fresh.auto_connect = true;
    fresh.network.default_servers = servers_from_json(config_->default_of("vornum_servers"), "vornum_servers");
    // A servers value counts as explicit only when the user set it to something other than its
    // default.
    if (config_->is_set("vornum_servers") && !config_->is_set_to_default("vornum_servers"))
      fresh.network.explicit_servers = config_->vornum_servers();
    fresh.network.known_hubs = &config_->known_hubs();
    auto jurisdiction = config_->jurisdiction();
    if (jurisdiction && !jurisdiction->empty()) fresh.network.jurisdiction = std::move(jurisdiction);
    fresh.network.hub_timeout = config_->hub_timeout();
    fresh.network.concurrent_hub_requests = config_->concurrent_hub_requests();
    fresh.data_path = config_->wallet_dir();
  } else {
    // Without settings, the ledger's current configuration is applied again, so only the restart
    // has any effect.
    fresh = ledger.config();
  }
  // The configuration is set before the restart so that start() connects with it.
  ledger.set_config(std::move(fresh));
  co_await ledger.stop();
  co_await ledger.start();
}

// ---- lookups ----

Wallet* WalletManager::get_wallet_or_default(const std::optional<std::string>& wallet_id) const {
  // Can return null when no wallet is loaded; an id that is given but unknown throws instead.
  if (!wallet_id) return default_wallet();
  return &get_wallet_or_error(*wallet_id);
}

Wallet& WalletManager::get_wallet_or_error(const std::string& wallet_id) const {
  // Linear search, and the first wallet with a matching id wins.
  for (const auto& wallet : wallets_)
    if (wallet->id() == wallet_id) return *wallet;
  throw error::WalletNotLoadedError(wallet_id);
}

utils::Awaitable<std::int64_t> WalletManager::get_balance(Wallet& wallet) {
  if (wallet.accounts().empty()) co_return 0;
  std::vector<std::string> ids;
  for (const auto& account : wallet.accounts()) ids.push_back(account->id());
  // One query covers every account's id, run on the first account's ledger database.
  co_return co_await wallet.accounts().front()->ledger()->db().get_balance(std::move(ids));
}

bool WalletManager::check_locked() const {
  const Wallet* wallet = default_wallet();
  return wallet && wallet->is_locked();
}

// ---- the chain ----

std::string WalletManager::get_best_blockhash() const {
  const ManagedLedger& ledger = this->ledger();
  // A ledger with no stored tip falls back to its genesis hash.
  if (auto tip = ledger.tip_hash()) return *tip;
  return ledger.genesis_hash();
}

utils::Awaitable<std::string> WalletManager::get_unused_address() {
  Account* account = default_account();
  if (!account) throw error::ValueError("No default account.");
  co_return co_await account->receiving().get_or_create_usable_address();
}

namespace {

json lookup_error(std::int64_t code, std::string message) {
  json result = json::object();
  result["success"] = false;
  result["code"] = code;
  result["message"] = std::move(message);
  return result;
}

}  // namespace

utils::Awaitable<WalletManager::TransactionOrError> WalletManager::get_transaction(std::string txid) {
  ManagedLedger& ledger = this->ledger();
  // A stored copy is returned without asking the server at all.
  if (TransactionPtr stored = co_await ledger.db().get_transaction({}, txid)) co_return TransactionOrError(stored);
  json answer;
  std::optional<json> failed;
  try {
    answer = co_await ledger.get_transaction_and_merkle(txid);
  } catch (const rpc::CodeMessageError& e) {
    // This one server message becomes a 404 "transaction not found". Other RPC errors keep their
    // code and message, and any other exception propagates.
    if (e.message().find("No such mempool or blockchain transaction.") != std::string::npos)
      failed = lookup_error(404, "transaction not found");
    else
      failed = lookup_error(e.code(), e.message());
  }
  if (failed) co_return TransactionOrError(std::move(*failed));
  // The server's answer is outside input: [raw hex, merkle map].
  if (!answer.is_array() || answer.size() != 2 || !answer[0].is_string() || !answer[1].is_object())
    throw error::ValueError("Malformed transaction answer from the wallet server.");
  json merkle = answer[1];
  // Stays -1 when the merkle map has no block_height.
  int height = -1;
  if (const json* h = find(merkle, "block_height")) {
    // Accepts only integers from -1 to INT32_MAX, so the cast below cannot overflow.
    if (!h->is_number_integer() || h->get<std::int64_t>() < -1 || h->get<std::int64_t>() > INT32_MAX)
      throw error::ValueError("Malformed block height from the wallet server.");
    height = static_cast<int>(h->get<std::int64_t>());
  }
  const Bytes raw = utils::hex_decode(answer[0].get<std::string>());
  auto tx = std::make_shared<Transaction>(Transaction::from_raw(raw));
  tx->height = height;
  // The id comparison ignores case, so an uppercase txid still matches the decoded transaction.
  if (!boost::iequals(tx->id(), txid)) throw error::ValueError("The wallet server sent another transaction than " + txid + ".");
  // Only mined heights above 0 are checked against stored headers; 0 and -1 skip verification.
  if (height > 0) co_await ledger.maybe_verify_transaction(*tx, height, std::move(merkle));
  co_return TransactionOrError(std::move(tx));
}

// ---- paying ----

utils::Awaitable<Transaction> WalletManager::create_purchase_transaction(std::vector<Account*> accounts,
                                                                         const Output& txo, FeeConverter& exchange,
                                                                         bool override_max_key_fee) {
  if (accounts.empty()) throw error::ValueError("No account to pay with.");
  schema::Claim claim = txo.claim();
  schema::Fee fee = claim.stream().fee();
  const std::optional<std::string> currency = fee.currency();
  const std::optional<schema::Decimal> amount = fee.amount();
  if (!currency || !amount) throw error::ValueError("The claim has no fee to pay.");
  // The fee is converted to dewies once, and that value is both compared with the maximum and
  // paid.
  const std::int64_t fee_amount = exchange.to_dewies(*currency, *amount);

  // The limit applies only with settings present and no override; a null max_key_fee means no
  // limit.
  if (!override_max_key_fee && config_) {
    if (const auto max_fee = config_->max_key_fee()) {
      const std::int64_t max_fee_amount =
          exchange.to_dewies(max_fee->currency, schema::Decimal::from_double(max_fee->amount));
      // A maximum that converts to nothing allows only free content; only null means no limit.
      if (fee_amount > max_fee_amount) {
        throw error::KeyFeeAboveMaxAllowedError(
            "Purchase price of " + fee_text(fee_amount, *currency, amount->to_string()) +
            " exceeds maximum configured price of " +
            fee_text(max_fee_amount, max_fee->currency, utils::python_float_repr(max_fee->amount)) + ".");
      }
    }
  }

  std::optional<std::string> address = fee.address();
  // Without a fee address, the claim output's own address is used, rendered for the first
  // account's network.
  if (!address) address = txo.get_address(accounts.front()->network());
  if (!address) throw error::ValueError("The claim has no address to pay to.");
  std::vector<AccountBase*> funding(accounts.begin(), accounts.end());
  // Every account funds the payment, and the first one is passed in the position that receives the
  // change.
  co_return co_await purchase(txo.claim_id(), fee_amount, std::move(*address), std::move(funding), accounts.front());
}

utils::Awaitable<void> WalletManager::broadcast_or_release(const Transaction& tx, bool blocking) {
  co_await ledger().broadcast_or_release(tx, blocking);
}

utils::Awaitable<void> WalletManager::migrate_addresses(const MigratedKeys& keys) {
  Account* account = default_account();
  // Does nothing when there is no default account.
  if (!account) co_return;
  const crypto::Network& network = account->network();
  const std::pair<const char*, const std::set<Bytes>*> chains[] = {{"receiving", &keys.receiving},
                                                                    {"change", &keys.change}};
  // Chain 0 is receiving and chain 1 is change, matching the order of the chains array.
  for (int chain = 0; chain < 2; ++chain) {
    AddressManager& manager = chain == 0 ? account->receiving() : account->change();
    const std::set<Bytes>& old_keys = *chains[chain].second;
    std::set<std::string> derived;
    {
      // The generator lock is held while keys are derived and stored, so no concurrent address
      // generation on this chain can interleave.
      auto guard = co_await manager.address_generator_lock().lock();
      std::vector<AddressKey> rows;
      // The loop is inclusive, so it derives one more index than there are old keys: 3 old keys
      // give indices 0 to 3, four addresses.
      for (std::int64_t index = 0; index <= static_cast<std::int64_t>(old_keys.size()); ++index) {
        const crypto::PublicKey key = manager.get_public_key(index);
        const auto& pubkey = key.pubkey_bytes();
        const auto& chain_code = key.chain_code();
        rows.push_back({key.address(), Bytes(pubkey.begin(), pubkey.end()),
                        Bytes(chain_code.begin(), chain_code.end()), key.n(), key.depth()});
        derived.insert(key.address());
      }
      co_await account->ledger()->db().add_keys(account->id(), manager.chain_number(), std::move(rows));
    }
    std::set<std::string> wanted;
    // Old keys are turned into addresses on the account's network and compared by address, not by
    // key bytes.
    for (const Bytes& key : old_keys) wanted.insert(crypto::public_key_to_address(network, key));
    const std::size_t lost = missing(wanted, derived);
    // Both outcomes are only logged; a partial migration neither throws nor stops start-up.
    if (lost == 0)
      VLOG_INFO(logger(), "Successfully migrated {} {} addresses.", wanted.size(), chains[chain].first);
    else
      VLOG_AT(logger(), spdlog::level::err, "Failed to migrate {} {} addresses!", lost, chains[chain].first);
  }
}

}  // namespace vorn::wallet
