// Wallets: locking as one, encryption on disk, the sync hash, packing and merging a received
// wallet, over real files and a real wallet database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "account_test_support.h"
#include "crypto/mnemonic.h"
#include "error/errors.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "wallet/wallet_test_support.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::TestManager;

// Runs fn and returns the what() text of any std::exception it throws, or "(no error)" if it
// returns normally; this lets a test compare exact error texts.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::string read_file(const fs::path& path) {
  // Opened in binary mode so the test can search the saved bytes for secrets; a file that cannot
  // be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Preferences whose timestamps do not move with the clock.
TimestampedPreferences fixed_preferences(json data = json::object()) {
  // The time source is a lambda that always returns 1700000000, so every set() stamps the same
  // time and hashes and merge outcomes repeat from run to run.
  return TimestampedPreferences(std::move(data), [] { return std::int64_t{1700000000}; });
}

// Fixture giving each test its own io_context, its own temporary directory, a TestManager rooted
// in that directory, and two freshly generated seed phrases, so no test sees another's files or
// keys.
class WalletTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Hands the coroutine to test::run on the fixture's io_context and returns its result, so
    // async wallet calls read as plain calls inside a test.
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  std::unique_ptr<Wallet> make_wallet(const std::string& file = "wallet.json") {
    // The wallet is named "Test" and is backed by a file in the test's own directory; later tests
    // reopen that file by the same path.
    return std::make_unique<Wallet>("Test", fixed_preferences(), WalletStorage(dir / file));
  }
  // Builds an account from a dict carrying the seed and modified_on 100. The returned reference
  // survives later adds because accounts() holds unique_ptrs, as the .get() checks below rely on.
  Account& add(Wallet& wallet, const std::string& phrase, const std::string& ledger_id = "vrc_mainnet") {
    json entry = {{"seed", phrase}, {"modified_on", 100}};
    return Account::from_dict(manager.ledger(ledger_id), wallet, entry);
  }

  asio::io_context io;
  test::TempDir dir{"vorn_wallet"};
  // Declared after dir on purpose: members are built in declaration order, and the manager needs
  // dir.path() to exist.
  TestManager manager{io, dir.path()};
  const std::string phrase1 = crypto::Mnemonic().make_seed();
  const std::string phrase2 = crypto::Mnemonic().make_seed();
};

TEST_F(WalletTest, LockingRulesAndTheirMessages) {
  auto wallet = make_wallet();
  Account& account = add(*wallet, phrase1);
  add(*wallet, phrase2);
  EXPECT_FALSE(wallet->is_locked());
  EXPECT_FALSE(wallet->is_encrypted());
  // Locking is refused before any encryption, and the exact message is part of the contract.
  EXPECT_EQ(message_of([&] { wallet->lock(); }), "Cannot lock an unencrypted wallet, encrypt first.");
  EXPECT_EQ(message_of([&] { run(wallet->encrypt("")); }), "Cannot encrypt with blank password.");
  // A successful encrypt returns true but leaves the wallet unlocked; only lock() below puts the
  // accounts into their encrypted state in memory.
  EXPECT_TRUE(run(wallet->encrypt("pw")));
  EXPECT_TRUE(wallet->is_encrypted());
  EXPECT_FALSE(wallet->is_locked());
  wallet->lock();
  EXPECT_TRUE(wallet->is_locked());
  EXPECT_TRUE(account.encrypted());

  // Each entry pairs a call with the exact message it must fail with while the wallet is locked;
  // the last entry fails whether or not the wallet is locked.
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { run(wallet->encrypt("other")); }, "Cannot re-encrypt a locked wallet, unlock first."},
      {[&] { run(wallet->decrypt()); }, "Cannot decrypt a locked wallet, unlock first."},
      {[&] { wallet->to_json(); }, "Cannot serialize a wallet with locked/encrypted accounts."},
      {[&] { wallet->pack("pw"); }, "Cannot pack a wallet with locked/encrypted accounts."},
      {[&] { wallet->merge(manager, std::nullopt, "{}"); }, "Cannot sync apply on a locked wallet."},
      {[&] { wallet->get_account_or_error("bNope"); }, "Couldn't find account: bNope."},
  };
  for (const auto& [call, message] : refused) EXPECT_EQ(message_of(call), message);

  // A wrong password returns false rather than throwing, and the wallet stays locked.
  EXPECT_FALSE(run(wallet->unlock("wrong")));
  EXPECT_TRUE(wallet->is_locked());
  EXPECT_TRUE(run(wallet->unlock("pw")));
  EXPECT_FALSE(wallet->is_locked());
  EXPECT_EQ(account.seed(), phrase1);
  // Unlocking primes each account's next channel key.
  const auto channel_key = account.private_key()->child(crypto::KeyPath::CHANNEL).child(0);
  // The key is looked up by the public key bytes of CHANNEL child 0, derived independently from
  // the account's private key.
  EXPECT_TRUE(account.get_channel_private_key(channel_key.public_key().pubkey_bytes()));
  EXPECT_TRUE(run(wallet->decrypt()));
  EXPECT_FALSE(wallet->is_encrypted());
  // After decrypt the file holds the seed phrase in the clear, which confirms that decrypt also
  // rewrote the file.
  EXPECT_NE(read_file(dir / "wallet.json").find(phrase1), std::string::npos);

  // With no id, the default account is the first one added; details[0] being marked is_default
  // below agrees.
  EXPECT_EQ(wallet->get_account_or_default(std::nullopt), &account);
  EXPECT_EQ(wallet->get_account_or_default(account.id()), &account);
  // An empty id list means every account, but one unknown id in a non-empty list throws ValueError
  // instead of being skipped.
  EXPECT_EQ(wallet->get_accounts_or_all({}).size(), 2u);
  EXPECT_THROW(wallet->get_accounts_or_all({account.id(), "bNope"}), error::ValueError);
  EXPECT_EQ(wallet->get_accounts_or_all({account.id()}), std::vector<Account*>{&account});
  Account& generated = wallet->generate_account(manager.ledger());
  EXPECT_EQ(wallet->accounts().back().get(), &generated);
  EXPECT_EQ(manager.ledger().accounts.back(), &generated);
  // Eleven spaces means a twelve-word phrase.
  EXPECT_EQ(std::count(generated.seed().begin(), generated.seed().end(), ' '), 11);
  const json details = run(wallet->get_detailed_accounts());
  ASSERT_EQ(details.size(), 3u);
  EXPECT_EQ(details[0]["id"], account.id());
  EXPECT_EQ(details[0]["is_default"], true);
  EXPECT_EQ(details[1]["is_default"], false);
}

// One account that the password does not open leaves every account locked, with the texts it
// had, and nothing in the clear reaches the file.
TEST_F(WalletTest, UnlockIsAllOrNothing) {
  auto wallet = make_wallet();
  Account& first = add(*wallet, phrase1);
  Account& second = add(*wallet, phrase2);
  // Captured while the account is still open, so the file can later be searched for the extended
  // key itself.
  const std::string first_key = first.private_key()->extended_key_string();
  first.encrypt("pw");
  second.encrypt("other");
  // The sealed form is recorded so the test can show that a failed unlock leaves this account
  // exactly as it was, even though "pw" would have opened it.
  const json first_sealed = first.to_dict();
  // Encryption on disk is requested while the wallet holds no password.
  wallet->preferences().set(ENCRYPT_ON_DISK, true);

  EXPECT_FALSE(run(wallet->unlock("pw")));
  EXPECT_TRUE(first.encrypted());
  EXPECT_FALSE(first.private_key());
  EXPECT_EQ(first.to_dict(), first_sealed);
  EXPECT_TRUE(wallet->is_locked());
  EXPECT_FALSE(wallet->encryption_password());

  // Saving while locked must not write any secret; the preference stays true in the file.
  run(wallet->save());
  const std::string text = read_file(dir / "wallet.json");
  for (const std::string& secret : {phrase1, phrase2, first_key}) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(json::parse(text)["preferences"][std::string(ENCRYPT_ON_DISK)]["value"], true);
}

TEST_F(WalletTest, SavingEncryptsOnDiskWhenAsked) {
  ::umask(022);
  auto wallet = make_wallet();
  Account& account = add(*wallet, phrase1);
  run(wallet->save());
  EXPECT_EQ(fs::status(dir / "wallet.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(read_file(dir / "wallet.json").find(phrase1), std::string::npos);

  // Written on a worker, as the service does.
  boost::asio::thread_pool files(1);
  // A single-thread pool, so the write in encrypt runs off the test thread; the file read right
  // after shows the write has finished by the time encrypt returns.
  wallet->set_file_pool(&files);
  run(wallet->encrypt("pw"));
  const std::string text = read_file(dir / "wallet.json");
  EXPECT_EQ(text.find(phrase1), std::string::npos);
  EXPECT_EQ(text.find(account.private_key()->extended_key_string()), std::string::npos);
  const json saved = json::parse(text);
  EXPECT_EQ(saved["accounts"][0]["encrypted"], true);
  EXPECT_FALSE(account.encrypted());  // only the file is encrypted

  // Read back: locked until the password is given.
  auto loaded = Wallet::from_storage(WalletStorage(dir / "wallet.json"), manager);
  EXPECT_EQ(loaded->id(), "wallet.json");
  EXPECT_EQ(loaded->name(), "Test");
  EXPECT_TRUE(loaded->is_locked());
  EXPECT_EQ(message_of([&] { loaded->hash(); }),
            "Encryption is enabled but no password is available, cannot generate hash.");
  EXPECT_TRUE(run(loaded->unlock("pw")));
  EXPECT_EQ(loaded->default_account()->seed(), phrase1);
  // After unlock, the accounts serialize exactly as the wallet that wrote them.
  EXPECT_EQ(loaded->to_dict()["accounts"], wallet->to_dict()["accounts"]);
  EXPECT_NO_THROW(loaded->hash());

  // Asked to encrypt with no password known while unlocked: written in the clear, the
  // preference reset.
  auto forgetful = Wallet::from_storage(WalletStorage(dir / "wallet.json"), manager);
  EXPECT_TRUE(run(forgetful->unlock("pw")));
  // The new wallet copies preferences that have encryption on disk set, but it never received a
  // password, so save has no key to use.
  auto reloaded = std::make_unique<Wallet>("Again", fixed_preferences(forgetful->preferences().data()),
                                           WalletStorage(dir / "plain.json"));
  add(*reloaded, phrase2);
  run(reloaded->save());
  // The save turns the preference off, so the saved state matches the plain file.
  EXPECT_EQ(reloaded->preferences().get(ENCRYPT_ON_DISK), false);
  EXPECT_NE(read_file(dir / "plain.json").find(phrase2), std::string::npos);
}

TEST_F(WalletTest, SyncHashFollowsNamesGapsKeysPreferencesAndPassword) {
  auto wallet = make_wallet();
  Account& account = add(*wallet, phrase1);
  add(*wallet, phrase2);
  // Every hash seen so far is kept. changed() requires each new hash to differ from all earlier
  // ones, not only from the one before it.
  std::vector<std::string> seen{utils::hex_encode(wallet->hash())};
  const auto changed = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::string now = utils::hex_encode(wallet->hash());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), now), seen.end());
    seen.push_back(now);
  };
  // The same wallet gives the same hash.
  EXPECT_EQ(utils::hex_encode(wallet->hash()), seen.front());

  json renamed = account.to_dict();
  renamed["name"] = "renamed";
  // 200 is later than the 100 set by add(), so merge takes the new name.
  renamed["modified_on"] = 200;
  account.merge(renamed);
  changed("name");
  // A reference dynamic_cast throws std::bad_cast if the change generator is not
  // HierarchicalDeterministic, which would fail the test.
  dynamic_cast<HierarchicalDeterministic&>(account.change()).set_gap(9);
  changed("gap");
  account.add_channel_private_key(testing::key(4));
  changed("channel key");
  wallet->preferences().set("theme", "dark");
  changed("preference");
  run(wallet->encrypt("pw"));
  changed("encrypted");
  // Same wallet, new password: a different hash shows the password itself is part of the hash.
  run(wallet->encrypt("pw2"));
  changed("password");
}

TEST_F(WalletTest, PackAndUnpack) {
  auto wallet = make_wallet();
  add(*wallet, phrase1);
  // A non-ASCII value checks that text survives packing and unpacking unchanged.
  wallet->preferences().set("theme", "d\u00e4rk");
  const std::string packed = wallet->pack("pw");
  const auto raw = utils::base64_decode(packed);
  // The packed value is base64; its decoded bytes start with this fixed 12-character header.
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 12), "s:8192:16:1:");
  EXPECT_EQ(Wallet::unpack("pw", packed), wallet->to_dict());
  // Comparing dump() text, not only the values, shows unpack keeps the key order of to_json, since
  // ordered_json preserves insertion order.
  EXPECT_EQ(Wallet::unpack("pw", packed).dump(), json::parse(wallet->to_json()).dump());
  EXPECT_THROW(Wallet::unpack("wrong", packed), error::InvalidPasswordError);
}

TEST_F(WalletTest, MergingAReceivedWallet) {
  auto local = std::make_unique<Wallet>(
      "Local", fixed_preferences(json{{"theme", {{"value", "dark"}, {"ts", 100}}},
                                      {"lang", {{"value", "en"}, {"ts", 200}}}}),
      WalletStorage(dir / "local.json"));
  Account& mine = add(*local, phrase1);
  mine.add_channel_private_key(testing::key(1));

  Wallet remote("Remote", fixed_preferences(json{{"theme", {{"value", "light"}, {"ts", 100}}},
                                                 {"lang", {{"value", "fr"}, {"ts", 150}}},
                                                 {"new", {{"value", 1}, {"ts", 5}}}}));
  // Same seed as the local account but modified_on 300, later than local's 100, so its name wins
  // the merge.
  json entry = {{"seed", phrase1}, {"name", "from afar"}, {"modified_on", 300}};
  Account& theirs = Account::from_dict(manager.ledger(), remote, entry);
  theirs.add_channel_private_key(testing::key(2));
  Account& added_remotely = add(remote, phrase2, "vrc_testnet");

  // A received wallet with an account that cannot be read or merged changes nothing.
  for (const json& bad : {json{{"ledger", "vrc_mainnet"}, {"name", "no keys"}},
                          json{{"ledger", "vrc_mainnet"}, {"seed", phrase1}, {"modified_on", 900},
                               {"address_generator", {{"name", "single-address"}}}},
                          json{{"ledger", "vrc_mainnet"}, {"seed", phrase1}, {"certificates", {{"a", 1}}}}}) {
    json broken = remote.to_dict();
    broken["accounts"].push_back(bad);
    EXPECT_THROW(local->merge(manager, std::nullopt, broken.dump()), error::ValueError) << bad.dump();
    EXPECT_EQ(local->preferences().get("theme"), "dark");
    EXPECT_EQ(local->accounts().size(), 1u);
    EXPECT_EQ(mine.name(), "Account #" + mine.id());
  }

  // With a password, merge takes the packed string; it returns accounts added and accounts merged.
  // Theme timestamps tie at 100, so the received value wins. For lang, 200 beats 150, so ours
  // stays. A key only the remote has is added.
  const auto [added, merged] = local->merge(manager, std::string("pw"), remote.pack("pw"));
  EXPECT_EQ(local->preferences().get("theme"), "light");  // equal timestamps: the received one
  EXPECT_EQ(local->preferences().get("lang"), "en");      // ours is newer
  EXPECT_EQ(local->preferences().get("new"), 1);
  ASSERT_EQ(merged, std::vector<Account*>{&mine});
  EXPECT_EQ(mine.name(), "from afar");
  // Channel keys are combined: one local key and one received key make two.
  EXPECT_EQ(mine.channel_keys().size(), 2u);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->id(), added_remotely.id());
  EXPECT_EQ(added[0]->ledger(), &manager.ledger("vrc_testnet"));
  EXPECT_EQ(added[0]->wallet(), local.get());
  // The added account is placed on the testnet ledger named in the entry and owned by the local
  // wallet.
  EXPECT_EQ(manager.ledger("vrc_testnet").accounts.back(), added[0]);
  EXPECT_EQ(local->accounts().size(), 2u);

  // The plain document merges the same way; merging twice adds nothing.
  const auto again = local->merge(manager, std::nullopt, remote.to_json());
  // The second merge finds both received accounts already present: nothing is added, and both are
  // reported as merged.
  EXPECT_TRUE(again.first.empty());
  EXPECT_EQ(again.second.size(), 2u);
}

TEST_F(WalletTest, FilesPlaceAccountsOnTheirLedgers) {
  auto wallet = make_wallet();
  add(*wallet, phrase1);
  add(*wallet, phrase2, "vrc_testnet");
  run(wallet->save());
  auto loaded = Wallet::from_storage(WalletStorage(dir / "wallet.json"), manager);
  ASSERT_EQ(loaded->accounts().size(), 2u);
  EXPECT_EQ(loaded->accounts()[0]->ledger(), &manager.ledger("vrc_mainnet"));
  EXPECT_EQ(loaded->accounts()[1]->ledger(), &manager.ledger("vrc_testnet"));
  // A save and reload round-trips to the same dict, and each account goes back to the ledger it
  // was saved on.
  EXPECT_EQ(loaded->to_dict(), wallet->to_dict());

  // A missing file is an empty wallet; an unknown ledger is refused.
  auto empty = Wallet::from_storage(WalletStorage(dir / "missing.json"), manager);
  // A missing file yields a wallet with the default name, no accounts and a null default account,
  // not an error.
  EXPECT_EQ(empty->name(), "My Wallet");
  EXPECT_TRUE(empty->accounts().empty());
  EXPECT_EQ(empty->default_account(), nullptr);
  json document = wallet->to_dict();
  document["accounts"][0]["ledger"] = "vrc_elsewhere";
  WalletStorage(dir / "odd.json").write(document);
  // One account naming a ledger the manager does not know makes the whole load throw ValueError.
  EXPECT_THROW(Wallet::from_storage(WalletStorage(dir / "odd.json"), manager), error::ValueError);
}

}  // namespace
}  // namespace vorn::wallet
