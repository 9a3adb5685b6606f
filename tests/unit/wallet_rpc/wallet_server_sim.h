#pragma once
// The simulated wallet server (tests/sim/wallet_server.py) as a child process on a loopback
// port, and a blocking control connection to it. Test-only.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallet/rpc/network.h"

extern char** environ;

namespace vorn::wallet::rpc::testing {

inline std::string wallet_server_script() {
  if (const char* path = std::getenv("VORN_WALLET_SERVER_SIM")) return path;
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" / "wallet_server.py").lexically_normal();
}

// Client options for one simulator on loopback: only that server, no known hubs, short probes,
// connections and reconnections, no keepalive pings within a test.
inline NetworkOptions loopback_options(std::uint16_t port, double hub_timeout = 5) {
  NetworkOptions o;
  o.explicit_servers = {{"127.0.0.1", port}};
  o.default_servers = o.explicit_servers;
  o.known_hubs = nullptr;
  o.probe_timeout = 0.5;
  o.connect_timeout = 2;
  o.version_timeout = 2;
  o.min_reconnect_delay = 0.2;
  o.max_reconnect_delay = 1;
  o.hub_timeout = hub_timeout;
  o.keepalive_idle = 600;
  return o;
}

class WalletServerSim {
 public:
  // Extra arguments for the simulator (--height 5, --country 236, ...); port 0 takes any.
  explicit WalletServerSim(std::vector<std::string> args = {}, std::uint16_t port = 0) : args_(std::move(args)) {
    start(port);
  }
  WalletServerSim(const WalletServerSim&) = delete;
  WalletServerSim& operator=(const WalletServerSim&) = delete;
  ~WalletServerSim() { stop(); }

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // The same chain is not kept: a restarted server begins a new one, on the same port.
  void restart() {
    stop();
    start(port_);
  }

  // One request on a fresh control connection; the result, or std::runtime_error with
  // the server's error.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::array()) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the simulator");
    }
    const std::string line =
        nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump() + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string buffer;
    char chunk[65536];
    while (true) {
      auto newline = buffer.find('\n');
      if (newline != std::string::npos) {
        auto message = nlohmann::json::parse(buffer.substr(0, newline));
        buffer.erase(0, newline + 1);
        if (!message.contains("id")) continue;  // a notification
        ::close(fd);
        if (message.contains("error")) throw std::runtime_error(message["error"].dump());
        return message["result"];
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("the simulator did not answer " + method);
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  void start(std::uint16_t port) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> argv_text{"/usr/bin/python3", wallet_server_script(), "--port", std::to_string(port)};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error("cannot start the simulator");
    }
    pid_ = pid;
    out_ = pipe_fds[0];
    // The first line is the port, printed once both sockets listen.
    std::string line;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > give_up || ::poll(&p, 1, 200) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      line.push_back(c);
    }
    if (line.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("the simulator did not start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::wallet::rpc::testing
