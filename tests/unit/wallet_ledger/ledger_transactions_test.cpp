// The wallet's transactions end to end on loopback: each kind built by the builders, funded by
// coin selection, signed with the accounts' keys, broadcast through the ledger, accepted by the
// simulated wallet server's strict checks, mined, synced back and verified; python3-bitcoinlib
// reads the same bytes and computes the same ids; and the ledger's history of each.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/python_oracle.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "support/process.h"
#include "utils/hex.h"
#include "wallet/amount.h"
#include "wallet/tx_builder.h"
#include "wallet_ledger/ledger_sim_fixture.h"

namespace vorn::wallet::ledger {
namespace {

using json = nlohmann::json;
using testing::stream_claim;
using LedgerSimTest = testing::LedgerSimFixture;

std::string oracle_script() {
  return (std::filesystem::path(__FILE__).parent_path() / "bitcoinlib_txid.py").lexically_normal();
}

// One entry of a history list, from the values the test chose.
json info(const std::string& address, const std::string& delta, const std::string& amount, const std::string& claim_id,
          const std::optional<std::string>& claim_name, std::uint32_t nout, std::optional<bool> is_spent,
          std::optional<bool> is_tip = std::nullopt) {
  json entry = {{"address", address}, {"balance_delta", delta}, {"amount", amount}, {"claim_id", claim_id},
                {"nout", nout}};
  if (claim_name) entry["claim_name"] = *claim_name;
  if (is_spent) entry["is_spent"] = *is_spent;
  if (is_tip) entry["is_tip"] = *is_tip;
  return entry;
}

// "YYYY-MM-DD HH:MM" of a Unix time, local.
std::string local_minute(std::int64_t timestamp) {
  const auto time = static_cast<std::time_t>(timestamp);
  std::tm local{};
  localtime_r(&time, &local);
  std::ostringstream out;
  out << local.tm_year + 1900 << '-' << (local.tm_mon < 9 ? "0" : "") << local.tm_mon + 1 << '-'
      << (local.tm_mday < 10 ? "0" : "") << local.tm_mday << ' ' << (local.tm_hour < 10 ? "0" : "") << local.tm_hour
      << ':' << (local.tm_min < 10 ? "0" : "") << local.tm_min;
  return out.str();
}

const char* const kLists[] = {"claim_info", "update_info", "support_info", "abandon_info", "purchase_info"};

// Run once per coin selection strategy: the database's own search, and the selector the
// service uses by default.
class LedgerTransactionsTest : public testing::LedgerSimFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // One account's view of a transaction: the value it shows, whether the account paid every
  // input (then the fee is shown), and the non-empty lists.
  struct Seen {
    Account* account;
    std::string value;
    bool paid;
    json lists = json::object();
  };

  std::vector<json> history(Account& account, db::Constraints constraints = {}) {
    const json items = run(ledger->get_transaction_history(std::vector<Account*>(1, &account), std::move(constraints)));
    return std::vector<json>(items.begin(), items.end());
  }

  json history_item(Account& account, const std::string& txid) {
    for (json& item : history(account))
      if (item["txid"] == txid) return item;
    ADD_FAILURE() << "no history item for " << txid;
    return json::object();
  }

  // The header's own timestamp, read from the simulator's raw header.
  std::int64_t block_timestamp(int height) {
    const auto raw = utils::hex_decode(sim->call("sim.block", json::array({height}))["hex"].get<std::string>());
    return static_cast<std::int64_t>(raw.at(100)) | static_cast<std::int64_t>(raw.at(101)) << 8 |
           static_cast<std::int64_t>(raw.at(102)) << 16 | static_cast<std::int64_t>(raw.at(103)) << 24;
  }

  // height: the block it was mined in; none while in the mempool.
  void check_item(const json& item, const std::string& txid, std::int64_t fee, std::optional<int> height,
                  const Seen& seen) {
    SCOPED_TRACE(seen.account->id());
    EXPECT_EQ(item["txid"], txid);
    if (height) {
      const std::int64_t timestamp = block_timestamp(*height);
      EXPECT_EQ(item["timestamp"], timestamp);
      EXPECT_EQ(item["date"], local_minute(timestamp));
      EXPECT_EQ(item["confirmations"], sim->call("sim.tip")["height"].get<int>() + 1 - *height);
    } else {
      EXPECT_EQ(item["timestamp"], nullptr);
      EXPECT_EQ(item["date"], nullptr);
      EXPECT_EQ(item["confirmations"], 0);
    }
    EXPECT_EQ(item["value"], seen.value);
    EXPECT_EQ(item["fee"], seen.paid ? dewies_to_vrc(-fee) : "0.0");
    for (const char* list : kLists) EXPECT_EQ(item[list], seen.lists.value(list, json::array())) << list;
  }

  std::vector<AccountBase*> funding(Account& account) { return std::vector<AccountBase*>(1, &account); }

  void start() {
    start_ledger();
    ledger->coin_selection_strategy = GetParam();
    add_accounts();
  }

  // The account's unspent stream claim of that id, or its one unspent support.
  OutputPtr own_claim(Account& account, const std::string& claim_id) {
    db::Constraints constraints;
    constraints.set("txo.claim_id", claim_id);
    return only(run(account.get_streams(TxoFilter{}, constraints)));
  }
  OutputPtr own_support(Account& account) { return only(run(account.get_supports())); }
  static OutputPtr only(const std::vector<OutputPtr>& txos) {
    if (txos.size() != 1) throw std::runtime_error("expected one output, found " + std::to_string(txos.size()));
    return txos.front();
  }
};

// Pay, claim, update, support (own and a tip), purchase, a claim handed to another and
// abandon, in turn: each accepted by the simulator, confirmed once mined, balances the
// simulator's, and each account's history entry, in the mempool and mined, as the amounts
// chosen and the transaction's own fee make it.
TEST_P(LedgerTransactionsTest, EachKindBroadcastMinedSyncedAndInTheHistory) {
  VORN_REQUIRE_PYTHON_MODULE("bitcoin");
  start();
  Account& me = *accounts[0];
  Account& other = *accounts[1];
  const auto mine = addresses_of(me);
  const std::string other_address = addresses_of(other).front();
  const std::string holder = mine.front();
  std::vector<std::string> received;
  received.push_back(fund(mine[0], 5 * COIN, 1));
  received.push_back(fund(mine[1], 5 * COIN, 1));
  fund(other_address, 3 * COIN, 1);
  settle();

  std::string their_claim_id, my_claim_id;
  auto signed_tx = [&](Transaction tx, Account& payer) {
    run(wallet::sign(tx, funding(payer)));
    return tx;
  };
  struct Step {
    std::string name;
    std::function<Transaction()> build;
    std::function<std::vector<Seen>(const Transaction&)> seen;
  };
  const std::vector<Step> steps = {
      {"pay",
       [&] { return run(pay(COIN, other_address, funding(me), &me)); },
       [&](const Transaction&) {
         return std::vector<Seen>{{&me, "-1.0", true}, {&other, "1.0", false}};
       }},
      {"their claim",
       [&] {
         return signed_tx(
             run(claim_create("theirs", stream_claim("theirs"), COIN / 2, other_address, funding(other), &other)),
             other);
       },
       [&](const Transaction& tx) {
         their_claim_id = tx.outputs()[0].claim_id();
         json lists = {{"claim_info", {info(other_address, "-0.5", "0.5", their_claim_id, "theirs", 0, false)}}};
         return std::vector<Seen>{{&other, "0.0", true, lists}};
       }},
      {"claim",
       [&] {
         return signed_tx(run(claim_create("mine", stream_claim("mine"), COIN, holder, funding(me), &me)), me);
       },
       [&](const Transaction& tx) {
         my_claim_id = tx.outputs()[0].claim_id();
         json lists = {{"claim_info", {info(holder, "-1.0", "1.0", my_claim_id, "mine", 0, false)}}};
         return std::vector<Seen>{{&me, "0.0", true, lists}};
       }},
      {"update",
       [&] {
         const auto previous = own_claim(me, my_claim_id);
         return signed_tx(
             run(claim_update(previous, stream_claim("mine, again"), 6 * COIN / 10, holder, funding(me), &me)), me);
       },
       [&](const Transaction&) {
         // The claim went down by 0.4: that much came back.
         json lists = {{"update_info", {info(holder, "0.4", "0.6", my_claim_id, "mine", 0, false)}}};
         return std::vector<Seen>{{&me, "0.0", true, lists}};
       }},
      {"support",
       [&] {
         return signed_tx(run(support("mine", my_claim_id, 2 * COIN / 10, holder, funding(me), &me)), me);
       },
       [&](const Transaction&) {
         json lists = {{"support_info", {info(holder, "-0.2", "0.2", my_claim_id, "mine", 0, false, false)}}};
         return std::vector<Seen>{{&me, "0.0", true, lists}};
       }},
      {"tip",
       [&] {
         return signed_tx(run(support("theirs", their_claim_id, 3 * COIN / 10, other_address, funding(me), &me)), me);
       },
       [&](const Transaction&) {
         json sent = {{"support_info", {info(other_address, "-0.3", "0.3", their_claim_id, "theirs", 0, false, true)}}};
         json got = {{"support_info", {info(other_address, "0.3", "0.3", their_claim_id, "theirs", 0, false, true)}}};
         return std::vector<Seen>{{&me, "-0.3", true, sent}, {&other, "0.3", false, got}};
       }},
      {"purchase",
       [&] {
         // The fee goes to the claim's own address.
         const auto claim = own_claim(other, their_claim_id);
         return run(purchase(their_claim_id, COIN / 4, *claim->get_address(ledger->network()), funding(me), &me));
       },
       [&](const Transaction&) {
         json paid = {
             {"purchase_info", {info(other_address, "-0.25", "0.25", their_claim_id, std::nullopt, 0, false)}}};
         json got = {{"purchase_info", {info(other_address, "0.25", "0.25", their_claim_id, std::nullopt, 0, false)}}};
         return std::vector<Seen>{{&me, "-0.25", true, paid}, {&other, "0.25", false, got}};
       }},
      {"transfer",
       [&] {
         // Their claim, updated to our address: it leaves them and comes to us.
         return signed_tx(run(claim_update(own_claim(other, their_claim_id), stream_claim("yours now"), COIN / 2,
                                           holder, funding(other), &other)),
                          other);
       },
       [&](const Transaction&) {
         json gave = {{"abandon_info", {info(other_address, "0.5", "0.5", their_claim_id, "theirs", 0, std::nullopt)}}};
         json got = {{"update_info", {info(holder, "0.0", "0.5", their_claim_id, "theirs", 0, false)}}};
         return std::vector<Seen>{{&other, "-0.5", true, gave}, {&me, "0.5", false, got}};
       }},
      {"abandon",
       [&] {
         std::vector<Input> inputs;
         inputs.push_back(Input::spend(*own_claim(me, my_claim_id)));
         inputs.push_back(Input::spend(*own_claim(me, their_claim_id)));
         inputs.push_back(Input::spend(*own_support(me)));
         return run(create(std::move(inputs), {}, funding(me), &me));
       },
       [&](const Transaction&) {
         json lists = {{"abandon_info",
                        {info(holder, "0.6", "0.6", my_claim_id, "mine", 0, std::nullopt),
                         info(holder, "0.5", "0.5", their_claim_id, "theirs", 0, std::nullopt),
                         info(holder, "0.2", "0.2", my_claim_id, "mine", 0, std::nullopt)}}};
         return std::vector<Seen>{{&me, "0.0", true, lists}};
       }},
  };

  std::vector<std::string> ids;
  for (Account* account : accounts) ids.push_back(account->id());
  std::string raws;
  std::vector<std::string> txids;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Transaction tx = step.build();
    run(ledger->broadcast_or_release(tx, true));
    const json broadcasts = sim->call("sim.broadcasts");
    ASSERT_FALSE(broadcasts.empty());
    const json& record = broadcasts.back();
    ASSERT_EQ(record["txid"], tx.id());
    ASSERT_TRUE(record["accepted"].get<bool>()) << record["error"];
    EXPECT_EQ(record["hex"], utils::hex_encode(tx.raw()));
    raws += record["hex"].get<std::string>() + "\n";
    txids.push_back(tx.id());
    const auto seen = step.seen(tx);
    for (const Seen& s : seen) check_item(history_item(*s.account, tx.id()), tx.id(), tx.fee(), std::nullopt, s);

    const int height = sim->call("sim.mine", json::array({1}))["height"].get<int>();
    settle();
    const auto stored = run(ledger->db().get_transaction(ids, tx.id()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->height, height);
    EXPECT_TRUE(stored->is_verified);
    for (Account* account : {&me, &other}) {
      EXPECT_EQ(ledger_balance(*account), sim_balance(*account)) << account->id();
      EXPECT_EQ(ledger_balance(*account, 1), sim_balance(*account, true)) << account->id();
    }
    for (const Seen& s : seen) check_item(history_item(*s.account, tx.id()), tx.id(), tx.fee(), height, s);
  }
  EXPECT_TRUE(ledger->out_of_sync().empty());

  // The oracle reads the bytes the server was sent.
  const auto oracle = test::run_process({crypto::testing::kPython, oracle_script()}, raws);
  ASSERT_EQ(oracle.status, 0) << oracle.output;
  std::istringstream lines(oracle.output);
  std::istringstream sent(raws);
  for (const auto& txid : txids) {
    std::string id, reserialised, raw;
    lines >> id >> reserialised;
    sent >> raw;
    EXPECT_EQ(id, txid);
    EXPECT_EQ(reserialised, raw);
  }

  // The server's claim index, from the chain alone: both claims went with the abandon, under
  // the ids we computed.
  const json listing = sim->call("sim.claims");
  EXPECT_TRUE(listing["claims"].empty());
  EXPECT_EQ(listing["abandoned"], json::array({my_claim_id, their_claim_id}));

  // The whole history, newest first: what later spent an output shows on its entry now.
  const auto all = history(me);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(run(ledger->get_transaction_history_count(std::vector<Account*>(1, &me))), 10);
  std::vector<std::string> mine_ids;
  for (const auto& step : {0, 2, 3, 4, 5, 6, 7, 8}) mine_ids.insert(mine_ids.begin(), txids[step]);
  for (std::size_t i = 0; i < mine_ids.size(); ++i) EXPECT_EQ(all[i]["txid"], mine_ids[i]) << i;
  const auto find = [&](const std::string& txid) {
    for (const auto& item : all)
      if (item["txid"] == txid) return item;
    return json();
  };
  EXPECT_EQ(find(txids[2])["claim_info"][0]["is_spent"], true);   // updated
  EXPECT_EQ(find(txids[3])["update_info"][0]["is_spent"], true);  // abandoned
  EXPECT_EQ(find(txids[4])["support_info"][0]["is_spent"], true);
  EXPECT_EQ(find(txids[5])["support_info"][0]["is_spent"], false);  // the tip is theirs to spend
  EXPECT_EQ(find(txids[7])["update_info"][0]["is_spent"], true);    // abandoned
  // Their tip stays theirs; our claims and support are gone.
  const auto theirs = run(ledger->get_detailed_balance(std::vector<Account*>(1, &other)));
  EXPECT_EQ(theirs.tips, 3 * COIN / 10);
  EXPECT_EQ(theirs.claims, 0);
  const auto ours = run(ledger->get_detailed_balance(std::vector<Account*>(1, &me)));
  EXPECT_EQ(ours.reserved, 0);
  // Coins from elsewhere: the whole amount is the value, the fee someone else's.
  for (const auto& txid : received) {
    const json item = find(txid);
    EXPECT_EQ(item["value"], "5.0");
    EXPECT_EQ(item["fee"], "0.0");
  }
  // Paged as the database pages transactions.
  db::Constraints page;
  page.set("limit", 2);
  page.set("offset", 1);
  const auto paged = history(me, page);
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_EQ(paged[0], all[1]);
  EXPECT_EQ(paged[1], all[2]);

  EXPECT_TRUE(history(*accounts[2]).empty());
  EXPECT_EQ(run(ledger->get_transaction_history_count(std::vector<Account*>(1, accounts[2]))), 0);
  EXPECT_THROW(run(ledger->get_transaction_history(std::vector<Account*>())), error::ValueError);

  // A wallet restored elsewhere syncs all of it at once, each address's history in one batch
  // where spends may come before the payments they spend: the same balances and history.
  stop_ledger();
  std::filesystem::remove_all(dir.path() / "vrc_regtest");
  start();
  for (Account* account : accounts) {
    EXPECT_EQ(ledger_balance(*account), sim_balance(*account)) << account->id();
    EXPECT_EQ(ledger_balance(*account, 1), sim_balance(*account, true)) << account->id();
  }
  EXPECT_EQ(history(*accounts[0]), all);
}

// A watch-only account has coins but no keys: building fails and the coins it had taken are
// free again, for the balance and the next attempt.
TEST_F(LedgerSimTest, WatchOnlyAccountCannotSignAndKeepsItsCoins) {
  start_ledger();
  add_accounts();
  Account& watching = *accounts[2];
  fund(addresses_of(watching).front(), 2 * COIN, 1);
  settle();
  TxoFilter filter;
  filter.accounts = std::vector<std::string>(1, watching.id());
  ASSERT_EQ(run(ledger->db().get_utxo_count(filter)), 1);
  const std::string payee = addresses_of(*accounts[0]).front();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(run(pay(COIN, payee, std::vector<AccountBase*>(1, &watching), &watching)), error::ValueError);
    EXPECT_EQ(run(ledger->db().get_utxo_count(filter)), 1);
  }
  EXPECT_EQ(ledger_balance(watching), 2 * COIN);
  EXPECT_TRUE(sim->call("sim.broadcasts").empty());
}

// A channel of the wallet, read back from the wallet's own lists, signs a stream, its update
// and a support: the keys come with the channel, the server takes each transaction, and
// resolve finds the updated stream signed by the channel.
TEST_F(LedgerSimTest, ChannelFromTheWalletSignsClaimUpdateAndSupport) {
  start_ledger();
  add_accounts();
  Account& me = *accounts[0];
  const std::string holder = addresses_of(me).front();
  fund(holder, 5 * COIN, 1);
  settle();
  const std::vector<AccountBase*> funding(1, &me);
  const auto publish = [&](Transaction tx) {
    run(wallet::sign(tx, funding));
    run(ledger->broadcast_or_release(tx, true));
    sim->call("sim.mine", json::array({1}));
    settle();
    return tx;
  };
  const auto only = [](const std::vector<OutputPtr>& txos) {
    if (txos.size() != 1) throw std::runtime_error("expected one output, found " + std::to_string(txos.size()));
    return txos.front();
  };

  auto new_key = [](Account* a) -> utils::Awaitable<std::optional<crypto::PrivateKey>> {
    co_return co_await a->generate_channel_private_key();
  };
  const crypto::PrivateKey key = *run(new_key(&me));
  schema::Claim channel_claim;
  channel_claim.channel().set_public_key_bytes(key.public_key().pubkey_bytes());
  publish(run(claim_create("@chan", channel_claim, COIN / 10, holder, funding, &me)));
  const auto channel = only(run(me.get_channels()));
  ASSERT_TRUE(channel->private_key);
  EXPECT_EQ(channel->private_key->public_key().pubkey_bytes(), key.public_key().pubkey_bytes());

  Transaction created = run(claim_create("signed", stream_claim("first"), COIN / 10, holder, funding, &me, channel));
  created.output(0).sign(*channel);
  const std::string claim_id = publish(created).outputs()[0].claim_id();

  // The stream as the wallet lists it carries its channel, key included.
  const auto stream = only(run(me.get_streams()));
  ASSERT_TRUE(stream->channel);
  ASSERT_TRUE(stream->channel->private_key);
  Transaction updated =
      run(claim_update(stream, stream_claim("second"), COIN / 10, holder, funding, &me, stream->channel));
  updated.output(0).sign(*stream->channel);
  publish(updated);

  Transaction supported = run(support("signed", claim_id, COIN / 20, holder, funding, &me, channel, "nice"));
  supported.output(0).sign(*channel);
  publish(supported);
  const auto support = only(run(me.get_supports()));
  ASSERT_TRUE(support->channel);
  EXPECT_TRUE(support->is_signed_by(*support->channel, &ledger->network()));

  const auto resolved = run(ledger->resolve(std::vector<Account*>(1, &me), {"vorn://@chan/signed"}));
  const ResolveAnswer& answer = resolved.at("vorn://@chan/signed");
  ASSERT_TRUE(answer.output) << (answer.error ? answer.error->text : "");
  EXPECT_EQ(answer.output->claim_id(), claim_id);
  schema::Claim claim = answer.output->claim();
  EXPECT_EQ(claim.stream().title(), "second");
  // The server checks the signature on its own.
  bool listed = false;
  const json listing = sim->call("sim.claims");
  for (const json& entry : listing["claims"]) {
    if (entry["claim_id"] != claim_id) continue;
    listed = true;
    EXPECT_EQ(entry["signing_channel_id"], channel->claim_id());
    EXPECT_EQ(entry["signature_valid"], true) << entry["signature_problem"];
    EXPECT_EQ(entry["supports"].size(), 1u);
  }
  EXPECT_TRUE(listed) << listing.dump();
  EXPECT_EQ(ledger_balance(me), sim_balance(me));
}

// Waiting ends once the wallet's histories show the transaction, even where one of its
// addresses belongs to an account no longer synced (its wallet unloaded): that address never
// catches up, and is not waited for.
TEST_F(LedgerSimTest, WaitDoesNotHangOnAnAddressNoLongerSynced) {
  start_ledger();
  add_accounts();
  Account& me = *accounts[0];
  Account& gone = *accounts[1];
  fund(addresses_of(me).front(), 2 * COIN, 1);
  settle();
  const std::string payee = addresses_of(gone).front();
  run(ledger->unsubscribe_account(gone));
  ledger->remove_account(gone);

  const Transaction tx = run(pay(COIN, payee, std::vector<AccountBase*>(1, &me), &me));
  run(ledger->broadcast(tx));
  run(ledger->wait(tx, -1, 10.0));
  const int height = sim->call("sim.mine", json::array({1}))["height"].get<int>();
  run(ledger->wait(tx, height, 10.0));
  const auto [status, history] = run(ledger->get_local_status_and_history(payee));
  EXPECT_TRUE(history.empty());  // never synced again
  EXPECT_EQ(ledger_balance(me), sim_balance(me));
}

INSTANTIATE_TEST_SUITE_P(Strategies, LedgerTransactionsTest, ::testing::Values("sqlite", "prefer_confirmed"));

}  // namespace
}  // namespace vorn::wallet::ledger
