// The ledger's query surface against the simulated wallet server (tests/sim/wallet_server.py):
// claims, a channel, signed streams and supports, tips between two accounts, a collection
// and a purchase, mined on the simulator and synced by a real ledger.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "schema/claim.h"
#include "support/temp_dir.h"
#include "utils/log.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"
#include "wallet/rpc/network.h"
#include "wallet/tx_builder.h"
#include "wallet_ledger/ledger_sim_fixture.h"

namespace vorn::wallet::ledger {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using rpc::testing::WalletServerSim;
using namespace std::chrono_literals;

using testing::OTHER_PHRASE;
using testing::PHRASE;
using testing::stream_claim;
const std::string MISSING_ID(40, 'e');

class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.console = false;
    options.sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)};
    log::configure(options);
  }
  ~LogCapture() { log::configure(log::Options{}); }
  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
};

// What the scene put on the chain.
struct Scene {
  std::shared_ptr<const Output> channel;  // A's, with its key
  std::string plain_id, signed_id, collection_id, pending_id, other_id, channel_id;
};

class LedgerQueriesTest : public testing::LedgerSimFixture {
 protected:
  void SetUp() override {
    LedgerSimFixture::SetUp();
    start_ledger();
    wallet = std::make_unique<Wallet>();
    json a_entry = {{"seed", PHRASE}};
    json b_entry = {{"seed", OTHER_PHRASE}};
    a = &Account::from_dict(*ledger, *wallet, a_entry);
    b = &Account::from_dict(*ledger, *wallet, b_entry);
    run(ledger->subscribe_account(*a));
    run(ledger->subscribe_account(*b));
    settle();
  }

  TxoFilter filter_of(Account& account) {
    TxoFilter filter;
    filter.accounts = std::vector<std::string>(1, account.id());
    filter.include_is_my_output = true;
    return filter;
  }

  void send(Transaction& tx, Account& account) {
    std::vector<AccountBase*> funding(1, &account);
    run(wallet::sign(tx, funding));
    run(ledger->broadcast(tx));
  }

  // A claim of the account at its first address, signed by the channel when given.
  std::string claim(Account& account, const std::string& name, const schema::Claim& payload,
                    std::shared_ptr<const Output> channel = nullptr) {
    std::vector<AccountBase*> funding(1, &account);
    Transaction tx =
        run(claim_create(name, payload, COIN / 10, addresses_of(account).front(), funding, &account, channel));
    if (channel) tx.output(0).sign(*channel);
    send(tx, account);
    return tx.outputs()[0].claim_id();
  }

  // A (PHRASE): channel @chan, "plain", "signed" in @chan, the collection "list" of
  // [signed, a missing id, plain], a support of "plain" signed by @chan, a tip to B's
  // "other", a purchase of it, and a support of "signed" it spent again; then, unmined,
  // "pending". B: "other", and a tip to "plain".
  Scene build_scene() {
    Scene scene;
    const auto a_addresses = addresses_of(*a);
    const auto b_addresses = addresses_of(*b);
    for (std::size_t i = 0; i < 10; ++i) fund(a_addresses[i], COIN);
    for (std::size_t i = 0; i < 3; ++i) fund(b_addresses[i], COIN);
    settle();
    std::vector<AccountBase*> a_funding(1, a), b_funding(1, b);

    auto new_key = [](Account* account) -> utils::Awaitable<std::optional<crypto::PrivateKey>> {
      co_return co_await account->generate_channel_private_key();
    };
    const crypto::PrivateKey key = *run(new_key(a));
    schema::Claim channel_claim;
    channel_claim.channel().set_public_key_bytes(key.public_key().pubkey_bytes());
    Transaction channel_tx =
        run(claim_create("@chan", channel_claim, COIN / 10, a_addresses.front(), a_funding, a));
    send(channel_tx, *a);
    Output channel_output = channel_tx.outputs()[0];
    channel_output.set_channel_private_key(key);
    scene.channel = std::make_shared<const Output>(channel_output);
    scene.channel_id = channel_output.claim_id();

    scene.plain_id = claim(*a, "plain", stream_claim("plain"));
    scene.signed_id = claim(*a, "signed", stream_claim("signed"), scene.channel);
    scene.other_id = claim(*b, "other", stream_claim("other"));
    schema::Claim list;
    // Not the order the server finds them in (creation order).
    for (const auto& id : {scene.signed_id, MISSING_ID, scene.plain_id}) list.collection().claims().append(id);
    scene.collection_id = claim(*a, "list", list);

    Transaction own = run(support("plain", scene.plain_id, 30'000'000, a_addresses.front(), a_funding, a, scene.channel));
    own.output(0).sign(*scene.channel);
    send(own, *a);
    Transaction tip_to_a = run(support("plain", scene.plain_id, 20'000'000, a_addresses.front(), b_funding, b));
    send(tip_to_a, *b);
    Transaction tip_to_b = run(support("other", scene.other_id, 5'000'000, b_addresses.front(), a_funding, a));
    send(tip_to_b, *a);
    // A support of "signed" given and taken back: spent, it no longer counts.
    Transaction withdrawn = run(support("signed", scene.signed_id, 10'000'000, a_addresses.front(), a_funding, a));
    send(withdrawn, *a);
    std::vector<Input> inputs;
    inputs.push_back(Input::spend(withdrawn.outputs()[0]));
    Transaction abandon = run(create(std::move(inputs), std::vector<Output>(), a_funding, a, true));
    run(ledger->broadcast(abandon));
    Transaction bought = run(purchase(scene.other_id, 1'000'000, b_addresses.front(), a_funding, a));
    run(ledger->broadcast(bought));
    sim->call("sim.mine", json::array({1}));
    settle();
    scene.pending_id = claim(*a, "pending", stream_claim("pending"));
    settle();
    return scene;
  }

  Account* a = nullptr;
  Account* b = nullptr;
};

std::map<std::string, std::shared_ptr<const Output>> by_claim_id(const RemoteAnswer& answer) {
  std::map<std::string, std::shared_ptr<const Output>> out;
  for (const auto& item : answer.answers)
    if (item.output) out[item.output->claim_id()] = item.output;
  return out;
}

// Each account sees its own side of the supports: its unspent supports to itself, the tips
// it paid and the tips it received, per claim of one search answer.
TEST_F(LedgerQueriesTest, SearchAnswersCarrySupportAndTipSums) {
  const Scene scene = build_scene();
  InflateOptions options;
  options.include_sent_supports = true;
  options.include_sent_tips = true;
  options.include_received_tips = true;
  options.include_is_my_output = true;
  json search = {{"claim_ids", json::array({scene.plain_id, scene.other_id, scene.signed_id})}};
  struct Case {
    const char* who;
    Account* account;
    std::string claim_id;
    bool mine;
    std::int64_t sent_supports, sent_tips, received_tips;
  };
  const std::vector<Case> cases = {
      {"A plain", a, scene.plain_id, true, 30'000'000, 0, 20'000'000},
      {"A other", a, scene.other_id, false, 0, 5'000'000, 0},
      {"A signed", a, scene.signed_id, true, 0, 0, 0},
      {"B plain", b, scene.plain_id, false, 0, 20'000'000, 0},
      {"B other", b, scene.other_id, true, 0, 0, 5'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<Account*> accounts(1, c.account);
    const auto found = by_claim_id(run(ledger->claim_search(accounts, search, options)));
    ASSERT_TRUE(found.contains(c.claim_id));
    const Output& txo = *found.at(c.claim_id);
    EXPECT_EQ(txo.is_my_output, std::optional<bool>(c.mine));
    EXPECT_EQ(txo.sent_supports, std::optional<std::int64_t>(c.sent_supports));
    EXPECT_EQ(txo.sent_tips, std::optional<std::int64_t>(c.sent_tips));
    EXPECT_EQ(txo.received_tips, std::optional<std::int64_t>(c.received_tips));
  }
  // Not asked, not computed; resolve takes the same options.
  std::vector<Account*> only_a(1, a);
  const auto plain = by_claim_id(run(ledger->claim_search(only_a, search)));
  EXPECT_FALSE(plain.at(scene.plain_id)->sent_supports.has_value());
  EXPECT_FALSE(plain.at(scene.plain_id)->received_tips.has_value());
  const auto resolved = run(ledger->resolve(only_a, std::vector<std::string>(1, "vorn://plain"), options));
  ASSERT_TRUE(resolved.at("vorn://plain").output);
  EXPECT_EQ(resolved.at("vorn://plain").output->received_tips, std::optional<std::int64_t>(20'000'000));
}

// Local lists and their counts; with resolve, claims come back as the server has them with
// the wallet's own annotations, a claim the server does not know carries the error in its
// meta, and the signed support gets its channel.
TEST_F(LedgerQueriesTest, LocalQueriesForwardAndResolve) {
  const Scene scene = build_scene();
  using List = std::function<utils::Awaitable<std::vector<OutputPtr>>(TxoFilter)>;
  using Count = std::function<utils::Awaitable<std::int64_t>(TxoFilter)>;
  Ledger* l = ledger.get();
  struct Case {
    const char* what;
    List list;
    Count count;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"claims", [l](TxoFilter f) { return l->get_claims(f); }, [l](TxoFilter f) { return l->get_claim_count(f); }, 5},
      {"streams", [l](TxoFilter f) { return l->get_streams(f); }, [l](TxoFilter f) { return l->get_stream_count(f); },
       3},
      {"channels", [l](TxoFilter f) { return l->get_channels(f); },
       [l](TxoFilter f) { return l->get_channel_count(f); }, 1},
      {"collections", [l](TxoFilter f) { return l->get_collections(f); },
       [l](TxoFilter f) { return l->get_collection_count(f); }, 1},
      // Its own signed support and the tip B sent to "plain".
      {"supports", [l](TxoFilter f) { return l->get_supports(f); },
       [l](TxoFilter f) { return l->get_support_count(f); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.list(filter_of(*a))).size(), c.expected);
    EXPECT_EQ(run(c.count(filter_of(*a))), static_cast<std::int64_t>(c.expected));
  }

  // Coins only: no claim or support among the unspent outputs offered as funds.
  const auto coins = run(ledger->get_utxos(filter_of(*a)));
  ASSERT_FALSE(coins.empty());
  for (const auto& txo : coins) EXPECT_TRUE(txo->txo_type() == TxoType::other || txo->txo_type() == TxoType::purchase);
  EXPECT_EQ(run(ledger->get_utxo_count(filter_of(*a))), static_cast<std::int64_t>(coins.size()));
  TxoFilter all = filter_of(*a);
  all.is_spent = false;
  EXPECT_GT(run(ledger->get_txo_count(all)), static_cast<std::int64_t>(coins.size()));

  const auto claims = run(ledger->get_claims(filter_of(*a), {}, true));
  ASSERT_EQ(claims.size(), 5u);
  std::map<std::string, OutputPtr> resolved;
  for (const auto& txo : claims) resolved[txo->claim_id()] = txo;
  for (const auto& id : {scene.plain_id, scene.signed_id, scene.collection_id, scene.channel_id}) {
    SCOPED_TRACE(id);
    const Output& txo = *resolved.at(id);
    ASSERT_TRUE(txo.meta);
    EXPECT_TRUE(txo.meta->contains("short_url"));
    EXPECT_FALSE(txo.meta->contains("error"));
    EXPECT_EQ(txo.is_my_output, std::optional<bool>(true));
  }
  ASSERT_TRUE(resolved.at(scene.signed_id)->channel);
  EXPECT_EQ(resolved.at(scene.signed_id)->channel->claim_id(), scene.channel_id);
  const Output& pending = *resolved.at(scene.pending_id);
  ASSERT_TRUE(pending.meta);
  EXPECT_EQ((*pending.meta)["error"]["name"], "NOT_FOUND");
  EXPECT_FALSE(pending.meta->contains("short_url"));

  const auto before = requests("blockchain.claimtrie.search");
  const auto supports = run(ledger->get_supports(filter_of(*a), {}, true));
  EXPECT_EQ(requests("blockchain.claimtrie.search") - before, 1);
  ASSERT_EQ(supports.size(), 2u);
  for (const auto& txo : supports) {
    SCOPED_TRACE(txo->id());
    if (txo->is_support_data()) {
      ASSERT_TRUE(txo->channel);
      EXPECT_EQ(txo->channel->claim_id(), scene.channel_id);
      EXPECT_TRUE(txo->channel->meta);  // the server's view of the channel
    } else {
      EXPECT_FALSE(txo->channel);
    }
  }

  // Sums: every support A holds, and the same over the days of the chain.
  db::Constraints support_type;
  support_type.set("txo.txo_type", static_cast<int>(TxoType::support));
  EXPECT_EQ(run(ledger->get_txo_sum(all, support_type)), 50'000'000);
  const auto plot = run(ledger->get_txo_plot(all, support_type, std::nullopt, 30));
  std::int64_t plotted = 0;
  for (const auto& [day, total] : plot) plotted += total;
  EXPECT_EQ(plotted, 50'000'000);
  std::vector<std::string> ids(1, a->id());
  EXPECT_EQ(run(ledger->get_transaction_count(ids)), static_cast<std::int64_t>(run(ledger->get_transactions(ids)).size()));
}

// A collection's claims in its own order, null for an id nothing answers; a page of it; a
// search that fails is logged and gives nothing.
TEST_F(LedgerQueriesTest, CollectionsResolveTheirClaimsInOrder) {
  const Scene scene = build_scene();
  const auto collections = run(ledger->get_collections(filter_of(*a), {}, 3));
  ASSERT_EQ(collections.size(), 1u);
  const Output& list = *collections[0];
  struct Case {
    std::size_t offset, page_size;
    std::vector<std::string> expected;  // "" for null
  };
  const std::vector<Case> cases = {
      {0, 3, {scene.signed_id, "", scene.plain_id}},
      {1, 2, {"", scene.plain_id}},
      {2, 5, {scene.plain_id}},
      {3, 1, {}},
  };
  const auto ids_of = [](const std::vector<std::shared_ptr<const Output>>& claims) {
    std::vector<std::string> ids;
    for (const auto& claim : claims) ids.push_back(claim ? claim->claim_id() : "");
    return ids;
  };
  EXPECT_EQ(ids_of(list.claims), cases[0].expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ids_of(run(ledger->resolve_collection(list, c.offset, c.page_size))), c.expected);
  }

  LogCapture log;
  sim->call("sim.canned", json::array({"blockchain.claimtrie.search", 42}));
  EXPECT_TRUE(run(ledger->resolve_collection(list, 0, 3)).empty());
  EXPECT_NE(log.text().find("Resolve failed while looking up collection claim ids:"), std::string::npos);
  // A failed lookup leaves the collections themselves listed.
  const auto listed = run(ledger->get_collections(filter_of(*a), {}, 3));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]->claims.empty());
}

// Purchases with resolve carry the purchased claim; a failed search still lists them.
TEST_F(LedgerQueriesTest, PurchasesResolveThePurchasedClaim) {
  const Scene scene = build_scene();
  std::vector<std::string> ids(1, a->id());
  EXPECT_EQ(run(ledger->get_purchase_count(ids)), 1);
  const auto bare = run(ledger->get_purchases(ids));
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0]->purchased_claim);
  const auto purchases = run(ledger->get_purchases(ids, {}, true));
  ASSERT_EQ(purchases.size(), 1u);
  ASSERT_TRUE(purchases[0]->purchased_claim);
  EXPECT_EQ(purchases[0]->purchased_claim->claim_id(), scene.other_id);
  EXPECT_EQ(purchases[0]->amount(), 1'000'000);

  LogCapture log;
  sim->call("sim.canned", json::array({"blockchain.claimtrie.search", "not an answer"}));
  const auto unresolved = run(ledger->get_purchases(ids, {}, true));
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_FALSE(unresolved[0]->purchased_claim);
  EXPECT_NE(log.text().find("Resolve failed while looking up purchased claim ids:"), std::string::npos);
}

// Status notifications are taken only for addresses the ledger subscribed; the server's
// notification for any other address is logged and costs no request.
TEST_F(LedgerQueriesTest, StatusUpdatesOnlyForSubscribedAddresses) {
  const std::string ours = addresses_of(*a).front();
  const std::string foreign = sim->call("sim.address", json::array({std::string(40, '1')})).get<std::string>();
  LogCapture log;
  const auto histories = requests("blockchain.address.get_history");
  EXPECT_FALSE(ledger->process_status_update(foreign, std::string(64, 'a')));
  json notification = {{"jsonrpc", "2.0"},
                       {"method", "blockchain.address.subscribe"},
                       {"params", json::array({foreign, std::string(64, 'b')})}};
  sim->call("sim.send_raw", json::array({notification.dump() + "\n"}));
  settle();
  EXPECT_EQ(requests("blockchain.address.get_history"), histories);
  // Once for the call, once for the server's notification.
  const std::string text = log.text();
  const std::string line = "ignoring a status for " + foreign;
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(line, first + 1), std::string::npos);

  // A status that differs from ours sends us to the server for the history.
  EXPECT_TRUE(ledger->process_status_update(ours, std::string(64, 'c')));
  settle();
  EXPECT_GT(requests("blockchain.address.get_history"), histories);

  // Support sums come from the server named, over HTTP.
  sim->call("sim.canned", json::array({"support_sum", json{{"total", 7}}}));
  json params = {{"claim_id", std::string(40, 'a')}};
  const json sum = run(ledger->sum_supports("http://127.0.0.1:" + std::to_string(sim->port()) + "/", params));
  EXPECT_EQ(sum, (json{{"total", 7}}));
}

}  // namespace
}  // namespace vorn::wallet::ledger
