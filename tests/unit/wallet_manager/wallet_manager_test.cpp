// The wallet manager over real wallet files and a real wallet database: start-up from the
// settings (the old-format conversion, an empty default wallet, a locked one), lookups,
// transactions from the database or the server, and paying for a priced stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "conf/config.h"
#include "manager_test_support.h"
#include "support/temp_dir.h"
#include "schema/purchase.h"
#include "utils/hex.h"
#include "wallet/amount.h"
#include "wallet/manager/wallet_manager.h"
#include "wallet/wallet_test_support.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing::FakeFactory;
using testing::FakeManagedLedger;

// Twelve-word recovery phrase shared by the old-format document and the current-format file, so
// both load as the same account.
constexpr const char* kPhrase =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string instead
// of an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file's contents, or creates it, writing the text byte for byte.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs fn and returns the what() text of an E it throws, or "(no error)" if it returns normally,
// so a missing throw shows up as a readable mismatch. Exceptions of other types propagate out of
// the test.
template <class E>
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// Converts amounts at fixed rates: VRC itself, 40 VRC a USD.
class FixedRates : public FeeConverter {
 public:
  // Scales the decimal to eight places, truncating toward zero, then applies the rate. Example:
  // "10" USD scales to 1000000000 and times 40 gives 40000000000 dewies, the 400.0 VRC in the
  // purchase errors.
  std::int64_t to_dewies(const std::string& currency, const schema::Decimal& amount) override {
    const std::int64_t dewies = amount.scaled(8, schema::Decimal::Rounding::toward_zero);
    if (currency == "VRC") return dewies;
    if (currency == "USD") return dewies * 40;
    // Any currency other than the two above fails the same way a real conversion would.
    throw error::CurrencyConversionError("Unable to convert " + amount.to_string() + " from " + currency + " to VRC");
  }
};

// Each test gets its own io context, temporary directory and fake factory. The factory records
// every ledger the manager builds, in order, so tests can inspect their configs and counters.
class WalletManagerTest : public ::testing::Test {
 protected:
  // Both overloads hand the coroutine to test::run on the fixture's io context and return its
  // result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  // Points both wallet_dir and data_dir at the temp directory and leaves config empty, so no
  // settings file is read. Keys in extra overwrite these defaults or add new ones.
  json settings(json extra = json::object()) {
    json values = {{"wallet_dir", dir.path().string()}, {"data_dir", dir.path().string()}, {"config", ""}};
    for (auto& [key, value] : extra.items()) values[key] = value;
    return values;
  }
  std::unique_ptr<WalletManager> start_up(conf::Config& config,
                                          std::map<std::string, std::string> environment = {}) {
    // The environment map is passed explicitly rather than read from the process, so tests control
    // variables such as VORN_FEE_PER_NAME_CHAR. nullptr means no file pool.
    return run(WalletManager::from_vornnet_config(config, factory, nullptr, environment));
  }
  // Folder where the tests expect the manager to keep wallet files, under wallet_dir.
  fs::path wallets() const { return dir.path() / "wallets"; }

  // The old-format document of the phrase's account, listing the first receiving and change
  // public keys.
  ojson old_wallet(int receiving, int change) {
    // A throwaway ledger and wallet are needed only to derive the account's keys from the phrase.
    FakeManagedLedger scratch("vrc_mainnet", LedgerConfig{});
    Wallet holder;
    ojson entry = {{"seed", kPhrase}};
    Account& account = Account::from_dict(scratch, holder, entry);
    ojson chains = ojson::object();
    ojson r = ojson::array(), c = ojson::array();
    // Chain 0 supplies the receiving keys and chain 1 the change keys, each hex encoded from index
    // 0 upward.
    for (int i = 0; i < receiving; ++i) r.push_back(utils::hex_encode(account.get_public_key(0, i).pubkey_bytes()));
    for (int i = 0; i < change; ++i) c.push_back(utils::hex_encode(account.get_public_key(1, i).pubkey_bytes()));
    ojson old = ojson::object();
    old["seed"] = kPhrase;
    old["seed_version"] = 11;
    old["use_encryption"] = false;
    old["master_public_keys"] = {{"x/", account.public_key().extended_key_string()}};
    old["master_private_keys"] = {{"x/", account.private_key()->extended_key_string()}};
    old["accounts"] = {{"0", {{"receiving", r}, {"change", c}}}};
    // An empty history is why start-up logs "0 in total on history".
    old["addr_history"] = ojson::object();
    // This certificate map must reappear as the converted account's certificates.
    old["claim_certificates"] = {{"abc", "pem"}};
    // Side effect: records the id derived from the phrase so later checks can compare it with the
    // loaded default account.
    old_account_id = account.id();
    return old;
  }

  asio::io_context io;
  test::TempDir dir{"vorn_manager"};
  FakeFactory factory;
  std::string old_account_id;
};

// ---- the old-format conversion ----

TEST_F(WalletManagerTest, OldFormatFileIsReplacedAndKeptAsNumberedCopies) {
  fs::create_directories(wallets());
  const fs::path path = wallets() / "default_wallet";
  const std::string old_text = old_wallet(3, 2).dump();
  write_file(path, old_text);
  ::chmod(path.c_str(), 0640);

  // The result is empty when nothing was converted. Otherwise it holds the old receiving and
  // change key lists, here 3 and 2.
  const auto keys = migrate_vornum_to_tumix(path);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->receiving.size(), 3u);
  EXPECT_EQ(keys->change.size(), 2u);
  // The untouched old text is kept as a copy numbered from 1.
  EXPECT_EQ(read_file(wallets() / "old_vornum_wallet_1"), old_text);
  // The rewritten file keeps the 0640 mode set above.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
  const ojson document = ojson::parse(read_file(path));
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["name"], "My Wallet");
  ASSERT_EQ(document["accounts"].size(), 1u);
  const ojson& account = document["accounts"][0];
  EXPECT_EQ(account["name"], "Main Account");
  EXPECT_EQ(account["ledger"], "vrc_mainnet");
  EXPECT_EQ(account["seed"], kPhrase);
  EXPECT_EQ(account["encrypted"], false);
  EXPECT_EQ(account["certificates"], (ojson{{"abc", "pem"}}));
  // The converted document gets the receiving gap of 20 and change gap of 6 checked here.
  EXPECT_EQ(account["address_generator"]["receiving"]["gap"], 20);
  EXPECT_EQ(account["address_generator"]["change"]["gap"], 6);

  // The converted file is not old-format: nothing more happens to it.
  EXPECT_FALSE(migrate_vornum_to_tumix(path));
  // A second old file in the same folder is kept under the next number.
  write_file(path, old_text);
  // With copy 1 already present, the next conversion writes copy 2 and leaves copy 1 in place.
  ASSERT_TRUE(migrate_vornum_to_tumix(path));
  EXPECT_EQ(read_file(wallets() / "old_vornum_wallet_2"), old_text);
  EXPECT_TRUE(fs::exists(wallets() / "old_vornum_wallet_1"));
}

// Each of these three cases must return empty: a missing file, a file already in the current
// format, and text that is not JSON. None of them may create a backup copy.
TEST_F(WalletManagerTest, NothingToConvertForMissingOrCurrentFiles) {
  fs::create_directories(wallets());
  EXPECT_FALSE(migrate_vornum_to_tumix(wallets() / "none"));
  write_file(wallets() / "current", R"({"version": 1, "name": "x", "accounts": []})");
  EXPECT_FALSE(migrate_vornum_to_tumix(wallets() / "current"));
  write_file(wallets() / "garbage", "not json");
  EXPECT_FALSE(migrate_vornum_to_tumix(wallets() / "garbage"));
  EXPECT_FALSE(fs::exists(wallets() / "old_vornum_wallet_1"));
}

int refuse_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

// Writing the new document fails: the old file must be back where it was, unchanged.
TEST_F(WalletManagerTest, FailedConversionPutsTheOldFileBack) {
  fs::create_directories(wallets());
  const fs::path path = wallets() / "default_wallet";
  const std::string old_text = old_wallet(1, 1).dump();
  write_file(path, old_text);

  // The failure must surface as error::Error, not as a crash or a silently half-written file.
  EXPECT_THROW(migrate_vornum_to_tumix(path, &refuse_rename), error::Error);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_FALSE(fs::exists(wallets() / "old_vornum_wallet_1"));
  // Only the original file may remain, so any temporary or copy file left by the failed attempt
  // fails the test.
  for (const auto& entry : fs::directory_iterator(wallets()))
    EXPECT_EQ(entry.path().filename(), "default_wallet") << "left behind: " << entry.path();
}

// The three log lines report the key counts found in the old file and how many were migrated.
TEST_F(WalletManagerTest, StartUpConvertsAndDerivesTheOldAddresses) {
  fs::create_directories(wallets());
  write_file(wallets() / "default_wallet", old_wallet(3, 2).dump());
  conf::Config config(settings());
  testing::LogCapture log;
  auto manager = start_up(config);
  EXPECT_TRUE(log.has("Wallet migrator found 3 receiving addresses and 2 change addresses. 0 in total on history."));
  EXPECT_TRUE(log.has("Successfully migrated 3 receiving addresses."));
  EXPECT_TRUE(log.has("Successfully migrated 2 change addresses.")) << log.text();

  ASSERT_TRUE(manager->default_account());
  EXPECT_EQ(manager->default_account()->id(), old_account_id);
  EXPECT_TRUE(fs::exists(wallets() / "old_vornum_wallet_1"));
  // Indexes 0..3 and 0..2 were stored; the database is closed again afterwards.
  FakeManagedLedger& ledger = *factory.made.at(0);
  // The ledger has to be started again before reading addresses, because its database is closed
  // after start-up.
  run(ledger.start());
  Account& account = *manager->default_account();
  const auto receiving = run(account.receiving().get_addresses());
  const auto change = run(account.change().get_addresses());
  EXPECT_EQ(receiving.size(), 4u);
  EXPECT_EQ(change.size(), 3u);
  // Every address the old file listed is one of the account's now.
  const ojson old = old_wallet(3, 2);
  // Pairs each chain name with the addresses stored for it, so both chains go through one check.
  for (const auto& [chain, stored] : {std::pair{"receiving", receiving}, std::pair{"change", change}}) {
    for (const auto& key : old["accounts"]["0"][chain]) {
      // Rebuilds the main-net address from each old hex public key to compare it with the derived
      // ones.
      const std::string address = crypto::public_key_to_address(crypto::kMainNet, utils::hex_decode(key.get<std::string>()));
      EXPECT_NE(std::find(stored.begin(), stored.end(), address), stored.end()) << chain << " " << address;
    }
  }
  run(ledger.stop());
}

// ---- start-up from the settings ----

TEST_F(WalletManagerTest, StartUpGivesAnEmptyWalletAnAccountAndSavesIt) {
  // The chosen coin selection strategy must reach the ledger unchanged.
  conf::Config config(settings({{"coin_selection_strategy", "branch_and_bound"}}));
  testing::LogCapture log;
  auto manager = start_up(config, {{"VORN_FEE_PER_NAME_CHAR", "200000"}});
  EXPECT_TRUE(log.has("Wallet at default_wallet is empty, generating a default account.")) << log.text();

  ASSERT_EQ(factory.made.size(), 1u);
  FakeManagedLedger& ledger = *factory.made[0];
  EXPECT_EQ(ledger.network().ledger_id, "vrc_mainnet");
  EXPECT_EQ(ledger.strategy, "branch_and_bound");
  EXPECT_EQ(ledger.config().data_path, dir.path());
  // The fee per name character comes from the injected environment value 200000.
  EXPECT_EQ(ledger.config().fee_per_name_char, 200000);
  // No servers were set, so the explicit server list stays empty.
  EXPECT_TRUE(ledger.config().network.explicit_servers.empty());
  // With no setting given, the ledger's transaction cache size is expected to be 131072.
  EXPECT_EQ(ledger.config().tx_cache_size, 131072);

  ASSERT_EQ(manager->wallets().size(), 1u);
  Account* account = manager->default_account();
  ASSERT_NE(account, nullptr);
  const ojson saved = ojson::parse(read_file(wallets() / "default_wallet"));
  ASSERT_EQ(saved["accounts"].size(), 1u);
  // The file written at start-up already holds the generated account's public key.
  EXPECT_EQ(saved["accounts"][0]["public_key"], account->public_key().extended_key_string());

  // Loaded again, the saved account is the default one; nothing new is generated.
  FakeFactory again;
  // A fresh factory and the default arguments show that the saved file alone decides which account
  // becomes the default.
  auto reloaded = run(WalletManager::from_vornnet_config(config, again));
  EXPECT_EQ(reloaded->default_account()->id(), account->id());
}

// Each daemon chain name maps to one ledger id, and an unknown chain name is a ValueError.
TEST_F(WalletManagerTest, StartUpPicksTheLedgerOfTheChain) {
  struct Case {
    const char* blockchain;
    const char* ledger;
  };
  for (const Case& c : {Case{"vorncrd_main", "vrc_mainnet"}, Case{"vorncrd_testnet", "vrc_testnet"},
                        Case{"vorncrd_regtest", "vrc_regtest"}}) {
    EXPECT_EQ(ledger_id_for_blockchain(c.blockchain), c.ledger);
  }
  EXPECT_THROW(ledger_id_for_blockchain("bitcoin"), error::ValueError);
  conf::Config config(settings({{"blockchain_name", "vorncrd_regtest"}}));
  // Choosing regtest in the settings selects both the manager's ledger and the default account's
  // ledger.
  auto manager = start_up(config);
  EXPECT_EQ(manager->ledger().network().ledger_id, "vrc_regtest");
  EXPECT_EQ(manager->default_account()->ledger()->id(), "vrc_regtest");
  // A wallet file's account on another network gets that network's ledger, its files in the
  // wallet folder too.
  AccountLedger& mainnet = manager->get_or_create_ledger("vrc_mainnet");
  ASSERT_EQ(factory.made.size(), 2u);
  // The second ledger built by the factory is the one returned for the mainnet id.
  EXPECT_EQ(&mainnet, factory.made[1]);
  EXPECT_EQ(factory.made[1]->config().data_path, dir.path());
}

// A start cancelled while a ledger waits on a worker returns only once that ledger's start
// has ended: nothing of it may run on after the manager is stopped and dropped.
TEST_F(WalletManagerTest, CancelledStartWaitsForTheLedgersToEnd) {
  conf::Config config(settings({}));
  auto manager = start_up(config);
  FakeManagedLedger& ledger = *factory.made.at(0);
  // One worker thread. hold_start makes the fake ledger's start block on that pool until release
  // is set, keeping it in progress on purpose.
  boost::asio::thread_pool pool(1);
  std::promise<void> release;
  ledger.hold_start = release.get_future().share();
  ledger.hold_pool = &pool;

  boost::asio::cancellation_signal cancel;
  bool done = false;
  bool ledger_still_starting = true;
  // The completion handler runs when the manager's start ends. It notes whether the ledger was
  // still starting at that moment, which is the property under test.
  boost::asio::co_spawn(io, manager->start(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) {
                          done = true;
                          ledger_still_starting = ledger.start_in_progress;
                        }));
  // Bounded: a fault here fails the test rather than hanging it.
  const auto pump_until = [this](const auto& ready) {
    for (int i = 0; i < 2000 && !ready(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  };
  pump_until([&] { return ledger.start_in_progress; });
  ASSERT_TRUE(ledger.start_in_progress);
  // Cancellation arrives while the ledger is still blocked on the worker.
  cancel.emit(boost::asio::cancellation_type::all);
  // The ledger is freed 50 ms after the cancel. A start that returned right away would have
  // finished before this and recorded the ledger as still starting.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  pump_until([&] { return done; });
  releaser.join();
  ASSERT_TRUE(done);
  // Proves the cancelled start waited for the ledger's own start to end.
  EXPECT_FALSE(ledger_still_starting);
  run(manager->stop());
}

TEST_F(WalletManagerTest, WalletIdsArePlainNamesInTheWalletsFolder) {
  const std::filesystem::path folder = dir.path() / "wallets";
  // Ids become plain file names in the folder. "..x" is allowed because it is not the ".."
  // component.
  EXPECT_EQ(wallet_file_path(folder, "default_wallet"), folder / "default_wallet");
  EXPECT_EQ(wallet_file_path(folder, "..x"), folder / "..x");
  // Rejected ids are a parent reference, a nested name, "..", ".", empty, an absolute path, and a
  // name with an embedded NUL. The three-argument constructor keeps the NUL in the string.
  for (const std::string bad : {std::string("../x"), std::string("a/b"), std::string(".."), std::string("."),
                                std::string(), std::string("/etc/passwd"), std::string("a\0b", 3)})
    EXPECT_THROW(wallet_file_path(folder, bad), error::ValueError) << bad;

  // A settings file naming a wallet outside the folder stops start-up; nothing is written there.
  conf::Config config(settings({{"wallets", json::array({"default_wallet", "../outside"})}}));
  // One bad id among the wallets stops the whole start-up with ValueError.
  EXPECT_THROW(start_up(config), error::ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
}

TEST_F(WalletManagerTest, RegressionTestGenesisComesFromTheEnvironment) {
  conf::Config config(settings({{"blockchain_name", "vorncrd_regtest"}}));
  const std::string genesis(64, 'a');
  // On regtest the genesis hash is read from the injected environment. An absent variable leaves
  // it empty.
  EXPECT_EQ(ledger_config_from_settings(config, {{{"VORN_REGTEST_GENESIS_HASH", genesis}}}).regtest_genesis_hash,
            genesis);
  EXPECT_FALSE(ledger_config_from_settings(config, std::map<std::string, std::string>{}).regtest_genesis_hash);
  // Only 64 lowercase hex characters are accepted. A short value, uppercase, a non-hex character
  // and an empty string are each a ValueError.
  for (const std::string bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g", std::string()})
    EXPECT_THROW(ledger_config_from_settings(config, {{{"VORN_REGTEST_GENESIS_HASH", bad}}}), error::ValueError) << bad;
}

TEST_F(WalletManagerTest, StartUpMarksALockedWalletEncryptOnDisk) {
  {
    // The inner scope drops the first manager before the file is edited and loaded again.
    conf::Config config(settings());
    auto manager = start_up(config);
    // encrypt() reports success and stores the account as encrypted in the file.
    EXPECT_TRUE(run(manager->default_wallet()->encrypt("secret")));
  }
  // encrypt() set the preference; a wallet locked without it (an older file) gets it.
  ojson document = ojson::parse(read_file(wallets() / "default_wallet"));
  ASSERT_TRUE(document["accounts"][0]["encrypted"].get<bool>());
  // Emptying the preferences makes the file look like one locked before the preference existed.
  document["preferences"] = ojson::object();
  write_file(wallets() / "default_wallet", document.dump());

  conf::Config config(settings());
  auto manager = start_up(config);
  // On reload the wallet counts as locked, and start-up adds ENCRYPT_ON_DISK with value true and
  // saves it.
  EXPECT_TRUE(manager->check_locked());
  EXPECT_EQ(manager->default_wallet()->preferences().get(ENCRYPT_ON_DISK), true);
  const ojson saved = ojson::parse(read_file(wallets() / "default_wallet"));
  EXPECT_EQ(saved["preferences"][std::string(ENCRYPT_ON_DISK)]["value"], true);
  EXPECT_TRUE(saved["accounts"][0]["encrypted"].get<bool>());
}

TEST_F(WalletManagerTest, DefaultServerListIsNeverKeptAsAChoice) {
  conf::Config probe(settings());
  // Reads the built-in server list so the test can set exactly that list as a user choice.
  const json defaults = probe.default_of("vornum_servers");
  conf::Config config(settings({{"vornum_servers", defaults}}));
  ASSERT_TRUE(config.is_set("vornum_servers"));
  // Start-up must unset a server list that equals the defaults.
  start_up(config);
  EXPECT_FALSE(config.is_set("vornum_servers"));

  // A list that differs from the defaults stays set.
  conf::Config chosen(settings({{"vornum_servers", json::array({json::array({"127.0.0.1", 50001})})}}));
  FakeFactory other;
  auto manager = run(WalletManager::from_vornnet_config(chosen, other));
  EXPECT_TRUE(chosen.is_set("vornum_servers"));
  // Before reset the chosen list is seen as the ledger's default servers.
  ASSERT_EQ(other.made[0]->config().network.default_servers.size(), 1u);

  // reset(): the user's list becomes the explicit one, the defaults stay defaults.
  run(manager->reset());
  const LedgerConfig& fresh = other.made[0]->config();
  ASSERT_EQ(fresh.network.explicit_servers.size(), 1u);
  EXPECT_EQ(fresh.network.explicit_servers[0].first, "127.0.0.1");
  EXPECT_EQ(fresh.network.default_servers.size(), probe.vornum_servers().size());
  EXPECT_EQ(other.made[0]->stops, 1);
  EXPECT_EQ(other.made[0]->starts, 1);
  run(manager->stop());
}

// With a file pool the conversion and the settings file are written there.
TEST_F(WalletManagerTest, StartUpWritesOnTheFilePool) {
  fs::create_directories(wallets());
  write_file(wallets() / "default_wallet", old_wallet(2, 1).dump());
  const fs::path settings_file = dir.path() / "daemon_settings.yml";
  conf::Config config(settings({{"config", settings_file.string()}}));
  // From here on, settings changes are written to settings_file, which holds the default server
  // list and a port after update_config.
  config.set_persisted();
  const json defaults = config.default_of("vornum_servers");
  config.update_config([&] {
    config.set("vornum_servers", defaults);
    config.set("tcp_port", 4445);
  });
  // Precondition: the server list is on disk before start-up.
  ASSERT_NE(read_file(settings_file).find("vornum_servers"), std::string::npos);

  asio::thread_pool pool(1);
  // Passing the pool makes start-up do the conversion and the settings write on it.
  auto manager = run(WalletManager::from_vornnet_config(config, factory, &pool));
  EXPECT_TRUE(fs::exists(wallets() / "old_vornum_wallet_1"));
  EXPECT_EQ(manager->default_account()->id(), old_account_id);
  const std::string saved = read_file(settings_file);
  // Start-up rewrote the file without the default server list but kept the other settings such as
  // tcp_port.
  EXPECT_EQ(saved.find("vornum_servers"), std::string::npos) << saved;
  EXPECT_NE(saved.find("tcp_port: 4445"), std::string::npos) << saved;
  EXPECT_FALSE(config.is_set("vornum_servers"));
  // Waits for the pool's work to finish before the test ends.
  pool.join();
}

TEST_F(WalletManagerTest, FromConfigLoadsLedgersAndWalletFiles) {
  fs::create_directories(wallets());
  // A current-format file whose only account is on the testnet ledger.
  ojson file = {{"version", 1}, {"name", "Mine"}, {"preferences", ojson::object()},
                {"accounts", ojson::array({ojson{{"seed", kPhrase}, {"ledger", "vrc_testnet"}}})}};
  write_file(wallets() / "mine", file.dump());
  json map = {{"ledgers", {{"vrc_testnet", {{"data_path", dir.path().string()}, {"tx_cache_size", 7}}}}},
              {"wallets", json::array({(wallets() / "mine").string()})}};
  // from_config takes the map directly and returns without a coroutine, building one ledger per
  // configured id.
  auto manager = WalletManager::from_config(map, factory);
  ASSERT_EQ(factory.made.size(), 1u);
  EXPECT_EQ(factory.made[0]->config().tx_cache_size, 7);
  EXPECT_EQ(manager->default_wallet()->name(), "Mine");
  EXPECT_EQ(&manager->ledger(), factory.made[0]);
  // One ledger per network: asking again gives the same one.
  EXPECT_EQ(&manager->get_or_create_ledger("vrc_testnet"), factory.made[0]);
  // Only ids the manager knows can be created, so an unknown network is a ValueError.
  EXPECT_THROW(manager->get_or_create_ledger("vrc_nowhere"), error::ValueError);
  // A wrongly typed ledger setting, here a string cache size, is a ValueError.
  EXPECT_THROW(WalletManager::from_config(json{{"ledgers", {{"vrc_mainnet", {{"tx_cache_size", "x"}}}}}}, factory),
               error::ValueError);
}

// ---- lookups ----

class LoadedManagerTest : public WalletManagerTest {
 protected:
  // Every lookup test runs against a started manager that is stopped again in TearDown.
  void SetUp() override {
    manager = start_up(config);
    ledger = factory.made.at(0);
    run(manager->start());
  }
  void TearDown() override { run(manager->stop()); }

  // A confirmed payment to the account's first receiving address, saved as the ledger would.
  Transaction receive(Account& account, std::int64_t amount, std::uint8_t seed) {
    const std::string address = run(account.receiving().get_or_create_usable_address());
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(amount, testing::hash_of(address)));
    Transaction tx = wallet::testing::funding_tx(std::move(outputs), seed);
    tx.height = 5;
    tx.position = 1;
    tx.is_verified = true;
    run(ledger->db().save_transaction_io(tx, address, testing::hash_of(address), tx.id() + ":5:"));
    return tx;
  }

  // A 5 USD key-fee maximum by default; the purchase test resets it case by case.
  conf::Config config{settings({{"max_key_fee", {{"currency", "USD"}, {"amount", 5.0}}}})};
  std::unique_ptr<WalletManager> manager;
  FakeManagedLedger* ledger = nullptr;
};

TEST_F(LoadedManagerTest, WalletLookupsAndBalances) {
  Wallet& wallet = *manager->default_wallet();
  // Passing no id, or the default wallet's id, returns the default wallet.
  EXPECT_EQ(manager->get_wallet_or_default(std::nullopt), &wallet);
  EXPECT_EQ(manager->get_wallet_or_default("default_wallet"), &wallet);
  EXPECT_EQ(&manager->get_wallet_or_error("default_wallet"), &wallet);
  // The error text names the unknown id.
  EXPECT_EQ(message_of<error::WalletNotLoadedError>([&] { manager->get_wallet_or_error("nope"); }),
            "Wallet nope is not loaded.");
  EXPECT_FALSE(manager->check_locked());
  EXPECT_TRUE(manager->running());

  // Importing a path that does not exist gives an empty wallet registered under the file name,
  // with a balance of 0.
  Wallet& empty = manager->import_wallet(dir.path() / "empty_wallet");
  EXPECT_EQ(run(manager->get_balance(empty)), 0);
  EXPECT_EQ(manager->get_wallet_or_default("empty_wallet"), &empty);
  receive(*manager->default_account(), 3 * COIN, 1);
  // The balance equals the single confirmed 3 COIN output that was received.
  EXPECT_EQ(run(manager->get_balance(wallet)), 3 * COIN);
  EXPECT_EQ(manager->accounts().size(), 1u);
}

TEST_F(LoadedManagerTest, BestBlockHashAndUnusedAddress) {
  // The best block hash follows the ledger's tip, starting at genesis.
  EXPECT_EQ(manager->get_best_blockhash(), ledger->genesis);
  ledger->tip = std::string(64, 'a');
  EXPECT_EQ(manager->get_best_blockhash(), std::string(64, 'a'));

  // The returned address must be a main-net pay-to-key address listed among the account's usable
  // receiving addresses.
  const std::string address = run(manager->get_unused_address());
  EXPECT_TRUE(crypto::is_pubkey_address(crypto::kMainNet, address));
  const auto records = run(manager->default_account()->receiving().get_address_records(true));
  bool usable = false;
  for (const auto& record : records) usable |= record.address == address;
  EXPECT_TRUE(usable);
}

TEST_F(LoadedManagerTest, TransactionFromTheDatabaseOrTheServer) {
  const Transaction mine = receive(*manager->default_account(), COIN, 2);
  // A transaction already in the database is returned from there with its stored height 5. The
  // empty verified list shows the server was not asked.
  auto stored = run(manager->get_transaction(mine.id()));
  ASSERT_TRUE(std::holds_alternative<TransactionPtr>(stored));
  EXPECT_EQ(std::get<TransactionPtr>(stored)->height, 5);
  EXPECT_TRUE(ledger->verified.empty());

  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(COIN, Bytes(20, 7)));
  const Transaction theirs = wallet::testing::funding_tx(std::move(outputs), 9);
  const Transaction pending = wallet::testing::funding_tx({}, 10);
  // A server answer is an array of raw transaction hex followed by its proof, with block height
  // and position.
  ledger->server_txs[theirs.id()] = json::array({utils::hex_encode(theirs.raw()), {{"block_height", 8}, {"pos", 1}}});
  ledger->server_txs[pending.id()] = json::array({utils::hex_encode(pending.raw()), {{"block_height", 0}}});

  // A mined server transaction is verified once, at the height from its proof, here 8.
  auto fetched = run(manager->get_transaction(theirs.id()));
  ASSERT_TRUE(std::holds_alternative<TransactionPtr>(fetched));
  EXPECT_EQ(std::get<TransactionPtr>(fetched)->id(), theirs.id());
  EXPECT_TRUE(std::get<TransactionPtr>(fetched)->is_verified);
  ASSERT_EQ(ledger->verified.size(), 1u);
  EXPECT_EQ(ledger->verified[0].second, 8);
  // In the mempool: nothing to verify against.
  auto unmined = run(manager->get_transaction(pending.id()));
  EXPECT_EQ(std::get<TransactionPtr>(unmined)->height, 0);
  EXPECT_EQ(ledger->verified.size(), 1u);

  // An unknown id is reported as a 404 JSON object instead of an exception.
  auto missing = run(manager->get_transaction(std::string(64, 'f')));
  EXPECT_EQ(std::get<json>(missing), (json{{"success", false}, {"code", 404}, {"message", "transaction not found"}}));
  // Server errors are passed through as JSON with the server's own code and message.
  ledger->server_error.emplace(-32603, std::string("server busy"));
  auto failed = run(manager->get_transaction(std::string(64, 'e')));
  EXPECT_EQ(std::get<json>(failed), (json{{"success", false}, {"code", -32603}, {"message", "server busy"}}));

  // Answers that are not a transaction with its proof are refused, as is another
  // transaction than the one asked for.
  ledger->server_error.reset();
  const std::string hex = utils::hex_encode(theirs.raw());
  // Refused answers: not an array, no proof, a non-string raw, non-hex raw, a string height, a
  // height of 2^40, and a valid transaction whose id differs from the one asked for.
  const json malformed[] = {json::object(), json::array({hex}), json::array({7, json::object()}),
                            json::array({"zz", json::object()}), json::array({hex, {{"block_height", "8"}}}),
                            json::array({hex, {{"block_height", 1LL << 40}}}),
                            json::array({utils::hex_encode(pending.raw()), json::object()})};
  for (const json& answer : malformed) {
    SCOPED_TRACE(answer.dump());
    ledger->server_txs[std::string(64, 'd')] = answer;
    EXPECT_THROW(run(manager->get_transaction(std::string(64, 'd'))), error::ValueError);
  }
  // None of the refused answers reached verification.
  EXPECT_EQ(ledger->verified.size(), 1u);
}

// ---- paying for a stream ----

// A stream claim with the fee, in a transaction of its own, paying its holder's key hash.
std::shared_ptr<Output> priced_stream(const std::string& currency, const std::string& amount,
                                      std::optional<std::string> fee_address = std::nullopt) {
  schema::Claim claim;
  schema::Fee fee = claim.stream().fee();
  // Any currency other than USD is written as a VRC fee.
  if (currency == "USD") fee.set_usd(schema::Decimal::parse(amount));
  else fee.set_vrc(schema::Decimal::parse(amount));
  if (fee_address) fee.set_address(*fee_address);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN / 100, "movie", claim, Bytes(20, 0x42)));
  Transaction tx = wallet::testing::funding_tx(std::move(outputs), 30);
  return std::make_shared<Output>(tx.outputs()[0]);
}

TEST_F(LoadedManagerTest, PurchaseChecksTheMaximumKeyFee) {
  Account& account = *manager->default_account();
  receive(account, 1000 * COIN, 3);
  FixedRates rates;
  // Expected fee recipients: the claim holder's address from hash 0x42, and a separate merchant
  // address from hash 0x24.
  const std::string holder = crypto::hash160_to_address(crypto::kMainNet, Bytes(20, 0x42));
  const std::string merchant = crypto::hash160_to_address(crypto::kMainNet, Bytes(20, 0x24));

  struct Case {
    const char* name;
    json max_key_fee;
    std::string currency, amount;
    bool override_max;
    std::string error;  // empty: the purchase is built
  };
  // Worked limits at 40 VRC per USD. 5 USD caps at 200 VRC, so 10 USD (400 VRC) fails. 0.5 USD
  // caps at 20 VRC, so 20.5 VRC fails. 0.25 USD is 10 VRC, above a 2 VRC cap. 4.99 USD is 199.6
  // VRC, which passes.
  const std::vector<Case> cases = {
      {"usd over usd", {{"currency", "USD"}, {"amount", 5.0}}, "USD", "10", false,
       "Purchase price of 400.0 VRC (10 USD) exceeds maximum configured price of 200.0 VRC (5.0 USD)."},
      {"vrc over usd", {{"currency", "USD"}, {"amount", 0.5}}, "VRC", "20.5", false,
       "Purchase price of 20.5 VRC exceeds maximum configured price of 20.0 VRC (0.5 USD)."},
      {"usd over vrc", {{"currency", "VRC"}, {"amount", 2.0}}, "USD", "0.25", false,
       "Purchase price of 10.0 VRC (0.25 USD) exceeds maximum configured price of 2.0 VRC."},
      {"overridden", {{"currency", "USD"}, {"amount", 5.0}}, "USD", "10", true, ""},
      {"under the maximum", {{"currency", "USD"}, {"amount", 5.0}}, "USD", "4.99", false, ""},
      {"equal to the maximum", {{"currency", "VRC"}, {"amount", 2.0}}, "VRC", "2.0", false, ""},
      // A maximum of nothing allows only free content; only null means no limit.
      {"zero maximum", {{"currency", "VRC"}, {"amount", 0.0}}, "VRC", "2.0", false,
       "Purchase price of 2.0 VRC exceeds maximum configured price of 0.0 VRC."},
      {"no maximum", nullptr, "USD", "10", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The maximum is changed on the live config, and each purchase uses the value set just before
    // it.
    config.set("max_key_fee", c.max_key_fee);
    auto txo = priced_stream(c.currency, c.amount);
    std::vector<Account*> accounts(1, &account);
    if (!c.error.empty()) {
      EXPECT_EQ(message_of<error::KeyFeeAboveMaxAllowedError>(
                    [&] { run(manager->create_purchase_transaction(accounts, *txo, rates, c.override_max)); }),
                c.error);
      continue;
    }
    const Transaction tx = run(manager->create_purchase_transaction(accounts, *txo, rates, c.override_max));
    // The expected output amount is the fee converted by the same rates the manager was given.
    const std::int64_t expected = rates.to_dewies(c.currency, schema::Decimal::parse(c.amount));
    ASSERT_GE(tx.outputs().size(), 2u);
    EXPECT_EQ(tx.outputs()[0].amount(), expected);
    EXPECT_EQ(tx.outputs()[0].get_address(crypto::kMainNet), holder);  // the claim's own address
    EXPECT_EQ(tx.outputs()[1].purchase_data().claim_id(), txo->claim_id());
    // Frees the coins the purchase reserved, so the next case can spend the same funds.
    run(ledger->release_tx(tx));
  }

  // The fee's own address, when it names one, is paid instead.
  config.set("max_key_fee", nullptr);
  // Price 1.5 VRC is 150000000 dewies, paid to the fee's own address.
  auto txo = priced_stream("VRC", "1.5", merchant);
  std::vector<Account*> accounts(1, &account);
  const Transaction tx = run(manager->create_purchase_transaction(accounts, *txo, rates));
  EXPECT_EQ(tx.outputs()[0].get_address(crypto::kMainNet), merchant);
  EXPECT_EQ(tx.outputs()[0].amount(), 150000000);

  // Broadcasting it; a refused broadcast releases the coins.
  run(manager->broadcast_or_release(tx));
  EXPECT_EQ(ledger->broadcasts.back(), tx.id());
  // Gives the account new coins to fund the purchases that follow.
  receive(account, 10 * COIN, 4);
  // From now on every broadcast throws TransactionRejectedError.
  ledger->broadcast_fault = [] { throw error::TransactionRejectedError(); };
  const Transaction refused = run(manager->create_purchase_transaction(accounts, *txo, rates));
  EXPECT_THROW(run(manager->broadcast_or_release(refused)), error::TransactionRejectedError);
  const Transaction retried = run(manager->create_purchase_transaction(accounts, *txo, rates));
  // Spending the same first input again shows the refused transaction's coins were released.
  EXPECT_EQ(retried.inputs()[0].txo_ref().id(), refused.inputs()[0].txo_ref().id());
}

}  // namespace
}  // namespace vorn::wallet
