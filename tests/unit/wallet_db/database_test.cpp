/*
 * Tests the wallet's SQLite database class against a real file. The schema and its migration are
 * checked with the external sqlite3 program, and the rest through the class: stored outputs and
 * inputs, address use counts, balances and their breakdown, reservations, typed output views,
 * daily sums, rewinding and coin selection. SetUp opens a fresh database in a per-test temporary
 * directory and TearDown closes it if one is still held. Holder and holder() register a key under
 * an account, and receive() saves a payment to it along with that address's history entry. Every
 * async call is driven to completion on the fixture's io_context through run().
 */
#include "wallet/db/database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "schema/purchase.h"
#include "schema/support.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "wallet/wallet_test_support.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using db::Constraints;
using db::Sql;
using testing::funding_tx;
using testing::key;
using testing::pubkey_hash_of;

// Fixed program path; the schema test first asserts that the program exists there.
const std::string SQLITE3 = "/usr/bin/sqlite3";

// The sqlite3 program's answer to one statement, lines joined with "\n".
std::string sqlite3(const std::filesystem::path& file, const std::string& sql) {
  // A non-zero exit fails the current test with the statement shown, but the output is still
  // returned.
  const auto result = test::run_process({SQLITE3, file.string(), sql});
  EXPECT_EQ(result.status, 0) << sql;
  auto out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// An account with one receiving address.
struct Holder {
  std::string account;
  crypto::PrivateKey key;
  std::string address() const { return key.address(); }
  Bytes pubkey_hash() const { return pubkey_hash_of(key); }
};

// One history entry has the form "txid:height:". A history is these entries joined together, and
// used_times counts them: two entries give 2, three give 3.
std::string entry(const Transaction& tx) { return tx.id() + ":" + std::to_string(tx.height) + ":"; }

class WalletDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // Guarded because the schema and migration tests reset db; the migration test reopens at its
    // end so there is something to close here.
    if (db) run(db->close());
  }

  void open() {
    // Each open builds a new Database on the same file, so tests that rewrite the file between
    // opens see their changes.
    db = std::make_unique<Database>(dir / "blockchain.db", testing::network());
    run(db->open());
  }
  void reopen() {
    run(db->close());
    open();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  Holder holder(std::uint8_t n) {
    // The account name and key both come from n, so holders with different n never share an
    // account.
    Holder h{"account" + std::to_string(n), key(n)};
    const auto& pub = h.key.public_key();
    // Registered with 0 as add_keys' second argument; the change key in
    // ReceivedPaymentAndOwnPaymentWithChange uses 1 there under the same account.
    AddressKey k{h.address(), Bytes(pub.pubkey_bytes().begin(), pub.pubkey_bytes().end()), Bytes(32, n), n, 1};
    run(db->add_keys(h.account, 0, {k}));
    return h;
  }

  void save(const Transaction& tx, const Holder& h, std::string history = "") {
    // history defaults to empty; receive() passes the transaction's own entry.
    run(db->save_transaction_io(tx, h.address(), h.pubkey_hash(), std::move(history)));
  }

  // A transaction from outside paying `amount` to h (and 1 VRC to a stranger), saved.
  Transaction receive(const Holder& h, std::int64_t amount, std::uint8_t seed, int height = 5, bool verified = true) {
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(amount, h.pubkey_hash()));
    // key(250) is the stranger, so every received transaction also carries one output that is not
    // ours.
    outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(250))));
    Transaction tx = funding_tx(std::move(outputs), seed);
    tx.height = height;
    tx.position = 1;
    tx.is_verified = verified;
    // The address history saved is this transaction's entry only.
    save(tx, h, entry(tx));
    return tx;
  }

  std::int64_t count(const std::string& table) {
    // The table name is pasted into the SQL, so this helper is only called with fixed table names.
    auto row = run(db->db()->execute_fetchone("SELECT count(*) FROM " + table, {}, true));
    return (*row)[0].as_int();
  }
  std::int64_t balance(const Holder& h) { return run(db->get_balance({h.account})); }

  asio::io_context io;
  test::TempDir dir{"vorn_walletdb"};
  std::unique_ptr<Database> db;
};

// ---- schema, by the sqlite3 program ----

const char* const SCHEMA_1_5 = R"SQL(
create table version (version text);
insert into version values ('1.5');
create table pubkey_address (address text primary key, history text, used_times integer not null default 0);
create table tx (txid text primary key, raw blob not null, height integer not null, position integer not null,
    is_verified boolean not null default 0, purchased_claim_id text, day integer);
create table txo (txid text references tx, txoid text primary key, address text references pubkey_address,
    position integer not null, amount integer not null, script blob not null,
    is_reserved boolean not null default 0, txo_type integer not null default 0, claim_id text, claim_name text,
    channel_id text, reposted_claim_id text);
insert into tx values ('t1', x'00', 5, 0, 1, null, null);
insert into txo (txid, txoid, address, position, amount, script, txo_type) values ('t1', 't1:0', 'a1', 0, 700, x'00', 1);
)SQL";

TEST_F(WalletDatabaseTest, SchemaAsTheSqliteProgramSeesIt) {
  ASSERT_TRUE(test::program_exists(SQLITE3));
  // The connection is closed and dropped so the sqlite3 program reads the file with no other
  // handle open.
  run(db->close());
  db.reset();
  const auto file = dir / "blockchain.db";
  // Each row reads cid|name|type|notnull|default|pk. The two non-zero pk values on account_address
  // make its primary key the pair of account and address.
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"version", "0|version|text|0||0"},
      {"account_address",
       "0|account|text|1||1\n1|address|text|1||2\n2|chain|integer|1||0\n3|pubkey|blob|1||0\n"
       "4|chain_code|blob|1||0\n5|n|integer|1||0\n6|depth|integer|1||0"},
      {"pubkey_address", "0|address|text|0||1\n1|history|text|0||0\n2|used_times|integer|1|0|0"},
      {"tx",
       "0|txid|text|0||1\n1|raw|blob|1||0\n2|height|integer|1||0\n3|position|integer|1||0\n"
       "4|is_verified|boolean|1|0|0\n5|purchased_claim_id|text|0||0\n6|day|integer|0||0"},
      {"txo",
       "0|txid|text|0||0\n1|txoid|text|0||1\n2|address|text|0||0\n3|position|integer|1||0\n"
       "4|amount|integer|1||0\n5|script|blob|1||0\n6|is_reserved|boolean|1|0|0\n7|txo_type|integer|1|0|0\n"
       "8|claim_id|text|0||0\n9|claim_name|text|0||0\n10|has_source|bool|0||0\n11|channel_id|text|0||0\n"
       "12|reposted_claim_id|text|0||0"},
      {"txi", "0|txid|text|0||0\n1|txoid|text|0||1\n2|address|text|0||0\n3|position|integer|1||0"},
  };
  // SQLite spells the types it knows in capitals.
  for (const auto& [table, columns] : tables)
    EXPECT_EQ(sqlite3(file, "SELECT cid, name, lower(type), \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                                table + "')"),
              columns);
  EXPECT_EQ(sqlite3(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "account_address\npubkey_address\ntx\ntxi\ntxo\nversion");
  // Automatic primary-key indexes have NULL sql, so this lists only the indexes the schema
  // creates.
  EXPECT_EQ(sqlite3(file, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                          "ORDER BY name"),
            "address_account_idx account_address\nfirst_input_idx txi\ntx_purchased_claim_id_idx tx\n"
            "txi_address_idx txi\ntxo_address_idx txo\ntxo_channel_id_idx txo\ntxo_claim_id_idx txo\n"
            "txo_claim_name_idx txo\ntxo_reposted_claim_idx txo\ntxo_txid_idx txo\ntxo_txo_type_idx txo");
  // claim_id (cid 8) comes before txo_type (cid 7) in this index.
  EXPECT_EQ(sqlite3(file, "PRAGMA index_info(txo_claim_id_idx)"), "0|8|claim_id\n1|7|txo_type");
  // A partial index covering only each transaction's first input, at position 0.
  EXPECT_EQ(sqlite3(file, "SELECT sql FROM sqlite_master WHERE name = 'first_input_idx'"),
            "CREATE INDEX first_input_idx on txi (txid, address) where position=0");
  // WAL mode is stored in the file, so a separate process sees it.
  EXPECT_EQ(sqlite3(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sqlite3(file, "SELECT version FROM version"), "1.6");
}

TEST_F(WalletDatabaseTest, Version15GainsHasSourceAndKeepsItsRowsOtherVersionsAreRecreated) {
  run(db->close());
  db.reset();
  const auto file = dir / "blockchain.db";
  // The database and its WAL and shared-memory files are all removed so sqlite3 builds a clean 1.5
  // file with no stale journal.
  std::filesystem::remove(file);
  std::filesystem::remove(dir / "blockchain.db-wal");
  std::filesystem::remove(dir / "blockchain.db-shm");
  // Runs the whole 1.5 script, which creates the old tables and one tx row with one txo row.
  sqlite3(file, SCHEMA_1_5);
  // Opening a 1.5 file migrates it in place rather than rebuilding it.
  open();
  run(db->close());
  db.reset();
  EXPECT_EQ(sqlite3(file, "SELECT version FROM version"), "1.6");
  // The new column has default 1, so rows kept from 1.5 read has_source 1.
  EXPECT_EQ(sqlite3(file, "SELECT name, type, dflt_value FROM pragma_table_info('txo') WHERE name = 'has_source'"),
            "has_source|bool|1");
  EXPECT_EQ(sqlite3(file, "SELECT txoid, amount, txo_type, has_source FROM txo"), "t1:0|700|1|1");
  EXPECT_EQ(sqlite3(file, "SELECT txid, height FROM tx"), "t1|5");
  // The tables 1.5 lacked are there too.
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM sqlite_master WHERE name IN ('txi', 'account_address', "
                          "'first_input_idx')"),
            "3");

  // Any version other than 1.5 is not migrated: the tables are dropped and recreated empty.
  sqlite3(file, "UPDATE version SET version = '1.4'");
  open();
  run(db->close());
  db.reset();
  EXPECT_EQ(sqlite3(file, "SELECT version FROM version"), "1.6");
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM txo"), "0");
  EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM tx"), "0");
  // In 1.5, txo ended at cid 11, so an added column would sit at cid 12. Finding has_source at cid
  // 10 shows the table was rebuilt from the current layout.
  EXPECT_EQ(sqlite3(file, "SELECT name FROM pragma_table_info('txo') WHERE cid = 10"), "has_source");
  // Reopened so TearDown has a database to close.
  open();
}

// ---- saving and balances ----

TEST_F(WalletDatabaseTest, ReceivedPaymentAndOwnPaymentWithChange) {
  const Holder me = holder(1);
  // A second key under the same account, registered with 1 as add_keys' second argument; it
  // receives the change below.
  const Holder change = [&] {
    Holder h{me.account, key(2)};
    const auto& pub = h.key.public_key();
    run(db->add_keys(me.account, 1, {AddressKey{h.address(), Bytes(pub.pubkey_bytes().begin(), pub.pubkey_bytes().end()),
                                                Bytes(32, 2), 0, 1}}));
    return h;
  }();
  // Received: only the output paying us is stored.
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(2 * COIN, me.pubkey_hash()));
  outputs.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(250))));
  outputs.push_back(Output::pay_pubkey_hash(3 * COIN, me.pubkey_hash()));
  Transaction received = funding_tx(std::move(outputs), 1);
  received.height = 5;
  save(received, me, entry(received));
  // Of the three outputs only the two paying us are stored, so the balance is 2 + 3 = 5 COIN.
  EXPECT_EQ(count("txo"), 2);
  EXPECT_EQ(count("txi"), 0);
  EXPECT_EQ(balance(me), 5 * COIN);

  // Paid out of both coins: a txi per spent output, the payment and the change both stored.
  Transaction paid;
  std::vector<Input> inputs;
  inputs.push_back(Input::spend(received.outputs()[0]));
  inputs.push_back(Input::spend(received.outputs()[2]));
  std::vector<Output> made;
  made.push_back(Output::pay_pubkey_hash(4 * COIN, pubkey_hash_of(key(251))));
  made.push_back(Output::pay_pubkey_hash(COIN - 10000, change.pubkey_hash()));
  paid.add_inputs(std::move(inputs)).add_outputs(std::move(made));
  paid.height = 6;
  save(paid, me, entry(received) + entry(paid));
  // 2 received + the payment + the change. The payment to a stranger is stored because we funded
  // it.
  EXPECT_EQ(count("txo"), 4);
  auto spent = run(db->db()->execute_fetchall("SELECT txid, txoid, address, position FROM txi ORDER BY position", {}, true));
  ASSERT_EQ(spent.size(), 2u);
  EXPECT_EQ(spent[0][0].as_text(), paid.id());
  EXPECT_EQ(spent[0][1].as_text(), received.outputs()[0].id());
  EXPECT_EQ(spent[1][1].as_text(), received.outputs()[2].id());
  // The second input has position 1, matching its place in the transaction.
  EXPECT_EQ(spent[1][3].as_int(), 1);
  EXPECT_EQ(balance(me), COIN - 10000);
  // Saving the same batch again changes nothing.
  save(paid, me, entry(received) + entry(paid));
  EXPECT_EQ(count("txo"), 4);
  EXPECT_EQ(count("txi"), 2);

  // used_times follows the history; three entries give 3.
  auto address = run(db->get_address({{"address", me.address()}}));
  ASSERT_TRUE(address);
  // The stored history has two entries, so used_times is 2.
  EXPECT_EQ(address->used_times, 2);
  EXPECT_EQ(address->account, me.account);
  EXPECT_EQ(address->public_key(testing::network()).address(), me.address());
  run(db->set_address_history(me.address(), entry(received) + entry(paid) + "ab:7:"));
  EXPECT_EQ(run(db->get_address({{"address", me.address()}}))->used_times, 3);
  // The account now has two addresses: the receiving one and the change one.
  EXPECT_EQ(run(db->get_address_count({{"account", me.account}})), 2);

  // The transaction list: both, annotated; the inputs carry the outputs they spend.
  const auto txs = run(db->get_transactions({me.account}));
  ASSERT_EQ(txs.size(), 2u);
  // Ordered by height: paid at 6 comes before received at 5.
  EXPECT_EQ(txs[0]->id(), paid.id());  // newest first
  EXPECT_EQ(txs[0]->outputs()[0].is_my_output, false);
  EXPECT_EQ(txs[0]->outputs()[1].is_my_output, true);
  // The change is ours and was paid from our inputs; the payment output is neither.
  EXPECT_EQ(txs[0]->outputs()[1].is_my_input, true);
  EXPECT_EQ(txs[0]->input_sum(), 5 * COIN);
  // Change minus inputs: (COIN - 10000) - 5 COIN = -(4 COIN + 10000).
  EXPECT_EQ(txs[0]->net_account_balance(), -(4 * COIN + 10000));
  EXPECT_EQ(txs[1]->outputs()[0].is_spent, true);
  EXPECT_EQ(run(db->get_transaction_count({me.account})), 2);
  // An empty account list is refused rather than read as every account.
  EXPECT_THROW(run(db->get_transactions({})), error::ValueError);

  // Internal transfers: the change is one, the payment to another is not.
  TxoFilter filter;
  filter.accounts = {me.account};
  filter.is_my_output = std::nullopt;
  // Outputs where we are on either side, with both is_my flags filled in so internal transfers can
  // be told apart.
  filter.is_my_input_or_output = true;
  filter.include_is_my_input = true;
  filter.include_is_my_output = true;
  const auto txos = run(db->get_txos(filter, {{"txid", paid.id()}}));
  ASSERT_EQ(txos.size(), 2u);
  EXPECT_EQ(txos[0]->is_internal_transfer, false);
  // Rows come back in output order; the change pays us from our own inputs, so only it is
  // internal.
  EXPECT_EQ(txos[1]->is_internal_transfer, true);
  filter.exclude_internal_transfers = true;
  // Excluding internal transfers leaves just the payment.
  EXPECT_EQ(run(db->get_txo_count(filter, {{"txid", paid.id()}})), 1);
}

// One batch holding a payment and the spend of it, the spend first (a batch comes in any
// order): the spend is still linked, and the spent coin leaves the balance.
TEST_F(WalletDatabaseTest, SpendBeforeThePaymentItSpendsInOneBatch) {
  const Holder me = holder(1);
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(2 * COIN, me.pubkey_hash()));
  Transaction received = funding_tx(std::move(outputs), 1);
  received.height = 5;
  Transaction paid;
  std::vector<Input> inputs;
  inputs.push_back(Input::spend(received.outputs()[0]));
  std::vector<Output> made;
  made.push_back(Output::pay_pubkey_hash(COIN, pubkey_hash_of(key(251))));
  made.push_back(Output::pay_pubkey_hash(COIN - 10000, me.pubkey_hash()));
  paid.add_inputs(std::move(inputs)).add_outputs(std::move(made));
  paid.height = 5;
  // The spend comes first in the batch and both transactions share height 5, so nothing in the
  // order helps link the input to the coin it spends.
  const std::vector<const Transaction*> batch{&paid, &received};
  run(db->save_transaction_io_batch(batch, me.address(), me.pubkey_hash(), entry(received) + entry(paid)));
  EXPECT_EQ(count("txi"), 1);
  EXPECT_EQ(count("txo"), 3);  // the payment to the stranger too: we funded it
  // The 2 COIN coin counts as spent, leaving only the change.
  EXPECT_EQ(balance(me), COIN - 10000);
}

TEST_F(WalletDatabaseTest, ReservedOutputsLeaveBalancesAndListsUntilReleased) {
  const Holder me = holder(1);
  const Transaction a = receive(me, COIN, 1);
  const Transaction b = receive(me, 2 * COIN, 2);
  TxoFilter mine;
  mine.accounts = {me.account};
  EXPECT_EQ(run(db->get_utxo_count(mine)), 2);
  // Reserving a's coin removes its 1 COIN from the balance and from the unspent count.
  run(db->reserve_outputs({a.outputs()[0].id()}));
  EXPECT_EQ(balance(me), 2 * COIN);
  EXPECT_EQ(run(db->get_utxo_count(mine)), 1);
  const auto utxos = run(db->get_utxos(mine));
  ASSERT_EQ(utxos.size(), 1u);
  EXPECT_EQ(utxos[0]->id(), b.outputs()[0].id());
  // The orders a caller may name: "height" (the default) and "none".
  EXPECT_EQ(run(db->get_utxos(mine, {{"order_by", "height"}})).size(), 1u);
  EXPECT_EQ(run(db->get_utxos(mine, {{"order_by", "none"}})).size(), 1u);
  // Only the named orders are accepted; any other text throws ValueError.
  EXPECT_THROW(run(db->get_utxos(mine, {{"order_by", "amount; DROP TABLE txo"}})), error::ValueError);
  EXPECT_EQ(run(db->get_detailed_balance({me.account})).total, 2 * COIN);
  run(db->release_outputs({a.outputs()[0].id()}));
  EXPECT_EQ(balance(me), 3 * COIN);
  // Reserving both brings the balance to 0; release_all_outputs frees every reservation the
  // account holds.
  run(db->reserve_outputs({a.outputs()[0].id(), b.outputs()[0].id()}));
  EXPECT_EQ(balance(me), 0);
  run(db->release_all_outputs(me.account));
  EXPECT_EQ(balance(me), 3 * COIN);
  EXPECT_THROW(run(db->get_balance({})), error::ValueError);
}

TEST_F(WalletDatabaseTest, DetailedBalanceSplitsClaimsOwnSupportsAndTips) {
  const Holder me = holder(1);
  const Transaction coins = receive(me, 2 * COIN, 1);
  // A 1 VRC claim from outside, and a 0.2 VRC tip someone sent to it.
  std::vector<Output> claim_outputs;
  claim_outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "cat", testing::stream_claim("a cat"), me.pubkey_hash()));
  Transaction claim_tx = funding_tx(std::move(claim_outputs), 2);
  claim_tx.height = 6;
  save(claim_tx, me);
  const std::string claim_id = claim_tx.outputs()[0].claim_id();
  std::vector<Output> tip;
  tip.push_back(Output::pay_support_pubkey_hash(20 * CENT, "cat", claim_id, me.pubkey_hash()));
  Transaction tip_tx = funding_tx(std::move(tip), 3);
  tip_tx.height = 7;
  save(tip_tx, me);
  // A 0.5 VRC support of our own, paid from our coin, with change.
  Transaction support_tx;
  std::vector<Input> inputs;
  inputs.push_back(Input::spend(coins.outputs()[0]));
  std::vector<Output> support;
  support.push_back(Output::pay_support_pubkey_hash(50 * CENT, "cat", claim_id, me.pubkey_hash()));
  support.push_back(Output::pay_pubkey_hash(COIN + 40 * CENT, me.pubkey_hash()));
  support_tx.add_inputs(std::move(inputs)).add_outputs(std::move(support));
  support_tx.height = 8;
  // The 2 COIN coin is spent into 0.5 support + 1.4 change, a fee of 0.1.
  save(support_tx, me);

  const auto balance = run(db->get_detailed_balance({me.account}, true));
  // Unspent after all saves: claim 1 + tip 0.2 + support 0.5 + change 1.4 = 3.1 COIN.
  EXPECT_EQ(balance.total, COIN + 20 * CENT + 50 * CENT + COIN + 40 * CENT);
  // Claims, supports and tips together: 1 + 0.5 + 0.2 = 1.7 COIN reserved; only the 1.4 COIN
  // change is available.
  EXPECT_EQ(balance.reserved, COIN + 70 * CENT);
  EXPECT_EQ(balance.available, COIN + 40 * CENT);
  EXPECT_EQ(balance.claims, COIN);
  EXPECT_EQ(balance.supports, 50 * CENT);
  EXPECT_EQ(balance.tips, 20 * CENT);

  // The typed views over the same outputs.
  TxoFilter mine;
  mine.accounts = {me.account};
  const auto claims = run(db->get_claims(mine));
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]->claim_id(), claim_id);
  EXPECT_EQ(run(db->get_streams(mine)).size(), 1u);
  EXPECT_EQ(run(db->get_channels(mine)).size(), 0u);
  // Both the received tip and our own support count as supports here.
  EXPECT_EQ(run(db->get_supports(mine)).size(), 2u);
  mine.include_received_tips = true;
  // received_tips adds up every support on the stream: the 0.2 tip plus our own 0.5.
  EXPECT_EQ(run(db->get_streams(mine))[0]->received_tips, 70 * CENT);
  const auto summary = run(db->get_supports_summary({me.account}));
  ASSERT_EQ(summary.size(), 2u);
  // Newest first by height: our support at 8 comes before the tip at 7.
  EXPECT_EQ(summary[0]->is_my_input, true);  // newest first: our own
  EXPECT_EQ(summary[1]->is_my_input, false);
  auto stored = run(db->db()->execute_fetchall(
      "SELECT txo_type, claim_id, claim_name, has_source FROM txo WHERE txid = ?", {claim_tx.id()}, true));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].as_int(), 1);
  EXPECT_EQ(stored[0][1].as_text(), claim_id);
  EXPECT_EQ(stored[0][2].as_text(), "cat");
  EXPECT_EQ(stored[0][3].as_int(), 0);  // no source yet
}

TEST_F(WalletDatabaseTest, PurchasesAreTheFirstOutputsOfOurPurchaseTransactions) {
  const Holder me = holder(1);
  const Transaction coins = receive(me, 2 * COIN, 1);
  schema::Purchase purchase;
  purchase.set_claim_id(std::string(40, 'b'));
  Transaction bought;
  std::vector<Input> inputs;
  inputs.push_back(Input::spend(coins.outputs()[0]));
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_pubkey_hash(30 * CENT, pubkey_hash_of(key(251))));
  // The purchase data is output 1, between the payment at 0 and the change at 2.
  outputs.push_back(Output::add_purchase_data(purchase));
  outputs.push_back(Output::pay_pubkey_hash(COIN, me.pubkey_hash()));
  bought.add_inputs(std::move(inputs)).add_outputs(std::move(outputs));
  bought.height = 9;
  save(bought, me);

  const auto purchases = run(db->get_purchases({me.account}));
  ASSERT_EQ(purchases.size(), 1u);
  // The purchase is output 0, the 30 CENT payment; the change does not count.
  EXPECT_EQ(purchases[0]->amount(), 30 * CENT);
  ASSERT_TRUE(purchases[0]->purchase);
  EXPECT_EQ(purchases[0]->purchased_claim_id(), std::string(40, 'b'));
  EXPECT_EQ(run(db->get_purchase_count({me.account})), 1);
  // The count is per account; an account with no purchases gives 0.
  EXPECT_EQ(run(db->get_purchase_count({"someone else"})), 0);
  EXPECT_THROW(run(db->get_purchases({})), error::ValueError);
  auto row = run(db->db()->execute_fetchone("SELECT purchased_claim_id FROM tx WHERE txid = ?", {bought.id()}, true));
  EXPECT_EQ((*row)[0].as_text(), std::string(40, 'b'));
  // The payment is typed as a purchase of that claim; the data output is not stored.
  auto txo = run(db->db()->execute_fetchall("SELECT position, txo_type, claim_id FROM txo WHERE txid = ? ORDER BY position",
                                            {bought.id()}, true));
  ASSERT_EQ(txo.size(), 2u);
  // The payment row has type 4 and the purchased claim id; position 1 is missing, and the change
  // keeps its position 2.
  EXPECT_EQ(txo[0][1].as_int(), 4);
  EXPECT_EQ(txo[0][2].as_text(), std::string(40, 'b'));
  EXPECT_EQ(txo[1][0].as_int(), 2);
}

TEST_F(WalletDatabaseTest, ChannelKeyUse) {
  const Holder me = holder(1);
  const crypto::PrivateKey channel_key = key(77);
  schema::Claim claim;
  claim.channel().set_public_key_bytes(channel_key.public_key().pubkey_bytes());
  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(COIN, "@me", claim, me.pubkey_hash()));
  Transaction tx = funding_tx(std::move(outputs), 4);
  tx.height = 3;
  save(tx, me);
  const auto& pub = channel_key.public_key().pubkey_bytes();
  // A key counts as used only for the account whose claim holds it: a different key or a different
  // account both give false.
  EXPECT_TRUE(run(db->is_channel_key_used(me.account, Bytes(pub.begin(), pub.end()))));
  const auto& other = key(78).public_key().pubkey_bytes();
  EXPECT_FALSE(run(db->is_channel_key_used(me.account, Bytes(other.begin(), other.end()))));
  EXPECT_FALSE(run(db->is_channel_key_used("someone else", Bytes(pub.begin(), pub.end()))));

  // A stream signed by that channel comes back with the channel attached.
  Output channel = tx.outputs()[0];
  channel.set_channel_private_key(channel_key);
  std::vector<Output> streams;
  streams.push_back(Output::pay_claim_name_pubkey_hash(COIN, "cat", testing::stream_claim("a cat"), me.pubkey_hash()));
  Transaction stream_tx = funding_tx(std::move(streams), 5);
  stream_tx.output(0).sign(channel);
  stream_tx.height = 4;
  save(stream_tx, me);
  TxoFilter mine;
  mine.accounts = {me.account};
  const auto found = run(db->get_streams(mine));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0]->channel);
  EXPECT_EQ(found[0]->channel->claim_id(), channel.claim_id());
  auto stored = run(db->db()->execute_fetchone("SELECT channel_id FROM txo WHERE txid = ?", {stream_tx.id()}, true));
  // The signing channel's claim id is stored on the stream's row.
  EXPECT_EQ((*stored)[0].as_text(), channel.claim_id());
  mine.no_channel_info = true;
  // no_channel_info leaves the channel unattached.
  EXPECT_FALSE(run(db->get_streams(mine))[0]->channel);
}

TEST_F(WalletDatabaseTest, DailySums) {
  // The start of the day, as the header store estimates it (proleptic ordinal + 1721424.5).
  EXPECT_EQ(Database::julian_day_of("2020-05-31"), 737576 + 1721424.5);
  EXPECT_EQ(Database::julian_day_of("2000-01-01"), 2451544.5);
  // A month or day without a leading zero is refused.
  EXPECT_THROW(Database::julian_day_of("2020-5-31"), error::ValueError);
  const Holder me = holder(1);
  // Two outputs on 2020-05-31, one on 2020-06-02 and one on 2020-06-09.
  const double days[] = {2459000.5, 2459000.5, 2459002.5, 2459009.5};
  std::uint8_t seed = 1;
  for (const auto day : days) {
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(COIN, me.pubkey_hash()));
    Transaction tx = funding_tx(std::move(outputs), seed++);
    // Heights 1000, 1000, 1002 and 1009, so each output has a distinct positive height that tracks
    // its day.
    tx.height = static_cast<int>(day - 2458000);
    tx.julian_day = day;
    save(tx, me);
  }
  TxoFilter mine;
  mine.accounts = {me.account};
  using Plot = std::vector<std::pair<std::string, std::int64_t>>;
  // Explicit dates, both ends inclusive. 2020-06-01 had no outputs and is absent rather than 0.
  EXPECT_EQ(run(db->get_txo_plot(mine, {}, "2020-05-31", 0, "2020-06-02", std::nullopt, 0)),
            (Plot{{"2020-05-31", 2 * COIN}, {"2020-06-02", COIN}}));
  // The start is 9 days before 2459009.5, which is 2459000.5 (2020-05-31), and the range ends 2
  // days later, so 2020-06-09 falls outside.
  EXPECT_EQ(run(db->get_txo_plot(mine, {}, std::nullopt, 9, std::nullopt, 2, 2459009.5)),
            (Plot{{"2020-05-31", 2 * COIN}, {"2020-06-02", COIN}}));
  // Starting 1 day back from 2459009.5 with no end given reaches only the 2020-06-09 output.
  EXPECT_EQ(run(db->get_txo_plot(mine, {}, std::nullopt, 1, std::nullopt, std::nullopt, 2459009.5)),
            (Plot{{"2020-06-09", COIN}}));
}

// What each kind of output leaves in its row.
TEST_F(WalletDatabaseTest, OutputRowsByKind) {
  const Holder me = holder(1);
  const std::string other_claim(40, 'c');
  schema::Claim with_source;
  with_source.stream().source().set_sd_hash(std::string(96, 'a'));
  schema::Claim repost;
  repost.repost().reference().set_claim_id(other_claim);
  schema::Claim collection;
  collection.collection().set_title("list");
  schema::Claim channel;
  channel.channel().set_public_key_bytes(key(77).public_key().pubkey_bytes());
  schema::Support support;
  support.set_signing_channel_id(std::string(40, 'e'));
  support.signature = Bytes(64, 1);

  std::vector<Output> outputs;
  outputs.push_back(Output::pay_claim_name_pubkey_hash(1, "s", testing::stream_claim("no source"), me.pubkey_hash()));
  outputs.push_back(Output::pay_claim_name_pubkey_hash(2, "w", with_source, me.pubkey_hash()));
  outputs.push_back(Output::pay_claim_name_pubkey_hash(3, "r", repost, me.pubkey_hash()));
  outputs.push_back(Output::pay_claim_name_pubkey_hash(4, "l", collection, me.pubkey_hash()));
  outputs.push_back(Output::pay_claim_name_pubkey_hash(5, "@c", channel, me.pubkey_hash()));
  // A raw claim script whose payload bytes do not decode as a claim.
  outputs.push_back(Output(6, OutputScript::pay_claim_name_pubkey_hash(Bytes{'x'}, Bytes{0x07, 0x07}, me.pubkey_hash())));
  outputs.push_back(Output::pay_support_data_pubkey_hash(7, "s", other_claim, support, me.pubkey_hash()));
  // An update records the claim it updates (other_claim), not an id derived from its own outpoint.
  outputs.push_back(Output::pay_update_claim_pubkey_hash(8, "u", other_claim, testing::stream_claim("v2"), me.pubkey_hash()));
  outputs.push_back(Output::pay_pubkey_hash(9, me.pubkey_hash()));
  Transaction tx = funding_tx(std::move(outputs), 1);
  tx.height = 3;
  save(tx, me);
  // The amounts 1 to 9 are distinct, so ordering by amount lines each row up with the output of
  // the same index.
  const auto rows = run(db->db()->execute_fetchall(
      "SELECT txo_type, claim_id, claim_name, has_source, channel_id, reposted_claim_id FROM txo ORDER BY amount", {},
      true));
  // The claim id an output gets from its own transaction and position.
  const auto id = [&](std::size_t i) { return db::Value(tx.outputs()[i].claim_id()); };
  const std::vector<std::vector<db::Value>> expected = {
      {1, id(0), "s", 0, nullptr, nullptr},
      {1, id(1), "w", 1, nullptr, nullptr},
      {6, id(2), "r", 1, nullptr, other_claim},
      {5, id(3), "l", 0, nullptr, nullptr},
      {2, id(4), "@c", 0, nullptr, nullptr},
      {1, id(5), "x", 0, nullptr, nullptr},  // a payload that does not decode: a stream
      {3, other_claim, "s", 0, std::string(40, 'e'), nullptr},
      {1, other_claim, "u", 0, nullptr, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].values(), expected[i]) << "output " << i;
}

// ---- rewinding ----

TEST_F(WalletDatabaseTest, RewindSendsTransactionsAboveTheHeightBackForVerification) {
  const Holder me = holder(1);
  const Holder other = holder(3);
  Transaction low = receive(me, COIN, 1, 5);
  Transaction high = receive(me, 2 * COIN, 2, 10);
  Transaction shared = receive(other, COIN, 3, 12);
  run(db->set_address_history(me.address(), entry(low) + entry(high)));
  run(db->set_address_history(other.address(), entry(shared)));
  // Every transaction gets a day so the test can see which ones have it cleared.
  run(db->db()->execute("UPDATE tx SET day = 2459001"));

  // Everything above height 7 is sent back: high (10) and shared (12), but not low (5).
  EXPECT_TRUE(run(db->rewind_blockchain(7)));

  auto rows = run(db->db()->execute_fetchall("SELECT txid, height, is_verified, day FROM tx ORDER BY txid", {}, true));
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0].as_text());
    if (row[0].as_text() == low.id()) {
      EXPECT_EQ(row[1].as_int(), 5);
      EXPECT_EQ(row[2].as_int(), 1);
      EXPECT_EQ(row[3].as_int(), 2459001);
    } else {
      EXPECT_EQ(row[1].as_int(), 0);
      EXPECT_EQ(row[2].as_int(), 0);
      EXPECT_TRUE(row[3].is_null());
    }
  }
  const auto mine = run(db->get_address({{"address", me.address()}}));
  // The history keeps only the entries at or below the rewind height, so used_times falls from 2
  // to 1.
  EXPECT_EQ(mine->history, entry(low));
  EXPECT_EQ(mine->used_times, 1);
  const auto theirs = run(db->get_address({{"address", other.address()}}));
  // The other address had only a rewound entry, so its history is left empty.
  EXPECT_FALSE(theirs->history);  // nothing left: the next status check fetches it all
  EXPECT_EQ(theirs->used_times, 0);
  // Outputs stay; a rewound output is unconfirmed but still ours.
  EXPECT_EQ(count("txo"), 3);
  // Outputs of rewound transactions still count in the balance: 1 + 2 = 3 COIN.
  EXPECT_EQ(balance(me), 3 * COIN);
}

// ---- coin selection ----

struct Coin {
  // A coin to receive: verified at height 5 unless the case says otherwise.
  std::int64_t amount;
  bool verified = true;
  int height = 5;
};

struct SearchCase {
  const char* name;
  std::vector<Coin> coins;
  std::int64_t target;
  std::int64_t min_amount;
  // The amounts get_spendable_utxos must return, in its own order; empty means it returns nothing
  // and reserves nothing.
  std::vector<std::int64_t> picked;  // amounts, in the order found
};

TEST_F(WalletDatabaseTest, CoinSearchTable) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // The fee is taken from each coin's effective amount: a coin of exactly FEE is worth 0 and is
  // passed over, as the dust cases show.
  constexpr std::int64_t FEE = 148 * 50;  // spending one pay-to-pubkey-hash output at 50 per byte
  const std::vector<SearchCase> cases = {
      {"one band, smallest first", {{5 * CENT}, {3 * COIN}, {20 * CENT}}, 10 * CENT, 1, {5 * CENT, 20 * CENT}},
      {"bands widen until covered", {{50000}, {5 * COIN}}, COIN, 1, {50000, 5 * COIN}},
      {"several in one band", {{30 * CENT}, {40 * CENT}, {50 * CENT}}, 60 * CENT, 1, {30 * CENT, 40 * CENT}},
      {"tiny target with floor 0", {{10000}}, 5, 0, {10000}},
      // A floor left at 0 keeps the bands empty until one opens over every amount, where the
      // big verified coin would come first.
      {"floor 0 widens from 1", {{10000, false, 9}, {5 * COIN}}, 5, 0, {10000}},
      {"tiny target with floor 1", {{10000}}, 5, 1, {10000}},
      {"near 2^63 found above every band", {{MAX - 7}}, MAX - 2 * FEE, 1, {MAX - 7}},
      {"huge target collects across bands", {{MAX / 2}, {MAX / 2}}, MAX / 2, 1, {MAX / 2, MAX / 2}},
      {"dust is skipped", {{FEE}, {FEE - 1}, {FEE + 1000}}, 500, 1, {FEE + 1000}},
      {"only dust: nothing", {{FEE}, {1000}, {FEE}}, 1, 1, {}},
      {"verified before unverified",
       {{5 * CENT, false, 9}, {6 * CENT, true, 5}, {7 * CENT, false, 9}},
       CENT,
       1,
       {6 * CENT}},
      {"unverified in query order after",
       {{5 * CENT, false, 9}, {6 * CENT, true, 5}, {7 * CENT, false, 9}},
       12 * CENT,
       1,
       {6 * CENT, 5 * CENT, 7 * CENT}},
      {"short funds: nothing", {{COIN}, {COIN}}, 3 * COIN, 1, {}},
  };
  std::uint8_t seed = 1;
  std::uint8_t n = 10;
  // Each case uses its own holder (n from 10 upward) and new seeds, so cases sharing one database
  // never see each other's coins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Holder h = holder(n++);
    for (const auto& coin : c.coins) receive(h, coin.amount, seed++, coin.height, coin.verified);
    // Found coins are reserved by default, so the utxo count drops by the number picked, and a
    // failed search leaves it unchanged.
    const auto found = run(db->get_spendable_utxos(c.target, {h.account}, c.min_amount));
    std::vector<std::int64_t> amounts;
    for (const auto& estimator : found) {
      amounts.push_back(estimator.txo->amount());
      // Every returned coin is worth more than its fee and costs exactly FEE to spend.
      EXPECT_GT(estimator.effective_amount, 0);
      EXPECT_EQ(estimator.fee, FEE);
      EXPECT_EQ(*estimator.txo->get_address(testing::network()), h.address());
    }
    EXPECT_EQ(amounts, c.picked);
    // What was found is reserved now; a short search reserved nothing.
    TxoFilter mine;
    mine.accounts = {h.account};
    EXPECT_EQ(run(db->get_utxo_count(mine)), static_cast<std::int64_t>(c.coins.size() - c.picked.size()));
  }
}

TEST_F(WalletDatabaseTest, ShortSearchReturnsWhatItFoundOnlyWhenAskedAndReservesNothing) {
  const Holder h = holder(1);
  receive(h, COIN, 1);
  // Only 1 COIN exists for a 2 COIN target; the last argument makes the short result come back.
  // With 50 as the fourth argument the fee is 148 * 50, matching FEE.
  const auto found = run(db->get_spendable_utxos(2 * COIN, {h.account}, 1, 50, true, true));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].effective_amount, COIN - 148 * 50);
  TxoFilter mine;
  mine.accounts = {h.account};
  // The short result was not reserved: the coin is still counted as unspent.
  EXPECT_EQ(run(db->get_utxo_count(mine)), 1);
  // Without accounts nothing is ours.
  EXPECT_TRUE(run(db->get_spendable_utxos(CENT, {})).empty());
  // Not reserving leaves it for the next caller.
  EXPECT_EQ(run(db->get_spendable_utxos(CENT, {h.account}, 1, 50, false)).size(), 1u);
  EXPECT_EQ(run(db->get_utxo_count(mine)), 1);
}

TEST_F(WalletDatabaseTest, TwoSearchesStartedTogetherNeverShareAnOutput) {
  const Holder h = holder(1);
  // Three 1 COIN coins, while each search needs COIN + CENT, so each needs two coins.
  for (std::uint8_t seed = 1; seed <= 3; ++seed) receive(h, COIN, seed);
  std::vector<std::vector<OutputEffectiveAmountEstimator>> results(3);
  int done = 0;
  for (auto& result : results) {
    // All three searches start before any finishes. Each handler stores its result and counts
    // completions.
    asio::co_spawn(io, db->get_spendable_utxos(COIN + CENT, {h.account}), [&](std::exception_ptr e, auto found) {
      EXPECT_FALSE(e);
      result = std::move(found);
      ++done;
    });
  }
  // Earlier run() calls may have left the io_context stopped, and it must be restarted before
  // run_one can do more work.
  io.restart();
  // Handlers run one at a time until all three finish. The loop also ends if the context runs out
  // of work, so the assert below fails rather than hangs.
  while (done < 3 && io.run_one() > 0) {
  }
  ASSERT_EQ(done, 3);
  std::set<std::string> ids;
  std::size_t total = 0, empty = 0;
  for (const auto& result : results) {
    empty += result.empty();
    for (const auto& estimator : result) {
      ids.insert(estimator.txo->id());
      ++total;
    }
  }
  // Each needs two coins: one search gets two, another what is left is not enough.
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(empty, 2u);
}

}  // namespace
}  // namespace vorn::wallet
