#pragma once
// The scripted fault peer (tests/sim/fault_blob_peer.py) as a child process on a loopback
// port: it holds one blob and answers every request with one fault. Test-only.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "blob_exchange/client.h"
#include "support/child_process.h"

namespace vorn::blob_exchange::testing {

inline std::string fault_blob_peer_script() {
  if (const char* path = std::getenv("VORN_FAULT_BLOB_PEER_SIM")) return path;
  return (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "sim" / "fault_blob_peer.py").lexically_normal();
}

class FaultBlobPeer {
 public:
  // `mode`: good, wrong_hash, extra_bytes, stall, close_mid, reset_mid, rate_too_low,
  // endless_header. `blob_file` holds the blob's bytes.
  FaultBlobPeer(const std::string& mode, const std::filesystem::path& blob_file)
      : process_({"/usr/bin/python3", fault_blob_peer_script(), "--blob", blob_file.string(), "--mode", mode}) {
    const auto& line = process_.first_line();
    if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("fault peer printed no port: " + line);
    const int port = std::stoi(line);
    if (port < 1 || port > 65535) throw std::runtime_error("fault peer printed no port: " + line);
    port_ = static_cast<std::uint16_t>(port);
  }

  std::uint16_t port() const noexcept { return port_; }
  PeerAddress address() const { return {"127.0.0.1", port_}; }
  // False once the script has died: a bug in it, never one of its faults.
  bool running() { return process_.running(); }
  // The next "answered MODE BYTES" line: the peer has written its scripted answer to a request.
  bool wait_answered(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string line;
    while (process_.read_line(&line, wait)) {
      if (line.starts_with("answered ")) return true;
    }
    return false;
  }

 private:
  test::ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::blob_exchange::testing
