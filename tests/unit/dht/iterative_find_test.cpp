/*
 * Tests the iterative lookups, both the node finder and the value finder, against scripted peers
 * on an in-memory network in virtual time. Each test binds a client KademliaProtocol and scripted
 * responders to a MemoryNetwork, builds a finder from a key and a shortlist, and pulls its batches
 * through next() in a coroutine spawned on the io_context. Time only moves when the test advances
 * the ManualClock and settles the context, so time-outs fire at known points. A network filter
 * records every address the client sends to, which lets tests check who was contacted.
 */
#include "dht/protocol/iterative_find.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "dht/protocol/memory_transport.h"
#include "dht/protocol/protocol.h"
#include "dht_test_support.h"
#include "scripted_peer.h"
#include "error/errors.h"
#include "utils/async_support.h"
#include "utils/clock.h"

namespace vorn::dht::protocol {
namespace {

namespace asio = boost::asio;
using serialization::BKey;
using testing::address_of;
using testing::holder;
using testing::holders;
using testing::id_with;
using testing::ScriptedPeer;
using testing::silent;
using testing::triple;
using testing::value_answer;

// The client's own id; the own-id lookup test checks that the client never sends to itself.
const std::string kOwnId = id_with(0x01);
const std::string kClientAddress = "1.0.0.1";

class IterativeFindTest : public ::testing::Test {
 protected:
  // The client is bound before it starts. The filter lets every datagram through and only records
  // the destination of those the client sends.
  IterativeFindTest() {
    client_transport = network.bind(kClientAddress, 4444, client);
    client.start();
    network.set_filter([this](const MemoryNetwork::Endpoint& from, const MemoryNetwork::Endpoint& to, std::string_view) {
      if (from.first == kClientAddress) destinations.insert(to.first);
      return true;
    });
  }
  // Stopping the client and then letting 30 virtual seconds pass lets pending requests time out
  // and their coroutines end before the members they use are destroyed.
  ~IterativeFindTest() override {
    client.stop();
    test::settle(context);
    clock.advance(30);
    test::settle(context);
  }

  // Each scripted peer answers on port 4444 of address_of(n). The peer and its transport are kept
  // in the fixture so they live until teardown, and the unique_ptr keeps the returned reference
  // valid as the vector grows.
  ScriptedPeer& scripted(const std::string& id, unsigned n, ScriptedPeer::Answer answer) {
    peers.push_back(std::make_unique<ScriptedPeer>(id, address_of(n), std::move(answer)));
    transports.push_back(network.bind(address_of(n), 4444, *peers.back()));
    return *peers.back();
  }

  struct Drained {
    std::vector<std::vector<KademliaPeer>> batches;
    bool done = false;
    std::exception_ptr error;
  };

  // An empty optional from next() is the end of the lookup. An exception is stored instead of
  // escaping the spawned coroutine, and done is set on both paths.
  static utils::Awaitable<void> drain_into(std::shared_ptr<IterativeFinder> finder, std::shared_ptr<Drained> out) {
    try {
      for (;;) {
        auto batch = co_await finder->next();
        if (!batch) break;
        out->batches.push_back(std::move(*batch));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done = true;
  }

  // The single settle lets the lookup send its first probes before the caller starts moving time.
  std::shared_ptr<Drained> start(std::shared_ptr<IterativeFinder> finder) {
    auto out = std::make_shared<Drained>();
    test::spawn(context, drain_into(std::move(finder), out));
    test::settle(context);
    return out;
  }

  // Pulls every batch, in virtual time; at most a minute.
  std::vector<std::vector<KademliaPeer>> drain(std::shared_ptr<IterativeFinder> finder) {
    auto out = start(finder);
    // 120 steps of 0.5 s give a bound of 60 virtual seconds.
    for (int step = 0; step < 120 && !out->done; ++step) {
      clock.advance(0.5);
      test::settle(context);
    }
    EXPECT_TRUE(out->done);
    EXPECT_FALSE(out->error);
    // aclose is called even after a normal end, so no finder leaves probes behind when the next
    // drain starts.
    finder->aclose();
    return out->batches;
  }

  template <typename Finder>
  std::shared_ptr<Finder> make(const std::string& key, std::vector<KademliaPeer> shortlist, std::size_t max = K) {
    // max is passed through to the finder unchanged and defaults to K.
    return std::make_shared<Finder>(client, key, max, std::move(shortlist));
  }

  // A set hides a holder that was handed out twice, so the tests that care also compare batch
  // totals.
  static std::set<std::string> ids(const std::vector<std::vector<KademliaPeer>>& batches) {
    std::set<std::string> out;
    for (const auto& batch : batches)
      for (const auto& peer : batch) out.insert(*peer.node_id());
    return out;
  }

  // Members are built in declaration order: the client needs the clock, the context's executor and
  // the manager before it.
  utils::ManualClock clock{1000.0};
  asio::io_context context;
  MemoryNetwork network{context.get_executor()};
  PeerManager manager{clock};
  KademliaProtocol client{context.get_executor(), clock, manager,
                          ProtocolSettings{kOwnId, kClientAddress, 4444, 3333}};
  std::shared_ptr<DatagramTransport> client_transport;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<std::shared_ptr<DatagramTransport>> transports;
  std::set<std::string> destinations;
};

TEST_F(IterativeFindTest, KeyOfWrongLengthIsRejected) {
  // 47 bytes is one short of the 48-byte ids the helpers build.
  EXPECT_THROW(make<IterativeNodeFinder>(std::string(47, 'k'), {}), error::ValueError);
}

TEST_F(IterativeFindTest, EmptyShortlistEndsAtOnceUnlessTheLocalStoreHasTheKey) {
  const std::string key = id_with(0x80);
  // With no shortlist and nothing stored locally, both finders end without a single batch.
  EXPECT_TRUE(drain(make<IterativeNodeFinder>(key, {})).empty());
  EXPECT_TRUE(drain(make<IterativeValueFinder>(key, {})).empty());

  // A holder in the client's own data store is handed out by the value finder without any
  // datagram, as sent() == 0 shows.
  const auto local = make_kademlia_peer(id_with(0x90), address_of(900), 4444, 3333);
  client.data_store().add_peer_to_blob(local, key);
  const auto batches = drain(make<IterativeValueFinder>(key, {}));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<KademliaPeer>{local});
  EXPECT_EQ(network.sent(), 0u);
}

TEST_F(IterativeFindTest, SeedWithoutIdIsProbedAndOnlyValidContactsAreFollowed) {
  const std::string key = id_with(0x80);
  // a and b answer with no contacts, so they end the walk.
  auto& a = scripted(id_with(0x81), 2, [](const RequestDatagram&) { return BValue(BList{}); });
  auto& b = scripted(id_with(0x82), 3, [](const RequestDatagram&) { return BValue(BList{}); });
  const std::string a_id = a.id, b_id = b.id;
  scripted(id_with(0x40), 1, [a_id, b_id](const RequestDatagram&) {
    return BValue(BList{triple(a_id, address_of(2)), triple(id_with(0x83), "10.0.0.5"), triple(b_id, address_of(3))});
  });
  // The seed has only an address. It is probed, but it never appears in a batch.
  const auto seed = make_kademlia_peer(std::nullopt, address_of(1), 4444);

  // Distance to key 0x80…: a (0x81) gives 0x01 in the first byte and b (0x82) gives 0x02, so a
  // comes first.
  const auto batches = drain(make<IterativeNodeFinder>(key, {seed}));
  ASSERT_EQ(batches.size(), 1u);
  // Closest first; the seed never becomes a candidate, the private triple is never contacted.
  EXPECT_EQ(batches[0], (std::vector<KademliaPeer>{a.peer(), b.peer()}));
  EXPECT_FALSE(destinations.contains("10.0.0.5"));
  // a appears both in the shortlist answer and as a candidate, but it is asked only once.
  EXPECT_EQ(a.asked.size(), 1u);
}

TEST_F(IterativeFindTest, AtMostAlphaProbesRunAndSilentPeersEndTheLookupEmpty) {
  const std::string key = id_with(0x80);
  std::vector<KademliaPeer> shortlist;
  // Peer n has first byte 0x80 and every other byte n, so its distance to the key grows with n and
  // the closest peers are probed first.
  for (unsigned n = 1; n <= 12; ++n) shortlist.push_back(scripted(id_with(0x80, n), n, silent).peer());
  auto finder = make<IterativeNodeFinder>(key, shortlist);
  auto out = start(finder);
  test::settle(context);
  // Right after the start only ALPHA datagrams have gone out, and each one matches a running
  // probe.
  EXPECT_EQ(network.sent(), ALPHA);
  EXPECT_EQ(finder->running_probes(), ALPHA);
  // The cap is checked after every 0.5 s step while the time-outs move the lookup on to farther
  // candidates.
  for (int step = 0; step < 120 && !out->done; ++step) {
    clock.advance(0.5);
    test::settle(context);
    EXPECT_LE(finder->running_probes(), ALPHA);
  }
  ASSERT_TRUE(out->done);
  EXPECT_TRUE(out->batches.empty());
  EXPECT_EQ(network.sent(), 12u);  // every candidate moved up as the closer ones timed out
  EXPECT_TRUE(finder->active_peers().empty());
}

TEST_F(IterativeFindTest, LookupForAnotherIdStopsWhenItIsFoundButOwnIdLookupGoesOn) {
  auto& c = scripted(id_with(0x03), 3, [](const RequestDatagram&) { return BValue(BList{}); });
  const std::string c_id = c.id;
  const std::string target = id_with(0x02);
  // The target itself never answers: only the finish on sight can end that lookup with a batch.
  scripted(target, 2, silent);
  // r's answer holds the target, the client's own id and c.
  auto& r = scripted(id_with(0x04), 1, [=](const RequestDatagram&) {
    return BValue(BList{triple(target, address_of(2)), triple(kOwnId, kClientAddress), triple(c_id, address_of(3))});
  });

  auto found = make<IterativeNodeFinder>(target, {r.peer()});
  auto out = start(found);
  // A tenth of a virtual second is enough for the lookup to end, so the end comes from seeing the
  // target in r's answer and not from a time-out. The batch holds only r.
  clock.advance(0.1);
  test::settle(context);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(ids(out->batches), std::set<std::string>{r.id});
  // No probe is left running after that early end.
  EXPECT_EQ(found->running_probes(), 0u);

  // Looking up the own id does not stop on seeing it. It goes on to c, and the own triple is never
  // sent to.
  const auto own = drain(make<IterativeNodeFinder>(kOwnId, {r.peer()}));
  EXPECT_EQ(ids(own), (std::set<std::string>{r.id, c_id}));
  EXPECT_FALSE(destinations.contains(kClientAddress));
}

TEST_F(IterativeFindTest, ValueFinderWalksPagesAndStopsOnMisbehaviour) {
  const std::string key = id_with(0x80);
  struct Case {
    const char* name;
    // page_count is the total the responder claims, pages_asked the page numbers it expects to be
    // asked for, handed_out the distinct holders returned, and responder_bad whether the manager
    // should stop calling it good.
    std::vector<std::vector<std::string>> pages;  // holders on each page
    std::int64_t page_count;
    std::vector<std::int64_t> pages_asked;
    std::size_t handed_out;
    bool responder_bad;
  };
  // Eight entries with holder(3) twice; by the case table only 7 are handed out and no second page
  // is asked for.
  std::vector<std::string> dup_page;
  for (unsigned n = 0; n < 7; ++n) dup_page.push_back(holder(n));
  dup_page.push_back(holder(3));
  // Seven public holders plus one on a private address; by the case table the whole page is
  // dropped and the responder is marked bad.
  std::vector<std::string> invalid_page;
  for (unsigned n = 0; n < 7; ++n) invalid_page.push_back(holder(n));
  invalid_page.push_back(holder(7, "192.168.1.1"));
  // Holders are numbered page*K+n, so no two full pages share a holder.
  const auto full = [](unsigned page) {
    std::vector<std::string> holders;
    for (unsigned n = 0; n < K; ++n) holders.push_back(holder(page * K + n));
    return holders;
  };
  // Endless honest-looking pages: one responder's share ends the walk.
  std::vector<std::vector<std::string>> endless;
  std::vector<std::int64_t> endless_asked;
  // 64 pages of K are available, but by the case table the walk stops after
  // MAX_HOLDERS_PER_RESPONDER / K pages.
  for (unsigned page = 0; page < 64; ++page) endless.push_back(holders(page * K, K));
  for (std::int64_t page = 0; page < static_cast<std::int64_t>(MAX_HOLDERS_PER_RESPONDER / K); ++page)
    endless_asked.push_back(page);
  // Worked cases: a claimed count of 1 still asks for pages 0 and 1, and a count of 3 asks for 0
  // to 3. A 1000-holder page is cut to K and asks for nothing more. A one-holder page 1 ends the
  // walk at K+1.
  const Case cases[] = {
      {"four full pages", {full(0), full(1), full(2), full(3)}, 3, {0, 1, 2, 3}, 4 * K, false},
      {"oversized page is cut to K", {holders(0, 1000), holders(1000, 1000)}, 64, {0}, K, false},
      {"endless full pages", endless, 64, endless_asked, MAX_HOLDERS_PER_RESPONDER, false},
      {"short page ends the walk", {full(0), {holder(100)}, full(2)}, 3, {0, 1}, K + 1, false},
      {"page count ends the walk", {full(0), full(1), full(2)}, 1, {0, 1}, 2 * K, false},
      {"duplicate holder", {dup_page, full(1)}, 3, {0}, 7, false},
      {"invalid holder", {invalid_page, full(1)}, 3, {0}, 0, true},
  };
  // Each case gets a fresh id and address, because the fixture and its peer manager persist across
  // cases.
  unsigned n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda keeps its own copies of the pages and the count after this iteration ends.
    auto pages = c.pages;
    const std::int64_t count = c.page_count;
    auto& r = scripted(id_with(0x81, static_cast<std::uint8_t>(n)), n, [=](const RequestDatagram& request) {
      // The page number comes from the request's "p" option. Past the scripted pages the answer is
      // an empty page.
      const auto page = static_cast<std::size_t>(request.options().at(BKey(std::string("p"))).as_int());
      return value_answer(key, page < pages.size() ? pages[page] : std::vector<std::string>{}, count);
    });
    ++n;
    const auto batches = drain(make<IterativeValueFinder>(key, {r.peer()}));
    EXPECT_EQ(r.pages_asked(), c.pages_asked);
    EXPECT_EQ(ids(batches).size(), c.handed_out);
    std::size_t total = 0;
    for (const auto& batch : batches) total += batch.size();
    // Both the distinct count and the total equal handed_out, so no holder is handed out twice.
    EXPECT_EQ(total, c.handed_out);
    EXPECT_EQ(manager.peer_is_good(r.peer()) == false, c.responder_bad);
  }
}

TEST_F(IterativeFindTest, HoldersFromTwoRespondersAreHandedOutOnceAndContactsFollowed) {
  const std::string key = id_with(0x80);
  // r2 sends a short page of two holders and claims a count of 1.
  auto& r2 = scripted(id_with(0x82), 2, [=](const RequestDatagram&) {
    return value_answer(key, {holder(2), holder(3)}, 1);
  });
  const std::string r2_id = r2.id;
  // r1 shares holder(2) with r2 and names r2 as a contact, so the lookup reaches r2 through r1.
  auto& r1 = scripted(id_with(0x81), 1, [=](const RequestDatagram&) {
    return value_answer(key, {holder(1), holder(2)}, 1, BList{triple(r2_id, address_of(2))});
  });
  const auto batches = drain(make<IterativeValueFinder>(key, {r1.peer()}));
  std::vector<std::string> handed;
  for (const auto& batch : batches)
    for (const auto& peer : batch) {
      handed.push_back(*peer.node_id());
      // Holders carry the TCP port of the answer and no UDP port.
      EXPECT_EQ(peer.tcp_port(), 3333);
      EXPECT_FALSE(peer.udp_port());
    }
  std::sort(handed.begin(), handed.end());
  // Holder 2 is handed out once although both responders list it.
  EXPECT_EQ(handed, (std::vector<std::string>{id_with(0xA0, 1), id_with(0xA0, 2), id_with(0xA0, 3)}));
  // r2's short page ends its walk after page 0.
  EXPECT_EQ(r2.pages_asked(), std::vector<std::int64_t>{0});
}

TEST_F(IterativeFindTest, ConcurrentPullFailsAndClosingCancelsProbesInFlight) {
  const std::string key = id_with(0x80);
  auto& r = scripted(id_with(0x81), 1, silent);
  auto finder = make<IterativeNodeFinder>(key, {r.peer()});
  auto first = start(finder);
  // The second pull is started while the first still waits on the silent peer, so it fails at once
  // with RuntimeError.
  auto second = start(finder);
  ASSERT_TRUE(second->done);
  ASSERT_TRUE(second->error);
  EXPECT_THROW(std::rethrow_exception(second->error), error::RuntimeError);
  EXPECT_EQ(finder->running_probes(), 1u);

  // Closing ends the waiting pull with no batches and cancels its single probe.
  finder->aclose();
  test::settle(context);
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(first->batches.empty());
  EXPECT_EQ(finder->running_probes(), 0u);
  EXPECT_FALSE(finder->running());
  const auto sent = network.sent();
  // Thirty seconds cover the probe's time-out, yet nothing more is sent.
  clock.advance(30);
  test::settle(context);
  EXPECT_EQ(network.sent(), sent);  // no round after the probe's time-out
}

}  // namespace
}  // namespace vorn::dht::protocol
