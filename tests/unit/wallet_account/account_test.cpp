// Accounts over a real wallet database: address chains and their gaps (derivations checked by
// an independent Python derivation), entries, encryption, merging, channel keys, balances
// and funding.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "account_test_support.h"
#include "crypto/address.h"
#include "crypto/mnemonic.h"
#include "crypto/python_oracle.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "wallet/wallet_crypto.h"
#include "wallet/wallet_test_support.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using testing::TestLedger;
using testing::TestManager;

// Tests drive Account coroutines to completion through the fixture's run helpers on one
// io_context. TestManager supplies a mainnet and a testnet ledger, each over its own database in a
// temporary directory, and the fixture wallet stores itself as wallet.json in the same directory,
// so tests can check saving by whether that file exists. Helpers write state straight into the
// database: use gives an address a history, receive and save store a verified transaction at a
// chosen height, and records lists a chain's addresses by index. Each test builds accounts with
// Account::from_dict, then checks derivation, entry round trips, the database, the ledger's
// recorded announcements and broadcasts, and the wallet file.
const std::string PHRASE =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Returns the what() text of a std::exception thrown by fn, or the fixed text (no error) when fn
// returns normally, so tests can compare exact messages; exceptions of other types pass through.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Copies the address's hash160 into Bytes, the form taken by output scripts and
// save_transaction_io.
Bytes hash_of(const std::string& address) {
  const auto hash = crypto::address_to_hash160(address);
  return Bytes(hash.begin(), hash.end());
}

// Each test gets a fresh loop, temporary directory, pair of ledgers and wallet, so no database or
// file state carries from one test to the next.
class AccountTest : public ::testing::Test {
 protected:
  // Both overloads hand the awaitable to test::run on the fixture's io and return its result; the
  // void overload is separate because the template's return type cannot be void.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  // Builds an account from an entry holding only a seed phrase, in the fixture wallet unless
  // another is passed; the reference is to the account from_dict creates, which the tests also
  // expect to find at the end of the ledger's accounts.
  Account& from_phrase(const std::string& phrase = PHRASE, Wallet* in = nullptr) {
    json entry = json::object();
    entry["seed"] = phrase;
    return Account::from_dict(ledger(), in ? *in : wallet, entry);
  }
  TestLedger& ledger() { return manager.ledger(); }
  Database& db() { return ledger().db(); }

  // Reads the address records of one chain (0 receiving, 1 change, as the tests use them) through
  // that chain's manager, sorted by index n, so a record's position equals its index while the
  // chain has no holes.
  std::vector<AddressRecord> records(Account& account, int chain) {
    return run(account.address_managers().at(chain)->get_address_records(false, by_index()));
  }
  // Sorts by derivation index ascending; the SQL fragment is passed as it stands.
  static db::Constraints by_index() {
    db::Constraints c;
    c.set("order_by", db::Sql{"n ASC"});
    return c;
  }
  // Gives the address a history of 64 'a' characters followed by :1:, the txid:height: form that
  // save writes, so the address counts as used without any transaction stored.
  void use(const std::string& address) { run(db().set_address_history(address, std::string(64, 'a') + ":1:")); }

  // A confirmed payment of `amount` to the address, saved as the ledger would.
  Transaction receive(const std::string& address, std::int64_t amount, std::uint8_t seed, int height = 5) {
    // One pay-to-pubkey-hash output; callers pass a different seed for each payment to keep the
    // funding transactions apart.
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(amount, hash_of(address)));
    return save(address, testing::funding_tx(std::move(outputs), seed), height);
  }
  // Confirmations are counted against TestLedger::height, which is 10: height 5 gives 6
  // confirmations, height 10 gives 1 and height 4 gives 7. The history string written is
  // txid:height:.
  Transaction save(const std::string& address, Transaction tx, int height) {
    tx.height = height;
    tx.position = 1;
    tx.is_verified = true;
    run(db().save_transaction_io(tx, address, hash_of(address), tx.id() + ":" + std::to_string(height) + ":"));
    return tx;
  }
  // Counts reserved txo rows in the whole database, not only one account's; count(*) always
  // returns a row, so dereferencing it is sound.
  std::int64_t reserved_count() {
    auto row = run(db().db()->execute_fetchone("SELECT count(*) FROM txo WHERE is_reserved", {}, true));
    return (*row)[0].as_int();
  }

  // Declared first so it is built before and destroyed after manager, because ~TestManager still
  // runs the database closes on io; dir also precedes manager because the databases live in it.
  asio::io_context io;
  test::TempDir dir{"vorn_account"};
  TestManager manager{io, dir.path()};
  // Nothing writes wallet.json until the wallet is saved, so tests treat the file's existence as
  // proof that a save happened.
  Wallet wallet{"Test", TimestampedPreferences(), WalletStorage(dir / "wallet.json")};
};

// ---- address chains ----

// Both chains against Python (hashlib PBKDF2 and HMAC-SHA512, python3-ecdsa points, base58
// of python3-bitcoinlib), from the seed phrase up; the private path gives the same addresses.
TEST_F(AccountTest, ChainsMatchAnIndependentDerivation) {
  VORN_REQUIRE_PYTHON_MODULE("ecdsa, bitcoin.base58");
  Account& account = from_phrase();
  // 26 is the 20 receiving plus 6 change addresses of the default gaps.
  const auto added = run(account.ensure_address_gap());
  EXPECT_EQ(added.size(), 26u);
  // The script prints the root address, then one line of chain, index and address for each key, in
  // the same layout that ours builds below, so the two outputs can be compared as single strings.
  const auto oracle = crypto::testing::run_python(R"(
import sys, hashlib, hmac, ecdsa, bitcoin.base58 as b58
G = ecdsa.SECP256k1.generator
seed = hashlib.pbkdf2_hmac('sha512', sys.argv[1].encode(), b'quepid', 2048)
I = hmac.new(b'Bitcoin seed', seed, hashlib.sha512).digest()
root, code = G * int.from_bytes(I[:32], 'big'), I[32:]
def ser(P): return bytes([2 + (P.y() & 1)]) + P.x().to_bytes(32, 'big')
def child(P, c, i):
    I = hmac.new(c, ser(P) + i.to_bytes(4, 'big'), hashlib.sha512).digest()
    return P + G * int.from_bytes(I[:32], 'big'), I[32:]
def address(P):
    payload = b'\x55' + hashlib.new('ripemd160', hashlib.sha256(ser(P)).digest()).digest()
    return b58.encode(payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4])
print('root', address(root))
for chain, count in ((0, 20), (1, 6)):
    Q, c = child(root, code, chain)
    for i in range(count):
        print(chain, i, address(child(Q, c, i)[0]))
)",
                                                  {PHRASE});
  // Requires both that Python produced a result and that the script succeeded before any output is
  // compared.
  ASSERT_TRUE(oracle && oracle->exit_code == 0);
  std::ostringstream ours;
  // The account id is the root key's address, which is the script's first line.
  ours << "root " << account.id() << "\n";
  for (int chain : {0, 1}) {
    for (const auto& record : records(account, chain)) {
      ours << chain << " " << record.n << " " << record.address << "\n";
      // The public derivation and the private key at the same chain and index must give the same
      // address, and every record must belong to this account.
      EXPECT_EQ(account.get_private_key(chain, record.n).address(), record.address);
      EXPECT_EQ(record.account, account.id());
    }
  }
  EXPECT_EQ(ours.str(), oracle->out);
}

TEST_F(AccountTest, GapKeepingAndLargestGap) {
  Account& account = from_phrase();
  run(account.ensure_address_gap());
  EXPECT_EQ(records(account, 0).size(), 20u);
  EXPECT_EQ(records(account, 1).size(), 6u);
  // A second call adds nothing because both gaps are already full; each of the 20 receiving
  // addresses was announced exactly once.
  EXPECT_TRUE(run(account.ensure_address_gap()).empty());
  EXPECT_EQ(ledger().announced[0].size(), 20u);

  // Using receiving address 3 adds exactly indexes 20 to 23.
  use(records(account, 0)[3].address);
  const auto added = run(account.ensure_address_gap());
  ASSERT_EQ(added.size(), 4u);
  const auto all = records(account, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(added[i], all[20 + i].address);

  // unused, used, unused, unused, used, unused...: the largest run a used address ends is 2.
  Account& other = from_phrase(crypto::Mnemonic().make_seed());
  run(other.ensure_address_gap());
  use(records(other, 0)[1].address);
  use(records(other, 0)[4].address);
  // Used indexes 1 and 4 end runs of 1 (index 0) and 2 (indexes 2 and 3), so the largest receiving
  // gap is 2; no change address is used, which gives 0.
  const json gaps = run(other.get_max_gap());
  EXPECT_EQ(gaps["max_receiving_gap"], 2);
  EXPECT_EQ(gaps["max_change_gap"], 0);
  // Nothing beyond the defaults: the wallet is not saved.
  run(other.save_max_gap());
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.json"));
}

// Addresses used out of order (say, by another installation with a larger gap) widen the gap.
TEST_F(AccountTest, SaveMaxGapWidensToTheLargestRunAndSaves) {
  Account& account = from_phrase();
  // Keys 0 to 30 go straight into the database through add_keys, bypassing ensure_address_gap, so
  // index 30 can be used with 30 unused addresses before it.
  std::vector<AddressKey> keys;
  for (int i = 0; i <= 30; ++i) {
    const auto key = account.get_public_key(0, i);
    keys.push_back({key.address(), Bytes(key.pubkey_bytes().begin(), key.pubkey_bytes().end()),
                    Bytes(key.chain_code().begin(), key.chain_code().end()), i, key.depth()});
  }
  run(db().add_keys(account.id(), 0, keys));
  use(keys[30].address);
  // The run ended by index 30 covers indexes 0 to 29; the test expects the receiving gap to become
  // 31, while change, which has no used address, keeps its default 6.
  run(account.save_max_gap());
  EXPECT_EQ(account.to_dict()["address_generator"]["receiving"]["gap"], 31);
  EXPECT_EQ(account.to_dict()["address_generator"]["change"]["gap"], 6);
  // Reading the file confirms that the widened gap was saved as well as set on the account.
  std::ifstream file(dir / "wallet.json");
  const auto saved = json::parse(file);
  EXPECT_EQ(saved["accounts"][0]["address_generator"]["receiving"]["gap"], 31);
}

// Requests started together on the loop share one derivation: every index once.
TEST_F(AccountTest, ConcurrentRequestsNeverDeriveAnIndexTwice) {
  Account& account = from_phrase();
  std::vector<std::string> got;
  int finished = 0;
  // Eight coroutines alternate between change (odd i) and receiving (even i), and all are spawned
  // before the loop runs, so their derivations interleave on one thread.
  for (int i = 0; i < 8; ++i) {
    AddressManager& manager = i % 2 ? account.change() : account.receiving();
    asio::co_spawn(io, manager.get_or_create_usable_address(), [&](std::exception_ptr e, std::string address) {
      EXPECT_FALSE(e);
      got.push_back(address);
      ++finished;
    });
  }
  // Earlier run calls can leave io stopped, and restart is needed before it runs again; run_one
  // then steps handlers one at a time until all eight callbacks fire or nothing is left to run.
  io.restart();
  while (finished < 8 && io.run_one() > 0) {
  }
  ASSERT_EQ(finished, 8);
  // Each chain was announced without duplicates and exactly at its default gap, 20 receiving and 6
  // change, so the interleaved requests shared one derivation.
  for (const auto& [chain, announced] : ledger().announced) {
    EXPECT_EQ(std::set<std::string>(announced.begin(), announced.end()).size(), announced.size());
    EXPECT_EQ(announced.size(), chain == 0 ? 20u : 6u);
  }
  // Indexes that run from 0 with no holes show that no index was skipped or stored twice.
  for (int chain : {0, 1}) {
    const auto all = records(account, chain);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].n, static_cast<std::int64_t>(i));
  }
  // Only a loose shape check: each request received an address string.
  for (const auto& address : got) EXPECT_TRUE(address.size() > 25);
}

// A usable address is handed out until it has been used its allowed number of times.
TEST_F(AccountTest, UsableAddressesComeFromTheUnusedOnes) {
  Account& account = from_phrase();
  // The first usable change address is one of the 6 derived for the change chain.
  const std::string first = run(account.change().get_or_create_usable_address());
  std::set<std::string> change;
  for (const auto& record : records(account, 1)) change.insert(record.address);
  EXPECT_TRUE(change.count(first));
  // Using all 6 change addresses exhausts them, since the default allows one use per address, so
  // the next request must derive a new one.
  for (const auto& address : change) use(address);
  const std::string next = run(account.change().get_or_create_usable_address());
  EXPECT_FALSE(change.count(next));
  // 12 is the original 6 plus 6 more, which restore the gap after the last used index 5.
  EXPECT_EQ(records(account, 1).size(), 12u);
}

// ---- entries ----

TEST_F(AccountTest, EntriesOfEachKind) {
  // The root key is derived from the same phrase and passphrase as the Python script, and every
  // entry kind must give an account whose id is this root's address.
  const auto root = crypto::PrivateKey::from_seed(crypto::kMainNet,
                                                  crypto::Mnemonic::mnemonic_to_seed(PHRASE, "quepid").span());
  struct Case {
    std::string name;
    json entry;
    bool has_private_key;
    std::string generator;
  };
  json seed_entry = {{"seed", PHRASE}};
  json key_entry = {{"private_key", root.extended_key_string()}};
  json watch_entry = {{"public_key", root.public_key().extended_key_string()}, {"name", "watching"}};
  json single_entry = {{"seed", PHRASE}, {"address_generator", {{"name", "single-address"}}}};
  // Generators are compared only where one is given; the seed case pins the complete default
  // generator, including its key order.
  const std::vector<Case> cases = {
      {"seed", seed_entry, true, R"({"name":"deterministic-chain","receiving":{"gap":20,"maximum_uses_per_address":1},"change":{"gap":6,"maximum_uses_per_address":1}})"},
      {"extended private key", key_entry, true, ""},
      {"public key only", watch_entry, false, ""},
      {"single key", single_entry, true, R"({"name":"single-address"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Wallet for each case makes the new account that wallet's default.
    Wallet own;
    Account& account = Account::from_dict(ledger(), own, c.entry);
    EXPECT_EQ(account.id(), root.address());
    EXPECT_EQ(account.private_key().has_value(), c.has_private_key);
    EXPECT_EQ(own.default_account(), &account);
    EXPECT_EQ(ledger().accounts.back(), &account);
    const json out = account.to_dict();
    std::vector<std::string> keys;
    for (const auto& item : out.items()) keys.push_back(item.key());
    // ordered_json keeps insertion order, so this also pins the order of the fields that to_dict
    // writes.
    EXPECT_EQ(keys, (std::vector<std::string>{"ledger", "name", "seed", "encrypted", "private_key", "public_key",
                                              "address_generator", "modified_on", "certificates"}));
    EXPECT_EQ(out["public_key"], root.public_key().extended_key_string());
    // A watch-only account writes an empty private_key instead of omitting the field.
    EXPECT_EQ(out["private_key"], c.has_private_key ? root.extended_key_string() : "");
    if (!c.generator.empty()) {
      EXPECT_EQ(out["address_generator"].dump(), c.generator);
    }
    // Reading the entry back gives the same entry.
    Wallet again;
    // Round trip: reading the written entry back into another wallet must write the same entry.
    EXPECT_EQ(Account::from_dict(ledger(), again, out).to_dict(), out);
  }
  Wallet own;
  Account& watching = Account::from_dict(ledger(), own, watch_entry);
  EXPECT_EQ(watching.name(), "watching");
  // A watch-only account has no private key and gives the same message as an encrypted one.
  EXPECT_EQ(message_of([&] { watching.get_private_key(0, 0); }), "Cannot get private key on encrypted wallet account.");
  // It still derives addresses from the public key; only the length of the result is compared.
  EXPECT_EQ(run(watching.receiving().get_or_create_usable_address()).size(), root.address().size());
  // Another root: this one's chains are in the database already.
  single_entry["seed"] = crypto::Mnemonic().make_seed();
  Account& single = Account::from_dict(ledger(), own, single_entry);
  // A single-address generator serves both chains with one manager.
  EXPECT_EQ(&single.receiving(), &single.change());
  // The only address is the root's own, added by the first call and never again.
  EXPECT_EQ(run(single.ensure_address_gap()), std::vector<std::string>{single.id()});
  EXPECT_TRUE(run(single.ensure_address_gap()).empty());
  EXPECT_EQ(run(single.change().get_or_create_usable_address()), single.id());
  // Even after the address has been used it is still handed out, since it is the only one.
  use(single.id());
  EXPECT_EQ(run(single.receiving().get_or_create_usable_address()), single.id());
  EXPECT_EQ(run(single.get_max_gap())["max_receiving_gap"], 0);
  // With no name in the entry, the name falls back to Account # followed by the id.
  EXPECT_EQ(single.name(), "Account #" + single.id());

  // Entries that cannot be read.
  for (const json& bad : {json{{"name", "no keys"}}, json{{"encrypted", true}, {"seed", "x"}},
                          json{{"seed", 5}}, json{{"seed", PHRASE}, {"address_generator", {{"name", "other"}}}},
                          json{{"seed", PHRASE}, {"address_generator", {{"receiving", {{"gap", -1}}}}}},
                          json{{"public_key", root.extended_key_string()}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(Account::from_dict(ledger(), own, bad), error::ValueError);
  }
}

TEST_F(AccountTest, EncryptionKeepsItsTextsAndRefusesWrongPasswords) {
  Account& account = from_phrase();
  const json clear = account.to_dict();
  // With a password only the entry is encrypted, the same way each time.
  const json sealed = account.to_dict(std::string("pw"));
  EXPECT_EQ(sealed["encrypted"], true);
  EXPECT_NE(sealed["seed"], PHRASE);
  // aes_decrypt returns a result whose text is the plaintext; both the seed and the private key
  // decrypt to their clear values.
  EXPECT_EQ(aes_decrypt("pw", sealed["seed"].get<std::string>()).text, PHRASE);
  EXPECT_EQ(aes_decrypt("pw", sealed["private_key"].get<std::string>()).text, clear["private_key"]);
  EXPECT_EQ(account.to_dict(std::string("pw")), sealed);
  EXPECT_FALSE(account.encrypted());
  EXPECT_EQ(account.to_dict(), clear);

  // Encrypting drops the usable private key and makes to_dict write the same sealed entry as
  // before.
  account.encrypt("pw");
  EXPECT_TRUE(account.encrypted());
  EXPECT_FALSE(account.private_key());
  EXPECT_EQ(account.to_dict(), sealed);
  EXPECT_EQ(message_of([&] { account.encrypt("pw"); }), "Key is already encrypted.");
  EXPECT_EQ(message_of([&] { account.hash(); }), "Cannot hash an encrypted account.");
  EXPECT_EQ(message_of([&] { account.get_private_key(0, 0); }), "Cannot get private key on encrypted wallet account.");

  // A wrong password returns false and leaves the account sealed, with the entry unchanged.
  EXPECT_FALSE(account.decrypt("wrong"));
  EXPECT_EQ(account.to_dict(), sealed);
  EXPECT_TRUE(account.decrypt("pw"));
  EXPECT_EQ(account.to_dict(), clear);
  EXPECT_EQ(message_of([&] { account.decrypt("pw"); }), "Key is not encrypted.");
  // Encrypting again with the same password reproduces the sealed entry exactly.
  account.encrypt("pw");
  EXPECT_EQ(account.to_dict(), sealed);

  // Text that decrypts but is no seed phrase is not taken.
  json entry = sealed;
  // The seed decrypts under pw, but its text is not a seed phrase, so decrypt returns false and
  // the account stays encrypted.
  entry["seed"] = aes_encrypt("pw", "not a seed phrase at all");
  Wallet own;
  Account& odd = Account::from_dict(ledger(), own, entry);
  EXPECT_FALSE(odd.decrypt("pw"));
  EXPECT_TRUE(odd.encrypted());
}

TEST_F(AccountTest, MergeTakesNewerSettingsAndKeepsEveryChannelKey) {
  json entry = {{"seed", PHRASE}, {"name", "mine"}, {"modified_on", 100}};
  Account& account = Account::from_dict(ledger(), wallet, entry);
  const auto a = testing::key(1), b = testing::key(2), c = testing::key(3);
  account.add_channel_private_key(a);
  account.add_channel_private_key(b);

  // modified_on 99 is older than the account's 100, so name and gap must stay; certificates are
  // merged whatever their age.
  json older = account.to_dict();
  older["name"] = "theirs";
  older["modified_on"] = 99;
  older["address_generator"]["receiving"]["gap"] = 40;
  // Received: a new key, and for b's address text that is no key of it.
  older["certificates"] = {{c.address(), c.to_pem()}, {b.address(), "garbage"}};
  // After this merge, c is added and b keeps its own PEM because the received text for b's address
  // is not b's key, which makes 3 keys.
  account.merge(older);
  EXPECT_EQ(account.name(), "mine");
  EXPECT_EQ(account.to_dict()["address_generator"]["receiving"]["gap"], 20);
  EXPECT_EQ(account.channel_keys().size(), 3u);
  EXPECT_EQ(account.channel_keys()[b.address()], b.to_pem());
  EXPECT_EQ(account.channel_keys()[c.address()], c.to_pem());

  json newer = older;
  // 101 is newer, so name, modified_on and gap are taken, while an empty certificates object
  // removes no key.
  newer["modified_on"] = 101;
  newer["certificates"] = json::object();
  account.merge(newer);
  EXPECT_EQ(account.name(), "theirs");
  EXPECT_EQ(account.modified_on(), 101);
  EXPECT_EQ(account.to_dict()["address_generator"]["receiving"]["gap"], 40);
  EXPECT_EQ(account.channel_keys().size(), 3u);

  json other_kind = newer;
  other_kind["modified_on"] = 102;
  other_kind["address_generator"] = {{"name", "single-address"}};
  // A different generator kind is refused, and modified_on stays 101, so the refused merge applied
  // nothing.
  EXPECT_THROW(account.merge(other_kind), error::ValueError);
  EXPECT_EQ(account.modified_on(), 101);
}

// ---- channel keys ----

// A key is no default value, which the loop driver needs.
asio::awaitable<std::optional<crypto::PrivateKey>> next_channel_key(Account& account) {
  // The awaited value is returned as it comes, so the fixture's run can carry the key back to the
  // test.
  co_return co_await account.generate_channel_private_key();
}

TEST_F(AccountTest, DeterministicChannelKeysAdvanceOnlyWhenAChannelTakesOne) {
  Account& account = from_phrase();
  // Channel keys are children of the account's CHANNEL key, with index 0 expected first.
  const auto expected = account.private_key()->child(crypto::KeyPath::CHANNEL);
  const auto first = *run(next_channel_key(account));
  EXPECT_EQ(first.address(), expected.child(0).address());
  // Until a channel takes key 0, asking again returns the same key rather than advancing.
  EXPECT_EQ(run(next_channel_key(account))->address(), first.address());
  const auto& first_pub = first.public_key().pubkey_bytes();
  // A generated key can be found again by its public key bytes.
  ASSERT_TRUE(account.get_channel_private_key(first_pub));
  EXPECT_EQ(account.get_channel_private_key(first_pub)->address(), first.address());

  // A channel of the account carries the first key: the next one is offered.
  const std::string address = run(account.receiving().get_or_create_usable_address());
  schema::Claim claim;
  claim.channel().set_public_key_bytes(first_pub);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "@chan", claim, hash_of(address)));
  save(address, testing::funding_tx(std::move(outputs), 9), 5);
  // Once a channel of the account carries key 0, the next key offered is index 1.
  EXPECT_EQ(run(next_channel_key(account))->address(), expected.child(1).address());

  // Imported keys are found by their public key.
  const auto imported = testing::key(7);
  // An imported key is unknown until added, then found by its public key.
  EXPECT_FALSE(account.get_channel_private_key(imported.public_key().pubkey_bytes()));
  account.add_channel_private_key(imported);
  EXPECT_EQ(account.get_channel_private_key(imported.public_key().pubkey_bytes())->address(), imported.address());
}

TEST_F(AccountTest, SyncedChannelsMoveTheDeterministicIndex) {
  Account& account = from_phrase();
  const auto root = account.private_key()->child(crypto::KeyPath::CHANNEL);
  const auto channel = [&](const crypto::PrivateKey& key) {
    schema::Claim claim;
    claim.channel().set_public_key_bytes(key.public_key().pubkey_bytes());
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "@c", claim, testing::pubkey_hash_of(key)));
    return testing::funding_tx(std::move(outputs), 3);
  };
  // last_known tracks the next deterministic index; a channel advances it only when its key is the
  // key at that index.
  auto& keys = account.deterministic_channel_keys();
  // A channel with key 1 while index 0 is next leaves last_known at 0.
  keys.maybe_generate_deterministic_key_for_channel(channel(root.child(1)).outputs()[0]);  // not the next one
  EXPECT_EQ(keys.last_known(), 0);
  // A channel with key 0 advances last_known to 1 and leaves key 0 in the cache under its address.
  keys.maybe_generate_deterministic_key_for_channel(channel(root.child(0)).outputs()[0]);
  EXPECT_EQ(keys.last_known(), 1);
  EXPECT_TRUE(keys.get_private_key_from_cache(root.child(0).address()));
}

// Channels read through the account carry the wallet's key for them, from whichever of the
// wallet's accounts holds it, and so does the channel attached to a claim it signed; a
// channel whose key the wallet lacks, or a query without channel information, gets none.
TEST_F(AccountTest, ChannelsReadBackCarryTheWalletsKeys) {
  Account& account = from_phrase();
  json other_entry = json::object();
  other_entry["seed"] = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";
  // The second account in the same wallet holds the channel key, so finding it means searching
  // across the wallet's accounts.
  Account& other = Account::from_dict(ledger(), wallet, other_entry);
  const auto held = testing::key(7);
  other.add_channel_private_key(held);
  const std::string address = run(account.receiving().get_or_create_usable_address());
  const auto channel_tx = [&](const crypto::PrivateKey& key, std::string_view name, std::uint8_t seed) {
    schema::Claim claim;
    claim.channel().set_public_key_bytes(key.public_key().pubkey_bytes());
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, name, claim, hash_of(address)));
    return save(address, testing::funding_tx(std::move(outputs), seed), 5);
  };
  const Transaction ours = channel_tx(held, "@ours", 1);
  // Key 8 is held by neither account, so @foreign must come back without a key.
  channel_tx(testing::key(8), "@foreign", 2);
  // A copy of the @ours output given the held key signs the stream, which is then saved at height
  // 6.
  Output signer = ours.outputs()[0];
  signer.private_key = held;
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "s", testing::stream_claim("s"), hash_of(address)));
  Transaction stream = testing::funding_tx(std::move(outputs), 3);
  stream.output(0).sign(signer);
  save(address, stream, 6);

  for (const auto& channel : run(account.get_channels())) {
    SCOPED_TRACE(channel->claim_name());
    EXPECT_EQ(channel->private_key.has_value(), channel->claim_name() == "@ours");
    if (channel->private_key) EXPECT_EQ(channel->private_key->address(), held.address());
  }
  const auto streams = run(account.get_streams());
  ASSERT_EQ(streams.size(), 1u);
  // The stream's channel is attached, carries the key and verifies the stream's signature.
  ASSERT_TRUE(streams[0]->channel);
  ASSERT_TRUE(streams[0]->channel->private_key);
  EXPECT_TRUE(streams[0]->is_signed_by(*streams[0]->channel));
  TxoFilter bare;
  bare.no_channel_info = true;
  // With no_channel_info set, no channel carries a key.
  for (const auto& channel : run(account.get_channels(bare))) EXPECT_FALSE(channel->private_key);
}

// Migration re-keys readable keys by their address and keeps, with a warning, what it cannot
// read; the wallet is saved with the result.
TEST_F(AccountTest, CertificateMigrationKeepsWhatItCannotRead) {
  const auto a = testing::key(1);
  // Certificates are keyed by claim-id text: one readable PEM and one text that is not a key.
  json entry = {{"seed", PHRASE},
                {"certificates", {{"claim-id-of-a", a.to_pem()}, {"claim-id-of-b", "-----BEGIN nothing"}}}};
  Account& account = Account::from_dict(ledger(), wallet, entry);
  // Migration re-keys the readable key under its address, keeps the unreadable entry under its old
  // key and saves the wallet.
  run(account.maybe_migrate_certificates());
  const json expected = {{a.address(), a.to_pem()}, {"claim-id-of-b", "-----BEGIN nothing"}};
  EXPECT_EQ(account.channel_keys(), expected);
  std::ifstream file(dir / "wallet.json");
  EXPECT_EQ(json::parse(file)["accounts"][0]["certificates"], expected);
  // Nothing left to change: no second save.
  std::filesystem::remove(dir / "wallet.json");
  run(account.maybe_migrate_certificates());
  EXPECT_FALSE(std::filesystem::exists(dir / "wallet.json"));
}

// ---- balances and funding ----

TEST_F(AccountTest, BalancesCountConfirmationsAndClaimsAsAsked) {
  Account& account = from_phrase();
  // 3 coins at height 5 to the first receiving address; once it is used, ensure_address_gap and
  // the next request give a different address for the 2 coins at height 10.
  const std::string a1 = run(account.receiving().get_or_create_usable_address());
  receive(a1, 3 * COIN, 1, 5);
  run(account.ensure_address_gap());
  const std::string a2 = run(account.receiving().get_or_create_usable_address());
  receive(a2, 2 * COIN, 2, 10);
  std::vector<Output> outputs;
  // A claim of 1 coin at height 4, which has 7 confirmations at local height 10.
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "thing", testing::stream_claim("t"), hash_of(a2)));
  save(a2, testing::funding_tx(std::move(outputs), 3), 4);

  struct Case {
    int confirmations;
    bool include_claims;
    std::int64_t balance;
  };
  // The local height is 10: three confirmations mean height 8 or below.
  for (const Case& c : {Case{0, false, 5 * COIN}, Case{0, true, 6 * COIN}, Case{3, false, 3 * COIN},
                        Case{3, true, 4 * COIN}, Case{1, false, 5 * COIN}, Case{7, false, 0}, Case{7, true, COIN}}) {
    SCOPED_TRACE(std::to_string(c.confirmations) + (c.include_claims ? " with claims" : ""));
    BalanceOptions options;
    options.confirmations = c.confirmations;
    options.include_claims = c.include_claims;
    EXPECT_EQ(run(account.get_balance(std::move(options))), c.balance);
  }
  // The detailed total includes the claim: 6 coins, or 4 at three confirmations, of which 1 is
  // claims.
  EXPECT_EQ(run(account.get_detailed_balance()).total, 6 * COIN);
  EXPECT_EQ(run(account.get_detailed_balance(3)).total, 4 * COIN);
  EXPECT_EQ(run(account.get_detailed_balance(3)).claims, COIN);
  EXPECT_EQ(run(account.get_utxo_count()), 2);  // the claim is no coin
  EXPECT_EQ(run(account.get_claim_count()), 1);
  EXPECT_EQ(run(account.get_stream_count()), 1);
  EXPECT_EQ(run(account.get_channel_count()), 0);

  // With true the details include the seed; satoshis exclude the claim, coins is satoshis in whole
  // coins, and no channel key means 0 certificates.
  const json details = run(account.get_details(true));
  EXPECT_EQ(details["satoshis"], 5 * COIN);
  EXPECT_EQ(details["coins"], 5.0);
  EXPECT_EQ(details["seed"], PHRASE);
  EXPECT_EQ(details["certificates"], 0);
  EXPECT_FALSE(run(account.get_details()).contains("seed"));
}

TEST_F(AccountTest, FundMovesCoinsBetweenAccounts) {
  Account& from = from_phrase();
  Account& to = from_phrase(crypto::Mnemonic().make_seed());
  const std::string address = run(from.receiving().get_or_create_usable_address());
  // Two separate coins, 3 and 2, at one address.
  receive(address, 3 * COIN, 1);
  receive(address, 2 * COIN, 2);

  // An amount in equal outputs to one change address of the other account, change back here.
  FundOptions split;
  split.amount = COIN;
  split.outputs = 2;
  // COIN split into 2 outputs gives COIN / 2 each, both to one change address of to, and the third
  // output returns change to from.
  const Transaction tx = run(from.fund(to, std::move(split)));
  std::set<std::string> to_change, from_change;
  for (const auto& r : records(to, 1)) to_change.insert(r.address);
  for (const auto& r : records(from, 1)) from_change.insert(r.address);
  ASSERT_EQ(tx.outputs().size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.outputs()[i].amount(), COIN / 2);
    EXPECT_TRUE(to_change.count(*tx.outputs()[i].get_address(crypto::kMainNet)));
  }
  EXPECT_EQ(*tx.outputs()[0].get_address(crypto::kMainNet), *tx.outputs()[1].get_address(crypto::kMainNet));
  EXPECT_TRUE(from_change.count(*tx.outputs()[2].get_address(crypto::kMainNet)));
  // Without broadcast, the inputs spent by the transaction are unreserved again.
  EXPECT_EQ(reserved_count(), 0);  // not broadcast: released
  EXPECT_TRUE(ledger().broadcasts.empty());

  // Everything, less fees, becomes change of the other account; broadcast keeps it reserved.
  // A claim of the account is not spent with the coins.
  std::vector<Output> claim;
  claim.push_back(Output::pay_claim_name_pubkey_hash(COIN, "kept", testing::stream_claim("t"), hash_of(address)));
  save(address, testing::funding_tx(std::move(claim), 3), 5);
  FundOptions all;
  all.everything = true;
  all.broadcast = true;
  // everything spends both coins, giving 2 inputs, but not the claim; the single output is 5 coins
  // less the fee.
  const Transaction everything = run(from.fund(to, std::move(all)));
  EXPECT_EQ(everything.inputs().size(), 2u);
  ASSERT_EQ(everything.outputs().size(), 1u);
  // The output may go to a change address derived after to_change was taken, in which case to
  // holds more than its first 26 addresses.
  EXPECT_TRUE(to_change.count(*everything.outputs()[0].get_address(crypto::kMainNet)) ||
              run(to.get_address_count()) > 26);
  EXPECT_EQ(everything.outputs()[0].amount(), 5 * COIN - everything.fee());
  EXPECT_EQ(ledger().broadcasts, std::vector<std::string>{everything.id()});
  // After broadcast, the two spent coins stay reserved.
  EXPECT_EQ(reserved_count(), 2);

  // A refused broadcast gives the coins back.
  run(db().release_all_outputs());
  ledger().refuse_broadcast = true;
  FundOptions refused;
  refused.amount = COIN;
  refused.broadcast = true;
  // The refused broadcast throws TransactionRejectedError, and the coins must be unreserved
  // afterwards.
  EXPECT_THROW(run(from.fund(to, std::move(refused))), error::TransactionRejectedError);
  EXPECT_EQ(reserved_count(), 0);
}

TEST_F(AccountTest, FundRefusals) {
  Account& from = from_phrase();
  Account& to = from_phrase(crypto::Mnemonic().make_seed());
  json entry = {{"seed", crypto::Mnemonic().make_seed()}};
  // elsewhere is built on the testnet ledger, so a transfer to it crosses ledgers.
  Account& elsewhere = Account::from_dict(manager.ledger("vrc_testnet"), wallet, entry);
  struct Case {
    Account* to;
    std::optional<std::int64_t> amount;
    std::int64_t outputs;
    std::string message;
  };
  // Each case breaks one rule: another ledger, zero or negative outputs, and an amount that is
  // missing or zero; each must fail with its exact message.
  for (const Case& c : {Case{&elsewhere, COIN, 1, "Can only transfer between accounts of the same ledger."},
                        Case{&to, COIN, 0, "outputs must be at least 1."},
                        Case{&to, COIN, -3, "outputs must be at least 1."},
                        Case{&to, std::nullopt, 1, "An amount is required."},
                        Case{&to, 0, 1, "An amount is required."}}) {
    SCOPED_TRACE(c.message);
    FundOptions options;
    options.amount = c.amount;
    options.outputs = c.outputs;
    EXPECT_EQ(message_of([&] { run(from.fund(*c.to, std::move(options))); }), c.message);
  }
  // to has no addresses, so every refusal came before a change address of to was requested.
  EXPECT_TRUE(run(to.get_addresses()).empty());  // refused before anything was derived
}

}  // namespace
}  // namespace vorn::wallet
