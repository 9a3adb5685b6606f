// The ledger syncing real accounts from the simulated wallet server (tests/sim/wallet_server.py)
// through the real client, header store and wallet database, on loopback.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/hash.h"
#include "utils/hex.h"
#include "wallet/tx_builder.h"
#include "wallet_ledger/ledger_sim_fixture.h"

namespace vorn::wallet::ledger {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::PHRASE;
using testing::stream_claim;
using LedgerSimTest = testing::LedgerSimFixture;

TEST(LedgerKinds, RegistryKnowsTheThreeNetworksAndRefusesATakenId) {
  for (const char* id : {"vrc_mainnet", "vrc_testnet", "vrc_regtest"}) EXPECT_EQ(ledger_kind(id).id, id);
  EXPECT_TRUE(ledger_kind("vrc_regtest").unvalidated_headers);
  EXPECT_FALSE(ledger_kind("vrc_mainnet").unvalidated_headers);
  try {
    register_ledger_kind(LedgerKind{"vrc_mainnet", &crypto::kMainNet, &HeaderNetwork::main, false});
    FAIL() << "registered twice";
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "Ledger with id \"vrc_mainnet\" already registered.");
  }
}

// Position 5 = binary 101: the first and third branches go on the left.
TEST(MerkleRoot, PositionBitsPlaceBranchesLeftOrRight) {
  Hash32 leaf{};
  leaf[0] = 1;
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const auto step = [](std::vector<std::uint8_t> left, std::vector<std::uint8_t> right) {
    left.insert(left.end(), right.begin(), right.end());
    const auto once = utils::sha256(std::span<const std::uint8_t>(left));
    const auto twice = utils::sha256(std::span<const std::uint8_t>(once.data(), once.size()));
    return std::vector<std::uint8_t>(twice.begin(), twice.end());
  };
  const auto internal = [](const std::string& hex) {
    auto bytes = utils::hex_decode(hex);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
  };
  auto expected = step(internal(a), std::vector<std::uint8_t>(leaf.begin(), leaf.end()));
  expected = step(expected, internal(b));
  expected = step(internal(c), expected);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(Ledger::get_root_of_merkle_tree({a, b, c}, 5, leaf), utils::hex_encode(expected));
}

// Three kinds of account sync; every confirmed transaction proven; balances are the server's;
// a reconnection resubscribes without refetching anything; a restart fetches nothing again.
TEST_F(LedgerSimTest, ThreeAccountsSyncVerifiedAndResumeWithoutRefetching) {
  start_ledger();
  add_accounts();
  std::vector<std::string> txids;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto addresses = addresses_of(*accounts[i]);
    ASSERT_FALSE(addresses.empty());
    txids.push_back(fund(addresses.front(), 100'000'000 * static_cast<std::int64_t>(i + 1), 1));
  }
  // A second payment to the same address, still in the mempool.
  txids.push_back(fund(addresses_of(*accounts[0]).front(), 7'000'000, 0));
  settle();

  for (Account* account : accounts) {
    EXPECT_GT(ledger_balance(*account), 0) << account->id();
    EXPECT_EQ(ledger_balance(*account), sim_balance(*account)) << account->id();
    EXPECT_EQ(ledger_balance(*account, 1), sim_balance(*account, true)) << account->id();
  }
  std::vector<std::string> ids;
  for (Account* account : accounts) ids.push_back(account->id());
  const auto stored = run(ledger->db().get_transactions(ids));
  ASSERT_EQ(stored.size(), txids.size());
  for (const auto& tx : stored) EXPECT_EQ(tx->is_verified, tx->height > 0) << tx->id();
  EXPECT_TRUE(ledger->out_of_sync().empty());

  // Another connection: every address is subscribed again; none is in need of a request.
  const auto histories = requests("blockchain.address.get_history");
  const auto batches = requests("blockchain.transaction.get_batch");
  const auto subscriptions = requests("blockchain.address.subscribe");
  auto ready = ledger->on_ready().first();
  sim->call("sim.drop_connections");
  ASSERT_TRUE(run_until([&] { return ready.done(); }, 30s));
  settle();
  EXPECT_GT(requests("blockchain.address.subscribe"), subscriptions);
  EXPECT_EQ(requests("blockchain.address.get_history"), histories);
  EXPECT_EQ(requests("blockchain.transaction.get_batch"), batches);

  // A restart on the same folder: nothing fetched again.
  std::vector<std::int64_t> before;
  for (Account* account : accounts) before.push_back(ledger_balance(*account));
  stop_ledger();
  start_ledger();
  add_accounts();
  for (std::size_t i = 0; i < accounts.size(); ++i) EXPECT_EQ(ledger_balance(*accounts[i]), before[i]);
  EXPECT_EQ(requests("blockchain.transaction.get_batch"), batches);
  EXPECT_EQ(requests("blockchain.address.get_history"), histories);
}

// A forged proof: the transaction is kept, unverified and unconfirmed, out of confirmed
// balances, and its address stays out of sync.
TEST_F(LedgerSimTest, ForgedMerkleProofLeavesTheTransactionUnverified) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const std::string address = addresses_of(account).front();
  sim->call("sim.fault", json::array({"wrong_merkle", true}));
  const std::string txid = fund(address, 50'000'000, 1);
  settle();
  const auto tx = run(ledger->db().get_transaction(std::vector<std::string>(1, account.id()), txid));
  ASSERT_TRUE(tx);
  EXPECT_FALSE(tx->is_verified);
  EXPECT_LE(tx->height, 0);
  EXPECT_EQ(ledger_balance(account, 1), 0);
  EXPECT_EQ(ledger_balance(account), 50'000'000);
  EXPECT_TRUE(ledger->out_of_sync().contains(address));

  // With honest proofs the next header (nothing new for the address) tries it again.
  sim->call("sim.fault", json::array({"wrong_merkle", false}));
  sim->call("sim.mine", json::array({1}));
  settle();
  const auto again = run(ledger->db().get_transaction(std::vector<std::string>(1, account.id()), txid));
  EXPECT_TRUE(again->is_verified);
  EXPECT_GT(again->height, 0);
  EXPECT_EQ(ledger_balance(account, 1), sim_balance(account, true));
  EXPECT_EQ(ledger_balance(account, 1), 50'000'000);
  EXPECT_FALSE(ledger->out_of_sync().contains(address));
}

// A reorganisation that returns a wallet transaction to the mempool: it loses its
// confirmation and proof, the balance stays the server's.
TEST_F(LedgerSimTest, ReorganisationDroppingAWalletTransaction) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[1];
  const std::string address = addresses_of(account).front();
  const std::string txid = fund(address, 30'000'000, 1);
  settle();
  ASSERT_EQ(ledger_balance(account, 1), 30'000'000);
  sim->call("sim.drop_tx", json::array({txid, "mempool"}));
  settle();
  const auto tx = run(ledger->db().get_transaction(std::vector<std::string>(1, account.id()), txid));
  ASSERT_TRUE(tx);
  EXPECT_LE(tx->height, 0);
  EXPECT_FALSE(tx->is_verified);
  EXPECT_EQ(ledger_balance(account, 1), sim_balance(account, true));
  EXPECT_EQ(ledger_balance(account), sim_balance(account));
  EXPECT_EQ(ledger->local_height(), sim->call("sim.tip")["height"].get<int>());
}

// The server falls silent part way through a sync: the client reconnects and the sync ends.
TEST_F(LedgerSimTest, SilenceMidSyncReconnectsAndFinishes) {
  start_ledger();
  wallet = std::make_unique<Wallet>();
  json seed_entry = {{"seed", PHRASE}};
  Account& account = Account::from_dict(*ledger, *wallet, seed_entry);
  run(account.ensure_address_gap());
  const auto addresses = addresses_of(account);
  for (std::size_t i = 0; i < 4; ++i) fund(addresses[i], 10'000'000, 1);
  // Each connection answers its first history request, then nothing for 3 s; the
  // subscription itself times out once too.
  json silence = {{"after", 1}, {"for", 3}, {"method", "blockchain.address.get_history"}};
  sim->call("sim.fault", json::array({"silent_after", silence}));
  const auto connections = sim->call("sim.stats")["connections"].get<int>();
  run(ledger->subscribe_account(account));
  ASSERT_TRUE(run_until([&] { return ledger_balance(account) == 40'000'000; }, 60s));
  settle();
  EXPECT_GT(sim->call("sim.stats")["connections"].get<int>(), connections);
  EXPECT_EQ(ledger_balance(account), sim_balance(account));
  EXPECT_EQ(ledger_balance(account), 40'000'000);
}

// A header with a bad proof of work: refused, the server left, nothing rewound.
TEST_F(LedgerSimTest, HeaderWithBadProofOfWorkDropsTheServerAndRewindsNothing) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const std::string txid = fund(addresses_of(account).front(), 10'000'000, 1);
  settle();
  const int height = ledger->local_height();
  auto reconnected = ledger->client().on_connected().first();
  sim->call("sim.fault", json::array({"bad_pow", 1}));
  sim->call("sim.mine", json::array({1}));
  ASSERT_TRUE(run_until([&] { return reconnected.done(); }, 30s));
  settle();
  EXPECT_EQ(ledger->local_height(), height);
  const auto tx = run(ledger->db().get_transaction(std::vector<std::string>(1, account.id()), txid));
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->is_verified);
  EXPECT_EQ(ledger_balance(account, 1), 10'000'000);
}

// New transactions after a synced history: only they are fetched and stored, and the stored
// history keeps the server's order.
TEST_F(LedgerSimTest, SyncedPrefixIsNeverFetchedAgain) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const std::string address = addresses_of(account).front();
  for (int i = 0; i < 3; ++i) fund(address, 1'000'000 + i, 1);
  settle();
  std::vector<std::string> seen;
  auto subscription = ledger->on_transaction().listen([&](const TransactionEvent& event) {
    if (event.address == address) seen.push_back(event.tx->id());
  });
  std::set<std::string> fresh;
  fresh.insert(fund(address, 2'000'000, 0));
  fresh.insert(fund(address, 3'000'000, 0));
  sim->call("sim.mine", json::array({1}));
  settle();
  subscription.cancel();
  ASSERT_FALSE(seen.empty());
  for (const auto& txid : seen) EXPECT_TRUE(fresh.contains(txid)) << txid;
  const auto [status, history] = run(ledger->get_local_status_and_history(address));
  json remote = sim->call("blockchain.address.get_history", json::array({address}));
  ASSERT_EQ(history.size(), remote.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].first, remote[i]["tx_hash"]);
    EXPECT_EQ(history[i].second, remote[i]["height"]);
  }
  EXPECT_EQ(ledger_balance(account, 1), sim_balance(account, true));
}

// Addresses of one chain synced together share their gap checks, and the gap still follows
// every use: used addresses beyond the first gap are found wave by wave, the chain ends with a
// full gap after the newest used one, and a history of two batches is stored whole, in order.
TEST_F(LedgerSimTest, ConcurrentUpdatesOfOneChainKeepItsGap) {
  start_ledger();
  const auto receiving =
      crypto::PrivateKey::from_seed(crypto::kRegTest,
                                    crypto::Mnemonic::mnemonic_to_seed(PHRASE, std::string(Account::SEED_PASSPHRASE)).span())
          .public_key()
          .child(crypto::KeyPath::RECEIVE);
  // The first gap (0-19) all used; 31 is in the gap the first checks add, 45 in the next.
  std::vector<int> used;
  for (int n = 0; n < 20; ++n) used.push_back(n);
  used.push_back(31);
  used.push_back(45);
  json payments = json::array();
  std::int64_t expected = 0;
  for (int n : used) {
    const int count = n == 0 ? 120 : 2;
    for (int k = 0; k < count; ++k) {
      const std::int64_t amount = 1'000'000 + n * 1000 + k;
      payments.push_back(json::array({receiving.child(n).address(), amount}));
      expected += amount;
    }
  }
  sim->call("sim.fund_many", json::array({payments, 50}));

  wallet = std::make_unique<Wallet>();
  json entry = {{"seed", PHRASE}};
  Account& account = Account::from_dict(*ledger, *wallet, entry);
  run(ledger->subscribe_account(account));
  settle();
  EXPECT_EQ(run(account.receiving().get_addresses()).size(), 66u);
  EXPECT_EQ(ledger_balance(account), expected);
  EXPECT_TRUE(ledger->out_of_sync().empty());

  const std::string busiest = receiving.child(0).address();
  const auto [status, history] = run(ledger->get_local_status_and_history(busiest));
  const json remote = sim->call("blockchain.address.get_history", json::array({busiest}));
  ASSERT_EQ(history.size(), 120u);
  ASSERT_EQ(remote.size(), history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].first, remote[i]["tx_hash"]);
    EXPECT_EQ(history[i].second, remote[i]["height"]);
  }
}

// Streams, a channel, a stream in the channel, one whose channel signature fails (the server
// passes it on; the ledger catches it), one missing; and batches of 100 URLs.
TEST_F(LedgerSimTest, ResolveChecksChannelSignaturesAndBatchesUrls) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const auto addresses = addresses_of(account);
  for (std::size_t i = 0; i < 4; ++i) fund(addresses[i], 5 * COIN, 1);
  settle();
  std::vector<AccountBase*> funding(1, &account);
  const std::string holder = addresses.front();

  auto new_key = [](Account* a) -> utils::Awaitable<std::optional<crypto::PrivateKey>> {
    co_return co_await a->generate_channel_private_key();
  };
  const crypto::PrivateKey channel_key = *run(new_key(&account));
  schema::Claim channel_claim;
  channel_claim.channel().set_public_key_bytes(channel_key.public_key().pubkey_bytes());
  Transaction channel_tx = run(claim_create("@chan", channel_claim, COIN, holder, funding, &account));
  run(wallet::sign(channel_tx, funding));
  run(ledger->broadcast(channel_tx));
  Output channel_output = channel_tx.outputs()[0];
  channel_output.set_channel_private_key(channel_key);
  const auto channel = std::make_shared<const Output>(channel_output);
  // The same channel signing with a key that is not its own.
  Output forged_output = channel_output;
  forged_output.set_channel_private_key(crypto::PrivateKey::from_seed(crypto::kRegTest, Bytes(32, 7)));
  const auto forged = std::make_shared<const Output>(forged_output);

  struct Claim {
    std::string name;
    std::shared_ptr<const Output> channel;
  };
  for (const Claim& c : {Claim{"plain", nullptr}, Claim{"good", channel}, Claim{"bad", forged}}) {
    Transaction tx = run(claim_create(c.name, stream_claim(c.name), COIN / 10, holder, funding, &account, c.channel));
    if (c.channel) tx.output(0).sign(*c.channel);
    run(wallet::sign(tx, funding));
    run(ledger->broadcast(tx));
  }
  sim->call("sim.mine", json::array({1}));
  settle();
  sim->call("sim.fault", json::array({"skip_signature_check", true}));

  InflateOptions options;
  options.include_is_my_output = true;
  std::vector<Account*> mine(1, &account);
  const std::vector<std::string> urls = {"vorn://plain", "vorn://@chan", "vorn://@chan/good", "vorn://@chan/bad",
                                         "vorn://missing"};
  const auto resolved = run(ledger->resolve(mine, urls, options));
  ASSERT_EQ(resolved.size(), urls.size());
  struct Case {
    std::string url;
    std::string claim_name;  // empty: an error
    std::string error_name;
    std::string error_text;
  };
  const std::vector<Case> cases = {
      {"vorn://plain", "plain", "", ""},
      {"vorn://@chan", "@chan", "", ""},
      {"vorn://@chan/good", "good", "", ""},
      {"vorn://@chan/bad", "", "INVALID", "vorn://@chan/bad has invalid channel signature"},
      {"vorn://missing", "", "NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ResolveAnswer& answer = resolved.at(c.url);
    if (!c.claim_name.empty()) {
      ASSERT_TRUE(answer.output) << (answer.error ? answer.error->name + ": " + answer.error->text : "");
      EXPECT_EQ(answer.output->claim_name(), c.claim_name);
      EXPECT_EQ(answer.output->is_my_output, std::optional<bool>(true));
    } else {
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(answer.error->name, c.error_name);
      if (!c.error_text.empty()) {
        EXPECT_EQ(answer.error->text, c.error_text);
      }
    }
  }
  EXPECT_EQ(resolved.at("vorn://@chan/good").output->channel->claim_id(), channel->claim_id());

  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("vorn://none" + std::to_string(i));
  const auto before = requests("blockchain.claimtrie.resolve");
  const auto answers = run(ledger->resolve(mine, many));
  EXPECT_EQ(requests("blockchain.claimtrie.resolve") - before, 3);
  EXPECT_EQ(answers.size(), 250u);

  const auto by_id = run(ledger->get_claim_by_claim_id(channel->claim_id()));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->claim_name(), "@chan");
  json search = {{"name", "plain"}};
  const auto found = run(ledger->claim_search(mine, search));
  ASSERT_EQ(found.answers.size(), 1u);
  EXPECT_EQ(found.answers[0].output->claim_name(), "plain");
}

// A claim the wallet has paid for resolves with the purchase as its receipt; one it has not
// paid for resolves without.
TEST_F(LedgerSimTest, ResolveFindsThePurchaseReceipt) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const auto addresses = addresses_of(account);
  fund(addresses[0], 5 * COIN, 1);
  settle();
  std::vector<AccountBase*> funding(1, &account);
  const std::string merchant = addresses_of(*accounts[1]).front();
  std::vector<std::string> claim_ids;
  for (const char* name : {"bought", "browsed"}) {
    Transaction tx = run(claim_create(name, stream_claim(name), COIN / 10, merchant, funding, &account));
    run(wallet::sign(tx, funding));
    run(ledger->broadcast_or_release(tx, true));
    claim_ids.push_back(tx.outputs()[0].claim_id());
  }
  const Transaction paid = run(purchase(claim_ids[0], COIN / 2, merchant, funding, &account));
  run(ledger->broadcast_or_release(paid, true));
  sim->call("sim.mine");
  settle();

  InflateOptions options;
  options.include_purchase_receipt = true;
  std::vector<Account*> mine(1, &account);
  std::vector<std::string> urls{"vorn://bought", "vorn://browsed"};
  auto answers = run(ledger->resolve(mine, urls, options));
  ASSERT_TRUE(answers["vorn://bought"].output && answers["vorn://browsed"].output);
  const auto& receipt = answers["vorn://bought"].output->purchase_receipt;
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->id(), paid.id() + ":0");
  EXPECT_EQ(receipt->purchased_claim_id(), claim_ids[0]);
  EXPECT_FALSE(answers["vorn://browsed"].output->purchase_receipt);
}

// A refused broadcast gives back the coins it reserved; waiting for a transaction that never
// arrives ends with the time-out error; a blocking broadcast returns once it is in our histories.
TEST_F(LedgerSimTest, BroadcastOrReleaseAndWait) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const auto addresses = addresses_of(account);
  fund(addresses[0], 3 * COIN, 1);
  settle();
  std::vector<AccountBase*> funding(1, &account);
  const std::string payee = addresses_of(*accounts[1]).front();

  sim->call("sim.fault", json::array({"reject_broadcast", "refused for the test"}));
  const Transaction refused = run(pay(COIN, payee, funding, &account));
  // Unspent coins the database offers count only unreserved ones.
  TxoFilter filter;
  filter.accounts = std::vector<std::string>(1, account.id());
  EXPECT_EQ(run(ledger->db().get_utxo_count(filter)), 0);
  EXPECT_ANY_THROW(run(ledger->broadcast_or_release(refused)));
  EXPECT_EQ(run(ledger->db().get_utxo_count(filter)), 1);
  try {
    run(ledger->wait(refused, -1, 1.0));
    FAIL() << "no time-out";
  } catch (const error::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timed out waiting for transaction. " + refused.id());
  }

  sim->call("sim.fault", json::array({"reject_broadcast", false}));
  // A server that never answers the broadcast: the call ends at its limit, coins given back.
  sim->call("sim.fault", json::array({"delay", {{"blockchain.transaction.broadcast", 30.0}}}));
  ledger->broadcast_timeout = 1.0;
  const Transaction unanswered = run(pay(COIN, payee, funding, &account));
  try {
    run(ledger->broadcast_or_release(unanswered));
    FAIL() << "no time-out";
  } catch (const error::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timed out broadcasting transaction. " + unanswered.id());
  }
  EXPECT_EQ(run(ledger->db().get_utxo_count(filter)), 1);
  sim->call("sim.fault", json::array({"delay", false}));
  ledger->broadcast_timeout = 60.0;

  const Transaction paid = run(pay(COIN, payee, funding, &account));
  run(ledger->broadcast_or_release(paid, true));
  const auto [status, history] = run(ledger->get_local_status_and_history(payee));
  EXPECT_TRUE(std::any_of(history.begin(), history.end(), [&](const auto& p) { return p.first == paid.id(); }));
}

// Coin selections started together never hand out the same output.
TEST_F(LedgerSimTest, ConcurrentCoinSelectionsNeverShareAnOutput) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const auto addresses = addresses_of(account);
  for (std::size_t i = 0; i < 6; ++i) fund(addresses[i], 20'000'000, 1);
  settle();
  for (const char* strategy : {"sqlite", "standard", "random_draw", "prefer_confirmed"}) {
    SCOPED_TRACE(strategy);
    run(ledger->db().release_all_outputs());
    ledger->coin_selection_strategy = strategy;
    std::vector<std::vector<OutputEffectiveAmountEstimator>> results(2);
    int finished = 0;
    for (auto& result : results) {
      std::vector<AccountBase*> funding(1, &account);
      asio::co_spawn(io, ledger->get_spendable_utxos(30'000'000, funding),
                     [&result, &finished](std::exception_ptr e, std::vector<OutputEffectiveAmountEstimator> v) {
                       if (!e) result = std::move(v);
                       ++finished;
                     });
    }
    ASSERT_TRUE(run_until([&] { return finished == 2; }));
    std::set<std::string> seen;
    for (const auto& result : results) {
      EXPECT_FALSE(result.empty());
      for (const auto& estimator : result) EXPECT_TRUE(seen.insert(estimator.txo->id()).second);
    }
  }
}

// The selector's strategies choose among outputs read without their transactions: what they
// choose still makes transactions the server accepts (right outpoints, signatures, fees).
TEST_F(LedgerSimTest, SelectorStrategiesFundTransactionsTheServerAccepts) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const auto addresses = addresses_of(account);
  for (std::size_t i = 0; i < 4; ++i) fund(addresses[i], 40'000'000 + static_cast<std::int64_t>(i), 1);
  fund(addresses[4], 30'000'000, 0);
  settle();
  std::vector<AccountBase*> funding(1, &account);
  const std::string payee = addresses_of(*accounts[1]).front();
  for (const char* strategy : {"standard", "random_draw", "prefer_confirmed"}) {
    SCOPED_TRACE(strategy);
    ledger->coin_selection_strategy = strategy;
    const Transaction paid = run(pay(25'000'000, payee, funding, &account));
    run(ledger->broadcast_or_release(paid, true));
    EXPECT_TRUE(sim->call("sim.mempool").dump().find(paid.id()) != std::string::npos);
  }
}

// The balance cache: entries with confirmations go with each new header, and an account's
// entries go with its transactions.
TEST_F(LedgerSimTest, DetailedBalanceCacheFollowsHeadersAndTransactions) {
  start_ledger();
  add_accounts();
  Account& account = *accounts[0];
  const std::string address = addresses_of(account).front();
  fund(address, 10'000'000, 1);
  settle();
  std::vector<Account*> one(1, &account);
  EXPECT_EQ(run(ledger->get_detailed_balance(one, 0)).total, 10'000'000);
  EXPECT_EQ(run(ledger->get_detailed_balance(one, 2)).total, 0);
  EXPECT_EQ(ledger->balance_cache_size(), 2u);
  sim->call("sim.mine", json::array({1}));
  settle();
  EXPECT_EQ(ledger->balance_cache_size(), 1u);
  EXPECT_EQ(run(ledger->get_detailed_balance(one, 2)).total, 10'000'000);
  fund(address, 5'000'000, 0);
  settle();
  EXPECT_EQ(ledger->balance_cache_size(), 0u);
  EXPECT_EQ(run(ledger->get_detailed_balance(one, 0)).total, 15'000'000);
}

}  // namespace
}  // namespace vorn::wallet::ledger
