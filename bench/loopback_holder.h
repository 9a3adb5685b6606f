#pragma once
// What the stream benchmarks share: child processes (argv only, never a shell), process
// figures from /proc, the single-core verify-and-decrypt limit from `openssl speed`, a
// deterministic source file, and holder processes: the benchmark binary started again with
// `--holder ROOT READY_FILE`, each a blob manager and a blob server over ROOT/blobfiles on
// loopback, so the measuring process holds only the downloading side.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_support.h"
#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/server.h"
#include "conf/config.h"
#include "storage/storage.h"

extern char** environ;

namespace vorn::bench {

namespace holder_detail {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MiB = 1024 * 1024;
}  // namespace holder_detail
using namespace holder_detail;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------------------------
// Child processes: argv only, never a shell.

inline std::string self_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot resolve /proc/self/exe: " + ec.message());
  return path.string();
}

inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs a program to its end and returns its stdout (at most 1 MiB); killed after `timeout`.
inline std::string capture(const std::vector<std::string>& args, double timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = -1;
  try {
    pid = spawn(args, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    if (out.size() < MiB) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) throw std::runtime_error(args[0] + " timed out");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return out;
}

// `name value` lines (what bench scripts print) into a map; other lines are ignored.
std::map<std::string, double> parse_figures(const std::string& text) {
  std::map<std::string, double> figures;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, value, extra;
    if (!(fields >> name >> value) || (fields >> extra)) continue;
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (end && *end == '\0') figures[name] = number;
  }
  return figures;
}

inline std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Bytes a process passed to write-like calls, sendfile included (/proc/PID/io).
inline std::uint64_t written_bytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

inline std::size_t peak_rss_bytes(pid_t pid = 0) { return status_kib(pid, "VmHWM") * 1024; }

// Sets the peak RSS back to the current RSS.
inline void reset_peak_rss(pid_t pid = 0) {
  std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs") : "/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// ---------------------------------------------------------------------------------------------
// The single-core limit, from `openssl speed` (bytes per second, 16384-byte blocks).

inline double openssl_rate(std::vector<std::string> args) {
  const auto out = capture(args, 30);
  // The last line holds the figures, in 1000s of bytes per second with a "k" suffix.
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line))
    if (!line.empty() && line.back() == 'k') last = line;
  const auto space = last.find_last_of(' ');
  if (space == std::string::npos) throw std::runtime_error("unexpected openssl speed output: " + out);
  return std::stod(last.substr(space + 1, last.size() - space - 2)) * 1000.0;
}

struct Limit {
  double sha384 = 0, aes_decrypt = 0;
  double value() const { return 1.0 / (1.0 / sha384 + 1.0 / aes_decrypt); }
};

inline const Limit& limit() {
  static const Limit measured = [] {
    Limit l;
    l.sha384 = openssl_rate({"openssl", "speed", "-seconds", "2", "-bytes", "16384", "-evp", "sha384"});
    l.aes_decrypt =
        openssl_rate({"openssl", "speed", "-seconds", "2", "-bytes", "16384", "-decrypt", "-evp", "aes-128-cbc"});
    return l;
  }();
  return measured;
}

// ---------------------------------------------------------------------------------------------
// Holder processes.

inline int holder_main(const fs::path& root, const fs::path& ready_file) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  asio::thread_pool pool(1);
  vorn::conf::Config conf;
  conf.set("track_bandwidth", json(false));
  vorn::storage::SQLiteStorage storage(conf, root / "vornnet.sqlite", pool.get_executor());
  run(io, storage.open());
  vorn::blob::BlobManager manager({io.get_executor(), pool.get_executor()}, root / "blobfiles", storage, conf);
  run(io, manager.setup());
  // setup() records blob files the database did not know but leaves them out of the completed
  // set the server answers from; every file here is complete, so it is marked so.
  for (const auto& entry : fs::directory_iterator(root / "blobfiles")) {
    const auto hash = entry.path().filename().string();
    if (!vorn::blob::is_valid_blobhash(hash)) continue;
    auto blob = manager.get_blob(hash);
    if (blob->get_is_verified()) manager.blob_completed(blob);
  }
  run(io, manager.wait_for_records());
  vorn::blob_exchange::BlobServer server(manager, "bAddress", io.get_executor());
  run(io, server.start_server(0, "127.0.0.1"));
  {
    const auto temp = fs::path(ready_file.string() + ".tmp");
    std::ofstream(temp) << server.port() << "\n";
    fs::rename(temp, ready_file);
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop_server();
    io.stop();
  });
  io.restart();
  io.run();
  manager.stop();
  io.restart();
  io.poll();
  run(io, storage.close());
  pool.join();
  return 0;
}

struct Holder {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

inline Holder start_holder(const fs::path& root) {
  const auto ready = root / "ready";
  fs::remove(ready);
  Holder holder;
  holder.pid = spawn({self_path(), "--holder", root.string(), ready.string()});
  const auto start = Clock::now();
  while (!fs::exists(ready)) {
    int status = 0;
    if (::waitpid(holder.pid, &status, WNOHANG) == holder.pid) throw std::runtime_error("holder exited early");
    if (seconds_since(start) > 60) {
      ::kill(holder.pid, SIGKILL);
      ::waitpid(holder.pid, &status, 0);
      throw std::runtime_error("holder did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream(ready) >> holder.port;
  return holder;
}

inline void stop_holder(Holder& holder) {
  if (holder.pid <= 0) return;
  ::kill(holder.pid, SIGTERM);
  int status = 0;
  ::waitpid(holder.pid, &status, 0);
  holder.pid = -1;
}

// `size` bytes of a xorshift sequence: the same file on every run, incompressible.
inline void write_pattern_source(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> piece(MiB);
  std::uint32_t x = 88172645;
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (auto& c : piece) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The yardstick itself, as a benchmark of its own: the openssl figures and the goal.
inline void BM_SingleCoreLimit(benchmark::State& state) {
  try {
    for (auto _ : state) benchmark::DoNotOptimize(limit());
    state.counters["sha384_mb_per_s"] = limit().sha384 / 1e6;
    state.counters["aes128cbc_decrypt_mb_per_s"] = limit().aes_decrypt / 1e6;
    state.counters["limit_mb_per_s"] = limit().value() / 1e6;
    state.counters["goal_mb_per_s"] = 0.6 * limit().value() / 1e6;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// For main(): runs a holder when asked to (its exit status), else -1.
inline int holder_main_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--holder") return -1;
  if (argc != 4) return 2;
  try {
    return holder_main(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: %s\n", e.what());
    return 1;
  }
}

}  // namespace vorn::bench
