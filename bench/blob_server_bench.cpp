// Serving 2 MiB blobs from the page cache to 1 and 16 loopback clients: aggregate MB/s and the
// server's CPU seconds per GB sent, beside a read-and-write copy loop over the same sockets
// (what the zero-copy transfer saves).
//
// The server runs on its own thread and loop; its CPU time is that thread's.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include "blob/manager/blob_manager.h"
#include "blob_exchange/messages.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "storage/storage.h"
#include "utils/hash.h"
#include "utils/hex.h"

namespace {

using vorn::bench::run;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// Each stored blob and each fetch is 2,097,152 bytes. The client buffer adds 4,096 bytes for the
// response header.
constexpr std::size_t BLOB = 2 * 1024 * 1024;
// Eight distinct blobs. Clients and the copy loop cycle through them by index modulo 8.
constexpr int BLOBS = 8;

fs::path bench_dir() { return vorn::bench::bench_dir("vorn_blob_server_bench"); }

// Converts a CPU clock reading to seconds, for example tv_sec 2 and tv_nsec 500,000,000 give 2.5.
double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A server on its own thread, with BLOBS blobs stored.
struct ServerThread {
  ServerThread() : root(bench_dir()) {
    // Ignoring SIGPIPE means a write to a socket the peer has closed fails with an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root / "blobfiles");
    conf.set("track_bandwidth", nlohmann::json(false));
    storage = std::make_unique<vorn::storage::SQLiteStorage>(conf, root / "vornnet.sqlite", pool.get_executor());
    run(io, storage->open());
    manager = std::make_unique<vorn::blob::BlobManager>(vorn::blob::BlobExecutors{io.get_executor(), pool.get_executor()},
                                                        root / "blobfiles", *storage, conf);
    for (int i = 0; i < BLOBS; ++i) {
      // Each blob is filled with the byte i + 1, so the eight contents, and therefore their
      // SHA-384 hex hashes, all differ.
      vorn::blob::Bytes bytes(BLOB, static_cast<std::uint8_t>(i + 1));
      const auto hash = vorn::utils::hex_encode(vorn::utils::sha384(std::span<const std::uint8_t>(bytes)));
      auto blob = manager->get_blob(hash, static_cast<std::int64_t>(bytes.size()));
      blob->get_blob_writer()->write(bytes);
      run(io, blob->wait_verified());
      hashes.push_back(hash);
    }
    // Waits for the manager's records before the server is started on the stored blobs.
    run(io, manager->wait_for_records());
    server = std::make_unique<vorn::blob_exchange::BlobServer>(*manager, "bAddress", io.get_executor());
    // Port 0 lets the system pick a free port. The chosen port is read back on the next line.
    run(io, server->start_server(0, "127.0.0.1"));
    port = server->port();
    // The work guard keeps io.run from returning while no work is queued. It moves into the thread
    // and lives as long as that loop does.
    auto work = asio::make_work_guard(io);
    thread = std::thread([this, work = std::move(work)]() mutable {
      // The thread records its own CPU clock and only then sets ready. The constructor spins on
      // ready, so cpu_clock is valid before any benchmark reads it.
      pthread_getcpuclockid(pthread_self(), &cpu_clock);
      ready = true;
      io.restart();
      io.run();
    });
    while (!ready) std::this_thread::yield();
  }
  ~ServerThread() {
    // Stopping is posted so that stop_server runs on the server's own thread. io.stop then makes
    // run return, and the thread can be joined.
    asio::post(io, [this] {
      server->stop_server();
      io.stop();
    });
    thread.join();
    server.reset();
    // The teardown order is server, then manager, then the storage close. That close runs on this
    // thread through bench::run, which restarts the stopped loop.
    manager->stop();
    manager.reset();
    run(io, storage->close());
    pool.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  asio::io_context io;
  asio::thread_pool pool{1};
  vorn::conf::Config conf;
  std::unique_ptr<vorn::storage::SQLiteStorage> storage;
  std::unique_ptr<vorn::blob::BlobManager> manager;
  std::unique_ptr<vorn::blob_exchange::BlobServer> server;
  std::vector<std::string> hashes;
  std::uint16_t port = 0;
  std::thread thread;
  // Atomic because the server thread writes it while the constructor reads it in a loop.
  std::atomic<bool> ready{false};
  clockid_t cpu_clock{};
};

// One client: `fetches` standard requests on one connection, reading each blob fully.
void client(std::uint16_t port, const std::vector<std::string>& hashes, int fetches, std::atomic<std::uint64_t>* bytes) {
  // Each client has its own loop and uses blocking calls, so the client threads never share an
  // executor.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::vector<char> buffer(BLOB + 4096);
  for (int i = 0; i < fetches; ++i) {
    const auto request =
        vorn::blob_exchange::BlobRequest::make_request_for_blob_hash(hashes[static_cast<std::size_t>(i) % hashes.size()]).serialize();
    asio::write(socket, asio::buffer(request));
    std::size_t have = 0;
    // The buffer is parsed again from its start after every read. A fetch ends once the header
    // parses as complete and the bytes held cover header_size plus the 2 MiB body.
    for (;;) {
      have += socket.read_some(asio::buffer(buffer.data() + have, buffer.size() - have));
      const auto parsed = vorn::blob_exchange::BlobResponse::deserialize(std::string_view(buffer.data(), have));
      if (parsed.status == vorn::blob_exchange::ParseStatus::complete && have >= parsed.header_size + BLOB) {
        *bytes += BLOB;
        break;
      }
    }
  }
}

void BM_ServeBlobs(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // Building the server and storing its blobs happens before the timing loop, so it is never
  // timed.
  ServerThread server;
  std::atomic<std::uint64_t> bytes{0};
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = thread_cpu_seconds(server.cpu_clock);
    std::vector<std::thread> threads;
    // Each iteration makes 64 / clients × 4 fetches per client: one client makes 256, and sixteen
    // clients make 16 each. Either way that is 256 fetches, or 512 MiB.
    for (int c = 0; c < clients; ++c) threads.emplace_back(client, server.port, std::cref(server.hashes), 64 / clients * 4, &bytes);
    for (auto& t : threads) t.join();
    // Only the server thread's CPU is counted, not the clients'.
    cpu += thread_cpu_seconds(server.cpu_clock) - cpu_before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.load()));
  // For example, 0.3 CPU seconds for 536,870,912 bytes gives about 0.56 seconds per GB.
  state.counters["server_cpu_seconds_per_gb"] = cpu / (static_cast<double>(bytes.load()) / 1e9);
}
BENCHMARK(BM_ServeBlobs)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes moved by a read-and-write loop from the blob files over loopback, on one
// thread: the CPU a copying server would spend.
void BM_CopyLoopBaseline(benchmark::State& state) {
  ServerThread files;  // only for its blob files
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<std::uint64_t> received{0};
  // The reader accepts one connection and drains it until read_some fails. The end of stream after
  // out.close() ends the loop.
  std::thread reader([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::vector<char> buffer(1 << 20);
    boost::system::error_code ec;
    for (;;) {
      const auto n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      received += n;
    }
  });
  tcp::socket out(io);
  out.connect(acceptor.local_endpoint());
  std::vector<char> buffer(1 << 20);
  std::uint64_t sent = 0;
  double cpu = 0;
  for (auto _ : state) {
    // This clock measures the calling thread, which is the sender, instead of a server thread's
    // clock.
    const double before = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    // 256 files of 2 MiB each, the same 512 MiB as one BM_ServeBlobs iteration.
    for (int i = 0; i < 256; ++i) {
      const int fd = ::open((files.root / "blobfiles" / files.hashes[static_cast<std::size_t>(i) % files.hashes.size()]).c_str(), O_RDONLY);
      // With a 1 MiB buffer, each file takes two full reads and then a read returning 0.
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        asio::write(out, asio::buffer(buffer.data(), static_cast<std::size_t>(n)));
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
    cpu += thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
  }
  // Closing the sending socket gives the reader its end of stream, so the join can return.
  out.close();
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["sender_cpu_seconds_per_gb"] = cpu / (static_cast<double>(sent) / 1e9);
}
BENCHMARK(BM_CopyLoopBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
