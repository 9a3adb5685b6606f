#include "blob_exchange/blob_exchange_test_support.h"
#include "blob_exchange/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/messages.h"
#include "conf/config.h"
#include "error/errors.h"
#include "storage/storage.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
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

std::string request_for(const std::string& hash) { return BlobRequest::make_request_for_blob_hash(hash).serialize(); }

// One response and the blob bytes it announces, read from a client socket.
struct Exchange {
  std::optional<BlobResponse> response;
  std::string header;  // the response's bytes as sent
  std::string blob;
  bool closed = false;  // the server closed the connection
};

// Reads one response (and its blob), keeping any bytes that belong to the next in `pending`.
asio::awaitable<Exchange> read_exchange(tcp::socket* socket, std::string* pending) {
  Exchange exchange;
  char data[65536];
  for (;;) {
    auto parsed = BlobResponse::deserialize(*pending);
    if (parsed.status == ParseStatus::complete) {
      exchange.response = parsed.response;
      std::size_t length = 0;
      if (const auto* download = parsed.response->get_blob_response()) length = static_cast<std::size_t>(*download->length);
      if (pending->size() >= parsed.header_size + length) {
        exchange.header = pending->substr(0, parsed.header_size);
        exchange.blob = pending->substr(parsed.header_size, length);
        pending->erase(0, parsed.header_size + length);
        co_return exchange;
      }
    }
    boost::system::error_code ec;
    const auto n = co_await socket->async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      exchange.closed = true;
      co_return exchange;
    }
    pending->append(data, n);
  }
}

// Reads until the server closes; true when it did (anything read is dropped).
asio::awaitable<bool> wait_closed(tcp::socket* socket) {
  char data[4096];
  for (;;) {
    boost::system::error_code ec;
    co_await socket->async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return true;
  }
}

asio::awaitable<void> read_bytes(tcp::socket* socket, std::size_t count) {
  std::string bytes(count, '\0');
  co_await asio::async_read(*socket, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<void> send(tcp::socket* socket, std::string bytes) {
  co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
}

// A whole client: connect, ask for the blob, check what came back.
asio::awaitable<void> fetch_into(tcp::endpoint server, std::string hash, std::string* out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  co_await send(&socket, request_for(hash));
  std::string pending;
  auto exchange = co_await read_exchange(&socket, &pending);
  *out = exchange.blob;
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own
}

// While it lives, the process has no free descriptor: the open-file limit is lowered to the
// highest descriptor in use and every hole below it is filled, so the next accept() fails with
// EMFILE. Everything is given back on destruction.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    spare_ = ::open("/dev/null", O_RDONLY);
    int highest = spare_;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(entry.path().filename()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(spare_)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (const int fd : fillers_) ::close(fd);
    ::close(spare_);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  int spare_ = -1;
  std::vector<int> fillers_;
};

class BlobServerTest : public ::testing::Test {
 protected:
  BlobServerTest() {
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir / "blobfiles");
    conf.set("track_bandwidth", nlohmann::json(false));
    test::run(io, storage.open());
    held_hash = store(held);
    small_hash = store(small);
    server.emplace(manager, "bPaymentAddress", io.get_executor(), BlobServerOptions{0.5, 5.0});
    test::run(io, server->start_server(0, "127.0.0.1"));
    endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port());
  }
  ~BlobServerTest() override {
    server->stop_server();
    io.restart();
    io.poll();
    manager.stop();
    test::run(io, storage.close());
    pool.join();
  }

  std::string store(const Bytes& bytes) {
    const auto hash = hash_of(bytes);
    auto blob = manager.get_blob(hash, static_cast<std::int64_t>(bytes.size()));
    blob->get_blob_writer()->write(bytes);
    test::run(io, blob->wait_verified());
    test::run(io, manager.wait_for_records());
    return hash;
  }
  tcp::socket connect() {
    tcp::socket socket(io);
    socket.connect(endpoint);
    return socket;
  }
  // Runs the loop until `until` holds, at most `limit`; whether it held.
  template <typename Predicate>
  bool run_until(Predicate until, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return until();
  }
  // A client from `source` (a loopback address).
  tcp::socket connect_from(const std::string& source) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(endpoint);
    return socket;
  }
  void restart_server(BlobServerOptions options) {
    server->stop_server();
    server.emplace(manager, "bPaymentAddress", io.get_executor(), options);
    run(server->start_server(0, "127.0.0.1"));
    endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port());
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { test::run(io, std::move(task)); }

  asio::io_context io;
  asio::thread_pool pool{2};
  test::TempDir dir{"vorn_blob_server"};
  conf::Config conf;
  storage::SQLiteStorage storage{conf, dir / "vornnet.sqlite", pool.get_executor()};
  blob::BlobManager manager{{io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, conf};
  const Bytes held = pattern(blob::MAX_BLOB_SIZE, 1);
  const Bytes small = pattern(1000, 2);
  std::string held_hash, small_hash;
  std::optional<BlobServer> server;
  tcp::endpoint endpoint;
};

TEST_F(BlobServerTest, HeldBlobThenMissingBlobOnOneConnection) {
  auto socket = connect();
  std::string pending;
  run(send(&socket, request_for(held_hash)));
  const auto first = run(read_exchange(&socket, &pending));
  ASSERT_TRUE(first.response);
  const std::string header = "{\"incoming_blob\": {\"blob_hash\": \"" + held_hash +
                             "\", \"length\": 2097152}, \"blob_data_payment_rate\": \"RATE_ACCEPTED\", "
                             "\"available_blobs\": [\"" + held_hash + "\"], \"vorncrd_address\": \"bPaymentAddress\"}";
  EXPECT_EQ(first.header, header);
  EXPECT_EQ(first.blob, std::string(held.begin(), held.end()));

  const auto missing = hash_of(pattern(10, 3));
  run(send(&socket, request_for(missing)));
  const auto second = run(read_exchange(&socket, &pending));
  ASSERT_TRUE(second.response);
  EXPECT_EQ(second.header,
            "{\"blob_data_payment_rate\": \"RATE_ACCEPTED\", \"available_blobs\": [], \"vorncrd_address\": \"bPaymentAddress\"}");
  EXPECT_TRUE(second.blob.empty());
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(manager.find_blob(missing), nullptr);  // a stranger's hash made no blob object
  // No transfer follows: the idle watch closes the connection.
  EXPECT_TRUE(run(wait_closed(&socket)));
}

TEST_F(BlobServerTest, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  auto socket = connect();
  std::string pending;
  run(send(&socket, request_for(small_hash) + request_for(held_hash)));
  const auto first = run(read_exchange(&socket, &pending));
  const auto second = run(read_exchange(&socket, &pending));
  EXPECT_EQ(first.blob, std::string(small.begin(), small.end()));
  EXPECT_EQ(second.blob, std::string(held.begin(), held.end()));

  const auto request = request_for(small_hash);
  for (std::size_t start = 0; start < request.size(); start += 70) {
    run(send(&socket, request.substr(start, 70)));
    io.restart();
    io.poll();
  }
  EXPECT_EQ(run(read_exchange(&socket, &pending)).blob, std::string(small.begin(), small.end()));
}

TEST_F(BlobServerTest, BlobsBeingWrittenAreNotOffered) {
  const auto partial = pattern(5000, 4);
  auto blob = manager.get_blob(hash_of(partial), 5000);
  auto writer = blob->get_blob_writer("10.1.1.1", 1);
  writer->write(blob::ByteView(partial).subspan(0, 100));
  auto socket = connect();
  std::string pending;
  run(send(&socket, request_for(hash_of(partial))));
  const auto exchange = run(read_exchange(&socket, &pending));
  ASSERT_TRUE(exchange.response);
  EXPECT_TRUE(exchange.response->get_availability_response()->available_blobs.empty());
  EXPECT_FALSE(exchange.response->get_blob_response());
  writer->close_handle();
}

TEST_F(BlobServerTest, BadRequestsCloseTheConnection) {
  const std::vector<std::string> requests = {
      std::string(1200, 'x'),                 // too large without a complete request
      "{\"something\": \"else\"}",            // no known key
      "not json at all}",                     // not JSON
      "{\"requested_blobs\": [], \"vorncrd_address\": true}",  // nothing asked
  };
  for (const auto& bad : requests) {
    auto socket = connect();
    run(send(&socket, bad));
    EXPECT_TRUE(run(wait_closed(&socket))) << bad;
  }
  // A client that never asks is closed by the idle watch.
  auto silent = connect();
  EXPECT_TRUE(run(wait_closed(&silent)));
  // The server is still there.
  std::string blob;
  run(fetch_into(endpoint, small_hash, &blob));
  EXPECT_EQ(blob, std::string(small.begin(), small.end()));
}

TEST_F(BlobServerTest, ClientThatLeavesMidBlobDoesNotHurtTheServer) {
  {
    auto socket = connect();
    run(send(&socket, request_for(held_hash)));
    run(read_bytes(&socket, 1000));
  }  // closed with most of the blob unsent
  std::string blob;
  run(fetch_into(endpoint, held_hash, &blob));
  EXPECT_EQ(blob.size(), held.size());
}

TEST_F(BlobServerTest, SixtyFourConcurrentClients) {
  restart_server(BlobServerOptions{0.5, 5.0, 256, 64});  // all of them from one address
  std::vector<std::string> results(64);
  std::vector<std::shared_ptr<test::Spawned>> clients;
  for (auto& result : results) clients.push_back(test::spawn(io, fetch_into(endpoint, held_hash, &result)));
  while (std::any_of(clients.begin(), clients.end(), [](const auto& c) { return !c->done; })) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(clients[i]->error) << i;
    EXPECT_TRUE(results[i] == std::string(held.begin(), held.end())) << i;
  }
}

TEST_F(BlobServerTest, AcceptFailureIsRetriedAndTheWaitingClientServed) {
  tcp::socket client(io);
  client.open(tcp::v4());  // its descriptor, before they run out
  {
    DescriptorsExhausted exhausted;
    client.connect(endpoint);  // the kernel completes it; accepting it needs a descriptor
    io.restart();
    io.run_for(std::chrono::milliseconds(200));  // several failed accepts
    EXPECT_EQ(server->connection_count(), 0u);
  }
  std::string pending;
  Exchange exchange;
  auto fetched = test::spawn(io, [](tcp::socket* socket, std::string request, std::string* pending,
                                    Exchange* out) -> asio::awaitable<void> {
    co_await send(socket, std::move(request));
    *out = co_await read_exchange(socket, pending);
  }(&client, request_for(small_hash), &pending, &exchange));
  const bool served = run_until([&] { return fetched->done; });
  if (!served) {
    client.close();  // ends the read before the socket goes
    run_until([&] { return fetched->done; });
  }
  ASSERT_TRUE(served) << "the server stopped accepting";
  EXPECT_FALSE(fetched->error);
  EXPECT_EQ(exchange.blob, std::string(small.begin(), small.end()));
  EXPECT_TRUE(server->running());
}

// A flood of connections from one address (loopback, bounded): the server keeps at most its
// per-address share of them, its descriptors stay bounded, and other addresses are served; the
// total limit holds across addresses.
TEST_F(BlobServerTest, ConnectionsAreLimitedInAllAndPerAddress) {
  constexpr std::size_t kTotal = 12, kPerAddress = 5, kFlood = 150;
  restart_server(BlobServerOptions{30.0, 5.0, kTotal, kPerAddress});
  const std::size_t descriptors_before = open_descriptors();

  std::vector<tcp::socket> clients;
  std::vector<std::shared_ptr<test::Spawned>> watchers;
  std::size_t refused = 0;
  // However the test ends, the watchers finish before the sockets they read go.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } close_all{[&] {
    for (auto& client : clients) client.close();
    run_until([&] { return std::all_of(watchers.begin(), watchers.end(), [](const auto& w) { return w->done; }); });
  }};
  const auto open_from = [&](const std::string& source) {
    clients.push_back(connect_from(source));
    watchers.push_back(test::spawn(io, [](tcp::socket* socket, std::size_t* closed) -> asio::awaitable<void> {
      if (co_await wait_closed(socket)) ++*closed;
    }(&clients.back(), &refused)));
  };
  clients.reserve(kFlood + kTotal + 4);  // watchers hold pointers into it

  for (std::size_t i = 0; i < kFlood; ++i) open_from("127.0.0.1");
  EXPECT_TRUE(run_until([&] { return refused == kFlood - kPerAddress; }));
  EXPECT_EQ(refused, kFlood - kPerAddress);
  EXPECT_EQ(server->connection_count(), kPerAddress);
  // The flood holds its sockets on our side; the server holds one descriptor per kept connection.
  EXPECT_LE(open_descriptors() - descriptors_before, kFlood + kPerAddress);

  // Another address is served meanwhile.
  std::string blob;
  auto fetched = test::spawn(io, [](tcp::socket socket, std::string hash, std::string* out) -> asio::awaitable<void> {
    co_await send(&socket, request_for(hash));
    std::string pending;
    *out = (co_await read_exchange(&socket, &pending)).blob;
  }(connect_from("127.0.0.2"), small_hash, &blob));
  ASSERT_TRUE(run_until([&] { return fetched->done; }));
  EXPECT_FALSE(fetched->error);
  EXPECT_EQ(blob, std::string(small.begin(), small.end()));
  ASSERT_TRUE(run_until([&] { return server->connection_count() == kPerAddress; }));

  // Two more addresses fill the total; one beyond it is refused whatever its address.
  for (std::size_t i = 0; i < kPerAddress; ++i) open_from("127.0.0.3");
  for (std::size_t i = kPerAddress; i < kTotal - kPerAddress; ++i) open_from("127.0.0.4");
  ASSERT_TRUE(run_until([&] { return server->connection_count() == kTotal; }));
  open_from("127.0.0.5");
  EXPECT_TRUE(run_until([&] { return refused == kFlood - kPerAddress + 1; }));
  EXPECT_EQ(server->connection_count(), kTotal);

  // Slots come back as connections end.
  for (std::size_t i = 0; i < kFlood; ++i) clients[i].close();
  EXPECT_TRUE(run_until([&] { return server->connection_count() == kTotal - kPerAddress; }));
  open_from("127.0.0.1");
  EXPECT_TRUE(run_until([&] { return server->connection_count() == kTotal - kPerAddress + 1; }));
}

TEST_F(BlobServerTest, StartTwiceOrOnABusyPortFails) {
  try {
    run(server->start_server(0, "127.0.0.1"));
    FAIL();
  } catch (const error::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "already running");
  }
  BlobServer other(manager, "x", io.get_executor());
  EXPECT_THROW(run(other.start_server(server->port(), "127.0.0.1")), error::IOError);
  EXPECT_FALSE(other.running());
  EXPECT_FALSE(other.started_listening().is_set());
}

}  // namespace
}  // namespace vorn::blob_exchange
