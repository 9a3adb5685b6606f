// Uploads to the simulated reflector server (tests/sim/reflector_server.py), a child process on
// a loopback port: what the client reports, what the server holds (every blob hashing to its
// name, as the server itself checks) and what the database records, for each server mode and
// fault. Silence is waited out on the test clock.

#include "stream/reflector/client.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "storage/storage.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace vorn::stream::reflector {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string script() {
  return (fs::path(__FILE__).parent_path() / ".." / ".." / "sim" / "reflector_server.py").lexically_normal();
}

void write_pattern_file(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 16));
  }
}

// The simulated server and the events it printed.
class ReflectorSim {
 public:
  ReflectorSim(const fs::path& folder, const std::string& mode, const std::string& fault,
               const std::vector<std::string>& needed = {})
      : folder_(folder), process_(arguments(folder, mode, fault, needed)) {
    port = static_cast<std::uint16_t>(std::stoi(process_.first_line()));
  }

  // Events printed so far, without waiting.
  void poll() {
    std::string line;
    while (process_.read_line(&line, 0ms)) events.push_back(json::parse(line));
  }
  bool saw(const std::string& name) const {
    for (const auto& e : events)
      if (e["event"] == name) return true;
    return false;
  }
  // Waits (a bounded real time) until the server has seen `count` connections end.
  void wait_closed(int count = 1) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto closed = [&] {
      int n = 0;
      for (const auto& e : events) n += e["event"] == "closed";
      return n;
    };
    std::string line;
    while (closed() < count && std::chrono::steady_clock::now() < give_up)
      if (process_.read_line(&line, 100ms)) events.push_back(json::parse(line));
    ASSERT_GE(closed(), count) << "the server saw no end of the connection";
  }
  // What the folder holds, as the server's own report says (each file hashed).
  std::set<std::string> held() const {
    test::ChildProcess report({"/usr/bin/python3", script(), "--blob-dir", folder_.string(), "--report"});
    const auto answer = json::parse(report.first_line());
    EXPECT_TRUE(answer["misnamed"].empty()) << answer.dump();
    return answer["held"].get<std::set<std::string>>();
  }
  void kill() { process_.stop(); }

  std::uint16_t port = 0;
  std::vector<json> events;

 private:
  static std::vector<std::string> arguments(const fs::path& folder, const std::string& mode, const std::string& fault,
                                            const std::vector<std::string>& needed) {
    std::vector<std::string> argv{"/usr/bin/python3", script(), "--blob-dir", folder.string(), "--mode", mode,
                                  "--fault", fault};
    for (const auto& hash : needed) {
      argv.push_back("--needed");
      argv.push_back(hash);
    }
    return argv;
  }
  fs::path folder_;
  test::ChildProcess process_;
};

class ReflectorTest : public ::testing::Test {
 protected:
  ReflectorTest() : storage(config, dir / "vornnet.sqlite", pool.get_executor(), clock) {
    std::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("VORN_TEST_LOG")) log::configure({.console = true, .verbose = true});
    fs::create_directories(dir / "blobfiles");
    fs::create_directories(dir / "server");
    config.set("track_bandwidth", json(false));
    test::run(io, storage.open());
    manager.emplace(blob::BlobExecutors{io.get_executor(), pool.get_executor()}, dir / "blobfiles", storage, config);
    // Three content blobs: two full ones and a short last one.
    stream = publish(2 * 2097151 + 3000, 7);
    other = publish(500, 9);
    names["sd"] = *stream.sd_hash();
    for (const auto& info : stream.blobs())
      if (info.blob_hash) names["b" + std::to_string(info.blob_num)] = *info.blob_hash;
  }
  ~ReflectorTest() override {
    manager->stop();
    test::run(io, storage.close());
    pool.join();
  }

  StreamDescriptor publish(std::size_t size, std::uint32_t seed) {
    const auto file = dir / ("file" + std::to_string(seed));
    write_pattern_file(file, size, seed);
    auto descriptor = test::run(io, create_stream(manager->executors(), dir / "blobfiles", file));
    std::vector<std::string> hashes{*descriptor.sd_hash()};
    for (const auto& info : descriptor.blobs())
      if (info.blob_hash) hashes.push_back(*info.blob_hash);
    for (const auto& hash : hashes) manager->blob_completed(manager->get_blob(hash));
    test::run(io, manager->wait_for_records());
    const auto sd_length = static_cast<std::int64_t>(descriptor.length());
    test::run(io, storage.store_stream({*descriptor.sd_hash(), sd_length, 0, true}, descriptor));
    return descriptor;
  }

  std::vector<std::string> hashes(const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols) out.push_back(names.at(s));
    return out;
  }
  void seed_server(const std::vector<std::string>& symbols) {
    for (const auto& hash : hashes(symbols)) fs::copy_file(dir / "blobfiles" / hash, dir / "server" / hash);
  }

  ReflectorStream reflector_stream() { return ReflectorStream{*manager, storage, stream, state, "movie", "abcd", clock}; }

  // Runs the task to its end against the server. When the server announces silence, the test
  // clock is moved: first to just before `timeout` (the client must still wait), then past it.
  template <typename T>
  T drive(asio::awaitable<T> task, ReflectorSim& sim, double timeout = 0) {
    std::optional<T> value;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      done = true;
      EXPECT_FALSE(e) << "the upload threw";
      value.emplace(std::move(v));
    });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::size_t silences_handled = 0;
    while (!done) {
      io.restart();
      io.run_for(5ms);
      sim.poll();
      std::size_t silences = 0;
      for (const auto& e : sim.events) silences += e["event"] == "silent";
      if (silences > silences_handled && !done) {
        io.restart();
        io.run_for(100ms);  // the client reaches its wait
        if (clock.sleepers() > 0 && !done) {
          ++silences_handled;
          EXPECT_GT(timeout, 0) << "no time-out was expected";
          clock.advance(timeout - 1);
          io.restart();
          io.run_for(50ms);
          EXPECT_FALSE(done) << "ended before its time-out";
          clock.advance(2);
          ++advances;
        }
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the upload did not end";
        sim.kill();
        while (!done) io.run_one();
      }
    }
    return std::move(*value);
  }

  std::vector<db::Row> reflected_rows() {
    return test::run(io, storage.db()->execute_fetchall("select reflector_address, timestamp from reflected_stream"));
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  test::TempDir dir{"vorn_reflector"};
  conf::Config config;
  utils::ManualClock clock{0, 1'700'000'000};
  storage::SQLiteStorage storage;
  std::optional<blob::BlobManager> manager;
  StreamDescriptor stream;
  StreamDescriptor other;
  std::map<std::string, std::string> names;
  ReflectorUploadState state;
  int advances = 0;
};

struct Case {
  std::string name;
  std::string mode;
  std::string fault;
  std::vector<std::string> seeded;    // what the server's folder holds at the start
  std::vector<std::string> sent;      // what the client reports as sent
  std::vector<std::string> held;      // what the server holds at the end
  UploadEnd end;
  bool recorded = false;              // the stream counts as fully reflected
  double timeout = 0;                 // the time-out that ends a silent server
};

TEST_F(ReflectorTest, ModesAndFaults) {
  const std::vector<std::string> all{"sd", "b0", "b1", "b2"};
  const std::vector<Case> cases = {
      {"needs all", "normal", "none", {}, all, all, UploadEnd::completed},
      {"needs some", "normal", "none", {"sd", "b0"}, {"b1", "b2"}, all, UploadEnd::completed},
      {"holds everything", "normal", "none", all, {}, all, UploadEnd::completed, true},
      {"says it holds everything", "holds_all", "none", {}, {}, {}, UploadEnd::completed, true},
      {"version 0", "version0", "none", {}, {}, {}, UploadEnd::protocol},
      {"wants all again", "needs_all", "none", all, all, all, UploadEnd::completed},
      {"refuses the sd blob", "normal", "refuse_sd", {}, {}, {}, UploadEnd::completed},
      {"closes mid-blob", "normal", "close_mid_blob", {}, {"sd"}, {"sd"}, UploadEnd::connection},
      {"answers garbage", "normal", "garbage", {}, {}, {}, UploadEnd::protocol},
      {"answers too much", "normal", "oversized", {}, {}, {}, UploadEnd::protocol},
      {"goes silent", "normal", "silent", {}, {}, {}, UploadEnd::timeout, false, 180},
      {"never acknowledges", "normal", "silent_receipt", {}, {}, {}, UploadEnd::timeout, false, 30},
      {"lists another stream's blobs", "normal", "foreign_needed", {}, {}, {}, UploadEnd::completed},
      {"keeps nothing", "normal", "keeps_nothing", {}, all, {}, UploadEnd::completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "server");
    fs::create_directories(dir / "server");
    seed_server(c.seeded);
    test::run(io, storage.db()->execute("delete from reflected_stream"));
    state = {};
    advances = 0;
    std::vector<std::string> needed;
    if (c.fault == "foreign_needed") needed.push_back(*other.blobs()[0].blob_hash);  // held here, not this stream's
    ReflectorSim sim(dir / "server", c.mode, c.fault, needed);

    const auto result = drive(upload_to_reflector(reflector_stream(), "127.0.0.1", sim.port), sim, c.timeout);
    sim.wait_closed();

    EXPECT_EQ(result.sent, hashes(c.sent));
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(advances, c.timeout > 0 ? 1 : 0);
    EXPECT_FALSE(state.uploading_to_reflector);
    EXPECT_EQ(state.fully_reflected, c.recorded);
    const auto held = hashes(c.held);
    EXPECT_EQ(sim.held(), std::set<std::string>(held.begin(), held.end()));
    EXPECT_FALSE(sim.saw("error")) << json(sim.events).dump();
    EXPECT_FALSE(sim.saw("rejected")) << json(sim.events).dump();
    for (const auto& e : sim.events)  // nothing of another stream is ever offered
      if (e["event"] == "received" && e["message"].contains("blob_hash")) {
        EXPECT_NE(e["message"]["blob_hash"], *other.blobs()[0].blob_hash);
      }

    const auto rows = reflected_rows();
    if (c.recorded) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0].as_text(), "127.0.0.1:" + std::to_string(sim.port));
      EXPECT_EQ(rows[0][1].as_int(), static_cast<std::int64_t>(clock.time()));
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(ReflectorTest, RepeatedUploadsStopAndRecordOnce) {
  const std::vector<std::string> all{"sd", "b0", "b1", "b2"};
  {
    // The first upload sends everything; the second finds it all held and records the stream.
    ReflectorSim sim(dir / "server", "normal", "none");
    const auto passes = drive(upload_until_reflected(reflector_stream(), "127.0.0.1", sim.port), sim);
    sim.wait_closed(2);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].sent, hashes(all));
    EXPECT_TRUE(passes[1].sent.empty());
    EXPECT_TRUE(state.fully_reflected);
    const auto recorded_at = reflected_rows().at(0)[1].as_int();

    // A later upload finds it held again and records nothing new.
    clock.advance(100);
    const auto again = drive(upload_to_reflector(reflector_stream(), "127.0.0.1", sim.port), sim);
    EXPECT_TRUE(again.sent.empty());
    const auto rows = reflected_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1].as_int(), recorded_at);
  }
  // A server that keeps nothing is sent the stream twice, then given up on.
  state = {};
  test::run(io, storage.db()->execute("delete from reflected_stream"));
  fs::remove_all(dir / "server");
  fs::create_directories(dir / "server");
  ReflectorSim forgetful(dir / "server", "normal", "keeps_nothing");
  const auto passes = drive(upload_until_reflected(reflector_stream(), "127.0.0.1", forgetful.port), forgetful);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1].sent, hashes(all));
  EXPECT_FALSE(state.fully_reflected);
  EXPECT_TRUE(reflected_rows().empty());
}

// A server that keeps one blob a connection makes progress every time; the series still stops
// after a few rounds instead of reconnecting once per blob.
TEST_F(ReflectorTest, RetriesStopAfterAFewRoundsEvenWithProgress) {
  const StreamDescriptor large = publish(7 * 2097151, 11);
  ASSERT_GT(large.blobs().size(), static_cast<std::size_t>(kMaxUploadRounds));
  ReflectorSim slow(dir / "server", "normal", "one_blob");
  const ReflectorStream upload{*manager, storage, large, state, "large", "abcd", clock};
  const auto passes = drive(upload_until_reflected(upload, "127.0.0.1", slow.port), slow);
  ASSERT_EQ(passes.size(), static_cast<std::size_t>(kMaxUploadRounds));
  EXPECT_EQ(passes[0].sent.size(), 2u);  // the sd blob and one content blob
  for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_EQ(passes[i].sent.size(), 1u) << i;
  EXPECT_FALSE(state.fully_reflected);
  EXPECT_TRUE(reflected_rows().empty());
}

TEST_F(ReflectorTest, NoServerEndsAsAConnectionFailure) {
  // A port nothing listens on: bound, then released.
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  const auto result = test::run(io, upload_to_reflector(reflector_stream(), "127.0.0.1", port));
  EXPECT_EQ(result.end, UploadEnd::connection);
  EXPECT_TRUE(result.sent.empty());
  EXPECT_FALSE(state.uploading_to_reflector);
}

}  // namespace
}  // namespace vorn::stream::reflector
