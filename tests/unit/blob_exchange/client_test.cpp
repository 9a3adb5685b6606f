#include "blob_exchange/client.h"
#include "blob_exchange/downloader.h"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "error/errors.h"
#include "blob_exchange/messages.h"
#include "blob_exchange/blob_exchange_test_support.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace vorn::blob_exchange {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using blob::Bytes;
using testing::hash_of;
using testing::pattern;
using testing::StoreNode;
using testing::blob_peer;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A peer following a script: takes one request, sends the chunks, then hangs up or stays silent.
struct Script {
  std::vector<std::string> chunks;
  bool close_after = false;
  std::chrono::milliseconds pause{5};  // between chunks
};

asio::awaitable<void> scripted_peer(tcp::acceptor* acceptor, Script script) {
  auto socket = co_await acceptor->async_accept(asio::use_awaitable);
  std::string request;
  char data[4096];
  while (scan_first_object(request).state != ObjectScan::State::complete) {
    const auto n = co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
    request.append(data, n);
  }
  asio::steady_timer pause(socket.get_executor());
  for (const auto& chunk : script.chunks) {
    co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
    // Separate reads on the other side.
    pause.expires_after(script.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (script.close_after) co_return;
  // Silent until the client gives up.
  boost::system::error_code ec;
  while (!ec) co_await socket.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

std::string header(const std::string& hash, std::int64_t length, const std::string& rate = "RATE_ACCEPTED",
                   std::optional<std::string> available = std::nullopt) {
  const auto listed = available.value_or(hash);
  return "{\"incoming_blob\": {\"blob_hash\": \"" + hash + "\", \"length\": " + std::to_string(length) +
         "}, \"blob_data_payment_rate\": \"" + rate + "\", \"available_blobs\": [\"" + listed +
         "\"], \"vorncrd_address\": \"bAddress\"}";
}

class BlobClientTest : public ::testing::Test {
 protected:
  BlobClientTest() {
    std::signal(SIGPIPE, SIG_IGN);
    for (auto* node : {&server_node, &client_node}) node->open(io);
    held_hash = store(held);
    small_hash = store(small);
    server.emplace(server_node.manager, "bAddress", io.get_executor(), BlobServerOptions{5.0, 5.0});
    test::run(io, server->start_server(0, "127.0.0.1"));
    peer = PeerAddress{"127.0.0.1", server->port()};
  }
  ~BlobClientTest() override {
    server->stop_server();
    io.restart();
    io.poll();
    for (auto* node : {&server_node, &client_node}) node->close(io);
    pool.join();
  }

  std::string store(const Bytes& bytes) {
    const auto hash = hash_of(bytes);
    auto blob = server_node.manager.get_blob(hash, static_cast<std::int64_t>(bytes.size()));
    blob->get_blob_writer()->write(bytes);
    test::run(io, blob->wait_verified());
    test::run(io, server_node.manager.wait_for_records());
    return hash;
  }
  DownloadResult request(blob::BlobPtr blob, double timeout = 5.0, ClientProtocolPtr reuse = nullptr,
                         PeerAddress to = {}) {
    if (to.address.empty()) to = peer;
    return test::run(io, request_blob(std::move(blob), to, {1.0, timeout}, std::move(reuse)));
  }
  // Runs one request against a scripted peer.
  // `reusable`: after a success, whether the connection could take the next request once the
  // script's remaining chunks have arrived.
  DownloadResult against(Script script, blob::BlobPtr blob, double timeout, bool* reusable = nullptr) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto fake = test::spawn(io, scripted_peer(&acceptor, std::move(script)));
    auto result = request(std::move(blob), timeout, nullptr, {"127.0.0.1", acceptor.local_endpoint().port()});
    if (result.protocol && reusable) {
      io.restart();
      io.run_for(std::chrono::milliseconds(30));
      *reusable = result.protocol->ready_for_reuse();
    }
    // With the client's end closed the fake peer ends too.
    if (result.protocol) result.protocol->close();
    while (!fake->done) {
      io.restart();
      io.run_one();
    }
    return result;
  }

  utils::ManualClock clock;  // outlives the loop's last steps, which may still read it
  asio::io_context io;
  asio::thread_pool pool{2};
  StoreNode server_node{io, pool, "vorn_blob_client_server"};
  StoreNode client_node{io, pool, "vorn_blob_client"};
  const Bytes held = pattern(blob::MAX_BLOB_SIZE, 1);
  const Bytes small = pattern(1000, 2);
  std::string held_hash, small_hash;
  std::optional<BlobServer> server;
  PeerAddress peer;
};

TEST_F(BlobClientTest, DownloadsVerifiesAndReusesTheConnection) {
  // Length unknown: it is learned from the response.
  auto first = client_node.manager.get_blob(held_hash);
  const auto got = request(first);
  ASSERT_TRUE(got.protocol);
  EXPECT_EQ(got.bytes_received, held.size());
  // The exchange ends with the bytes verified and in hand; they are stored meanwhile.
  ASSERT_TRUE(first->bytes_in_hand());
  EXPECT_EQ(*first->bytes_in_hand(), held);
  test::run(io, first->wait_stored());
  EXPECT_TRUE(first->get_is_verified());
  EXPECT_FALSE(first->bytes_in_hand());
  EXPECT_EQ(first->get_length(), held.size());
  EXPECT_EQ(test::run(io, first->read_bytes()), held);
  EXPECT_EQ(first->writer_count(), 0u);

  auto second = client_node.manager.get_blob(small_hash, 1000);
  const auto again = request(second, 5.0, got.protocol);
  EXPECT_EQ(again.protocol, got.protocol);  // the same connection served both
  EXPECT_EQ(again.bytes_received, small.size());
  test::run(io, second->wait_stored());
  EXPECT_TRUE(second->get_is_verified());
  EXPECT_EQ(server->connection_count(), 1u);

  // Nothing to fetch for a verified blob: the connection is handed back untouched.
  const auto nothing = request(second, 5.0, got.protocol);
  EXPECT_EQ(nothing.protocol, got.protocol);
  EXPECT_EQ(nothing.bytes_received, 0u);
}

TEST_F(BlobClientTest, MissingBlobIsNotAvailableAndUnreachablePeerFails) {
  const auto missing_hash = hash_of(pattern(10, 3));
  auto missing = client_node.manager.get_blob(missing_hash);
  const auto got = request(missing);
  EXPECT_FALSE(got.protocol);
  EXPECT_EQ(got.bytes_received, 0u);
  EXPECT_FALSE(missing->get_is_verified());
  EXPECT_EQ(missing->writer_count(), 0u);

  // A probe without a blob only connects.
  EXPECT_TRUE(request(nullptr).protocol);

  // Nobody listens on a port we just gave back.
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  const auto refused = request(missing, 5.0, nullptr, {"127.0.0.1", closed_port});
  EXPECT_FALSE(refused.protocol);
  EXPECT_EQ(refused.bytes_received, 0u);
}

TEST_F(BlobClientTest, IdenticalConcurrentRequestsShareOneExchange) {
  auto blob = client_node.manager.get_blob(held_hash);
  DownloadResult a, b;
  auto first = test::spawn(io, [](DownloadResult* out, blob::BlobPtr blob, PeerAddress peer) -> asio::awaitable<void> {
    *out = co_await request_blob(blob, peer, {1.0, 5.0});
  }(&a, blob, peer));
  auto second = test::spawn(io, [](DownloadResult* out, blob::BlobPtr blob, PeerAddress peer) -> asio::awaitable<void> {
    *out = co_await request_blob(blob, peer, {1.0, 5.0});
  }(&b, blob, peer));
  while (!first->done || !second->done) {
    io.restart();
    io.run_one();
  }
  ASSERT_FALSE(first->error);
  ASSERT_FALSE(second->error);
  ASSERT_TRUE(a.protocol);
  EXPECT_EQ(a.protocol, b.protocol);
  EXPECT_EQ(a.bytes_received, held.size());
  EXPECT_EQ(b.bytes_received, held.size());
  test::run(io, blob->wait_stored());
  EXPECT_TRUE(blob->get_is_verified());
}

// Peers that misbehave, or deliver in awkward pieces.
TEST_F(BlobClientTest, ScriptedPeers) {
  const Bytes good = pattern(1000, 7);
  const Bytes wrong = pattern(1000, 8);
  const auto hash = hash_of(good);
  const auto other = hash_of(wrong);
  const auto h = header(hash, 1000);
  struct Case {
    std::string name;
    Script script;
    bool success;
    std::uint64_t bytes;
    double timeout = 0.3;
    bool length_known = false;
    bool reusable = true;  // after a success: nothing waits unread on the connection
  };
  const std::vector<Case> cases = {
      {"header and blob split across reads, surplus cut off",
       {{h.substr(0, 40), h.substr(40) + text(good).substr(0, 10), text(good).substr(10) + "surplus"}}, true, 1000},
      {"surplus in a later read", {{h + text(good), "late surplus"}}, true, 1000, 0.3, false, false},
      {"wrong bytes", {{h + text(wrong)}}, false, 1000},
      {"stalls before the response", {{}}, false, 0},
      {"stalls mid-blob", {{h + text(good).substr(0, 500)}}, false, 500},
      {"closes mid-blob", {{h + text(good).substr(0, 500)}, true}, false, 500, 5.0},
      {"rate too low", {{header(hash, 1000, "RATE_TOO_LOW")}}, false, 0},
      {"availability for another blob", {{header(hash, 1000, "RATE_ACCEPTED", other)}}, false, 0},
      {"sends another blob", {{header(other, 1000) + text(wrong)}}, false, 0},
      // A length other than the descriptor's is the peer's claim: the hash proves it wrong.
      {"length other than the descriptor's", {{header(hash, 999) + text(good).substr(0, 999)}}, false, 999, 0.3, true},
      {"length the descriptor did not know, wrong", {{header(hash, 1) + "x"}, true}, false, 1, 5.0},
      {"unknown key", {{"{\"error\": \"no\"}"}}, false, 0},
      {"header without end", {{"{\"available_blobs\": [\"" + std::string(5000, 'a')}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = c.length_known ? client_node.manager.get_blob(hash, 1000) : client_node.manager.get_blob(hash);
    bool reusable = false;
    const auto got = against(c.script, blob, c.timeout, &reusable);
    EXPECT_EQ(static_cast<bool>(got.protocol), c.success);
    EXPECT_EQ(got.bytes_received, c.bytes);
    EXPECT_EQ(blob->get_is_verified(), c.success);
    EXPECT_EQ(blob->writer_count(), 0u);  // no writer left open either way
    // A failed peer's length never sticks to the blob.
    if (!c.success) {
      EXPECT_EQ(blob->get_length(), c.length_known ? std::optional<std::uint64_t>(1000) : std::nullopt);
    }
    if (c.success) {
      EXPECT_EQ(test::run(io, blob->read_bytes()), good);
      EXPECT_EQ(reusable, c.reusable);
    }
    if (!c.success) {
      EXPECT_FALSE(fs::exists(client_node.dir / "blobfiles" / hash));
    }
    // Next case, fresh blob: a descriptor's length would otherwise stay with it.
    client_node.manager.delete_blob(hash);
    io.restart();
    io.poll();
  }
}

// Runs the loop until `done` holds (or a generous real-time limit passes, which fails the test).
template <typename Pred>
bool run_until(asio::io_context& io, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(BlobClientTest, CallerCancellationClosesAndPropagates) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto fake = test::spawn(io, scripted_peer(&acceptor, Script{{header(small_hash, 1000)}}));
  auto blob = client_node.manager.get_blob(small_hash);
  PeerAddress stalled{"127.0.0.1", acceptor.local_endpoint().port()};
  auto call = test::spawn(io, [](blob::BlobPtr blob, PeerAddress peer) -> asio::awaitable<void> {
    co_await request_blob(blob, peer, {1.0, 30.0});
  }(blob, stalled));
  // Until the header has arrived and the client waits for blob bytes.
  ASSERT_TRUE(run_until(io, [&] { return blob->writer_count() == 1; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  call->emit_cancel();
  while (!call->done || !fake->done) {
    io.restart();
    io.run_one();
  }
  EXPECT_TRUE(call->cancelled());
  EXPECT_EQ(blob->writer_count(), 0u);
  EXPECT_FALSE(blob->get_is_verified());
}

TEST_F(BlobClientTest, DownloaderRacesPeersKeepsTheWorkingOneAndBansTheRest) {
  tcp::acceptor stingy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto fake = test::spawn(io, scripted_peer(&stingy, Script{{header(held_hash, 1000, "RATE_TOO_LOW")}}));
  const PeerAddress stingy_peer{"127.0.0.1", stingy.local_endpoint().port()};
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  const PeerAddress dead_peer{"127.0.0.1", closed_port};
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(dead_peer), blob_peer(stingy_peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.05});

  blob::BlobPtr a, b;
  auto first = test::spawn(io, [](BlobDownloader* d, std::string hash, blob::BlobPtr* out) -> asio::awaitable<void> {
    *out = co_await d->download_blob(hash);
  }(&downloader, held_hash, &a));
  auto second = test::spawn(io, [](BlobDownloader* d, std::string hash, blob::BlobPtr* out) -> asio::awaitable<void> {
    *out = co_await d->download_blob(hash);
  }(&downloader, held_hash, &b));
  // Both fail; then a peer that has the blob turns up and is taken in at a later pass.
  ASSERT_TRUE(run_until(io, [&] { return downloader.failures().size() == 2 && fake->done; }));
  EXPECT_FALSE(first->done);
  queue->put({blob_peer(peer)});
  ASSERT_TRUE(run_until(io, [&] { return first->done && second->done; }));
  ASSERT_FALSE(first->error);
  ASSERT_FALSE(second->error);
  EXPECT_EQ(a, b);  // one shared download
  EXPECT_TRUE(a->get_is_verified());
  EXPECT_EQ(test::run(io, a->read_bytes()), held);

  EXPECT_EQ(downloader.held_connections(), 1u);
  EXPECT_GT(downloader.scores().at(peer), 1.0);
  EXPECT_TRUE(downloader.connection_failures().contains(dead_peer));
  EXPECT_FALSE(downloader.connection_failures().contains(peer));
  EXPECT_TRUE(downloader.ignored().contains(dead_peer));
  EXPECT_TRUE(downloader.ignored().contains(stingy_peer));
  EXPECT_FALSE(downloader.ignored().contains(peer));

  // The next blob comes over the held connection.
  auto next = test::run(io, downloader.download_blob(small_hash, 1000));
  EXPECT_TRUE(next->get_is_verified());
  EXPECT_EQ(server->connection_count(), 1u);
  downloader.close();
  EXPECT_EQ(downloader.held_connections(), 0u);
}

// Two blobs wanted at once from a single peer: both run at once, each over a connection of
// its own, without waiting for a timed pass (a minute here).
TEST_F(BlobClientTest, ConcurrentDownloadsShareOnePeerWithoutWaitingForTheirPass) {
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 60.0});
  blob::BlobPtr a, b;
  auto first = test::spawn(io, [](BlobDownloader* d, std::string hash, blob::BlobPtr* out) -> asio::awaitable<void> {
    *out = co_await d->download_blob(hash);
  }(&downloader, held_hash, &a));
  auto second = test::spawn(io, [](BlobDownloader* d, std::string hash, blob::BlobPtr* out) -> asio::awaitable<void> {
    *out = co_await d->download_blob(hash);
  }(&downloader, small_hash, &b));
  ASSERT_TRUE(run_until(io, [&] { return first->done && second->done; }));
  ASSERT_FALSE(first->error);
  ASSERT_FALSE(second->error);
  EXPECT_TRUE(a->get_is_verified());
  EXPECT_TRUE(b->get_is_verified());
  EXPECT_EQ(server->connection_count(), 2u);
  EXPECT_EQ(downloader.held_connections(), 2u);  // both kept for the next blobs
  downloader.close();
}

TEST_F(BlobClientTest, BansGrowWithConsecutiveFailures) {
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(peer)});  // the server lacks this blob: every exchange fails
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.02}, clock);
  auto download = test::spawn(io, [](BlobDownloader* d, std::string hash) -> asio::awaitable<void> {
    co_await d->download_blob(hash);
  }(&downloader, hash_of(pattern(10, 9))));

  // The ban lasts failures ^ 2 seconds: 1 s, then 4 s.
  for (const auto& [failures, ban] : std::vector<std::pair<int, double>>{{1, 1.0}, {2, 4.0}}) {
    SCOPED_TRACE(failures);
    ASSERT_TRUE(run_until(io, [&] { return downloader.failures().count(peer) && downloader.failures().at(peer) == failures; }));
    EXPECT_TRUE(downloader.ignored().contains(peer));
    clock.advance(ban - 0.1);
    downloader.lift_expired_bans();
    EXPECT_TRUE(downloader.ignored().contains(peer));
    clock.advance(0.2);
    downloader.lift_expired_bans();
    EXPECT_FALSE(downloader.ignored().contains(peer));
  }
  EXPECT_FALSE(download->done);  // keeps trying until cancelled
  download->emit_cancel();
  ASSERT_TRUE(run_until(io, [&] { return download->done; }));
  EXPECT_TRUE(download->cancelled());
}

TEST_F(BlobClientTest, CloseEndsADownloadWithNoPeers) {
  BlobDownloader downloader(client_node.manager, std::make_shared<PeerQueue>(), {4, 1.0, 5.0, 0.02});
  blob::BlobPtr blob;
  auto download = test::spawn(io, [](BlobDownloader* d, std::string hash, blob::BlobPtr* out) -> asio::awaitable<void> {
    *out = co_await d->download_blob(hash);
  }(&downloader, held_hash, &blob));
  io.restart();
  io.run_for(std::chrono::milliseconds(100));  // several empty passes
  EXPECT_FALSE(download->done);
  downloader.close();
  ASSERT_TRUE(run_until(io, [&] { return download->done; }));
  EXPECT_FALSE(download->error);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->get_is_verified());
}

asio::awaitable<void> fetch(BlobDownloader* downloader, std::string hash, blob::BlobPtr* out) {
  *out = co_await downloader->download_blob(std::move(hash));
}

int failures_of(const BlobDownloader& downloader, const PeerAddress& peer) {
  auto found = downloader.failures().find(peer);
  return found == downloader.failures().end() ? 0 : found->second;
}

// A first peer claims a length of 1 for a blob whose length we do not know yet (always so for
// an sd blob) and hangs up: the claim dies with its exchange, so an honest peer still delivers.
TEST_F(BlobClientTest, AFalseLengthFailsItsPeerAloneAndTheHonestPeerDelivers) {
  tcp::acceptor liar(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto fake = test::spawn(io, scripted_peer(&liar, Script{{header(held_hash, 1)}, true}));
  const PeerAddress liar_peer{"127.0.0.1", liar.local_endpoint().port()};
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(liar_peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.05}, clock);
  blob::BlobPtr blob;
  auto download = test::spawn(io, fetch(&downloader, held_hash, &blob));
  ASSERT_TRUE(run_until(io, [&] { return failures_of(downloader, liar_peer) == 1 && fake->done; }));
  EXPECT_EQ(client_node.manager.get_blob(held_hash)->get_length(), std::nullopt);

  queue->put({blob_peer(peer)});
  ASSERT_TRUE(run_until(io, [&] { return download->done; }));
  ASSERT_FALSE(download->error);
  EXPECT_TRUE(blob->get_is_verified());
  EXPECT_EQ(blob->get_length(), held.size());
  EXPECT_EQ(failures_of(downloader, peer), 0);
  downloader.close();
}

// A slow holder is mid-blob when another holder's copy wins: cutting it off is our doing, so it
// is neither banned nor counted as failing; its half-sent connection is closed, not kept.
TEST_F(BlobClientTest, APeerThatLosesTheRaceIsNotBlamed) {
  const std::string bytes = text(held);
  const std::size_t half = bytes.size() / 2;
  tcp::acceptor slow(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto fake = test::spawn(io, scripted_peer(&slow, Script{{header(held_hash, static_cast<std::int64_t>(bytes.size())) +
                                                               bytes.substr(0, half),
                                                           bytes.substr(half)},
                                                          false,
                                                          std::chrono::milliseconds(1500)}));
  const PeerAddress slow_peer{"127.0.0.1", slow.local_endpoint().port()};
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(slow_peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.05}, clock);
  blob::BlobPtr blob;
  auto download = test::spawn(io, fetch(&downloader, held_hash, &blob));
  // The slow peer's first half is in before the fast one is known.
  ASSERT_TRUE(run_until(io, [&] { return client_node.manager.get_blob(held_hash)->writer_count() == 1; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  queue->put({blob_peer(peer)});
  ASSERT_TRUE(run_until(io, [&] { return download->done; }));
  ASSERT_FALSE(download->error);
  EXPECT_TRUE(blob->get_is_verified());
  // The slow peer's script runs to its end (its second half, or a write to a closed socket).
  ASSERT_TRUE(run_until(io, [&] { return fake->done; }));
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failures_of(downloader, slow_peer), 0);
  EXPECT_FALSE(downloader.ignored().contains(slow_peer));
  EXPECT_EQ(downloader.held_connections(), 1u);  // the winner's
  downloader.close();
}

// The verified bytes cannot be stored (the blob folder went away): that is our failure, so the
// download ends at once with it, and the peer that sent the right bytes is not banned.
TEST_F(BlobClientTest, AStoreThatFailsEndsTheDownloadWithThatErrorAndBlamesNoPeer) {
  auto blob = client_node.manager.get_blob(held_hash);
  const auto blob_dir = client_node.dir / "blobfiles";
  fs::rename(blob_dir, client_node.dir / "gone");
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.05}, clock);
  blob::BlobPtr got;
  auto download = test::spawn(io, fetch(&downloader, held_hash, &got));
  const bool ended = run_until(io, [&] { return download->done; });
  fs::rename(client_node.dir / "gone", blob_dir);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(download->error);
  try {
    std::rethrow_exception(download->error);
  } catch (const error::IOError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create blob file"), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not the storage error";
  }
  EXPECT_FALSE(blob->get_is_verified());
  EXPECT_EQ(failures_of(downloader, peer), 0);
  EXPECT_FALSE(downloader.ignored().contains(peer));
}

// The server drops a connection idle longer than its idle time-out: the held connection is
// found closed before reuse, and the next blob comes over a new one without blame.
TEST_F(BlobClientTest, AHeldConnectionThePeerClosedIsReplacedWithoutBlame) {
  server->stop_server();
  server.emplace(server_node.manager, "bAddress", io.get_executor(), BlobServerOptions{0.1, 5.0});
  test::run(io, server->start_server(0, "127.0.0.1"));
  peer = PeerAddress{"127.0.0.1", server->port()};
  auto queue = std::make_shared<PeerQueue>();
  queue->put({blob_peer(peer)});
  BlobDownloader downloader(client_node.manager, queue, {4, 1.0, 5.0, 0.05}, clock);
  EXPECT_TRUE(test::run(io, downloader.download_blob(held_hash))->get_is_verified());
  EXPECT_EQ(downloader.held_connections(), 1u);
  io.restart();
  io.run_for(std::chrono::milliseconds(400));  // the server closes it meanwhile

  blob::BlobPtr next;
  auto download = test::spawn(io, fetch(&downloader, small_hash, &next));
  ASSERT_TRUE(run_until(io, [&] { return download->done; }));
  ASSERT_FALSE(download->error);
  EXPECT_TRUE(next->get_is_verified());
  EXPECT_EQ(failures_of(downloader, peer), 0);
  EXPECT_FALSE(downloader.ignored().contains(peer));
  downloader.close();
}

// Answers the first request of each connection, then hangs up as the next request arrives:
// an idle connection closed just as we asked on it.
asio::awaitable<void> one_answer_per_connection(tcp::acceptor* acceptor, std::vector<std::string> answers) {
  for (const auto& answer : answers) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    char data[4096];
    for (bool answered : {false, true}) {
      std::string request;
      boost::system::error_code ec;
      while (!ec && scan_first_object(request).state != ObjectScan::State::complete) {
        const auto n = co_await socket.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        request.append(data, n);
      }
      if (answered || ec) break;
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    }
    socket.close();
  }
}

TEST_F(BlobClientTest, AReusedConnectionClosedAsWeAskIsReplacedOnce) {
  const Bytes second = pattern(1000, 11);
  const auto second_hash = hash_of(second);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto fake = test::spawn(io, one_answer_per_connection(&acceptor, {header(small_hash, 1000) + text(small),
                                                                    header(second_hash, 1000) + text(second)}));
  const PeerAddress closing{"127.0.0.1", acceptor.local_endpoint().port()};
  const auto first = request(client_node.manager.get_blob(small_hash), 5.0, nullptr, closing);
  ASSERT_TRUE(first.protocol);
  auto blob = client_node.manager.get_blob(second_hash);
  const auto again = request(blob, 5.0, first.protocol, closing);
  ASSERT_TRUE(again.protocol);
  EXPECT_NE(again.protocol, first.protocol);
  test::run(io, blob->wait_stored());
  EXPECT_TRUE(blob->get_is_verified());
  again.protocol->close();
  ASSERT_TRUE(run_until(io, [&] { return fake->done; }));
}

}  // namespace
}  // namespace vorn::blob_exchange
