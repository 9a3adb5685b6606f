#pragma once
// Serves the blobs this node holds to any peer, free of charge: availability, price, payment
// address and download requests over TCP, blob bytes sent with a zero-copy transfer. A
// stranger can neither grow our memory (requests are bounded, unknown hashes make no blob
// objects) nor hold a connection (idle and transfer limits) nor take every connection slot
// (limits in all and per address). Loop-only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/event.h"

namespace vorn::blob {
class BlobManager;
}

namespace vorn::blob_exchange {

using utils::Awaitable;

inline constexpr std::size_t MAX_REQUEST_SIZE = 1200;

struct BlobServerOptions {
  double idle_timeout = 30.0;      // seconds without a transfer before a connection closes
  double transfer_timeout = 60.0;  // seconds one blob may take to send
  // Connections served at once, in all and from one address; any beyond is closed as soon as it
  // is accepted, so that no host can take every descriptor of the process.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 32;
  double accept_retry_delay = 0.05;  // seconds to pause after a failed accept (out of descriptors)
};

class BlobServer {
 public:
  BlobServer(blob::BlobManager& blob_manager, std::string payment_address, boost::asio::any_io_executor executor,
             BlobServerOptions options = {}, utils::Clock& clock = utils::system_clock());
  ~BlobServer();
  BlobServer(const BlobServer&) = delete;
  BlobServer& operator=(const BlobServer&) = delete;

  // Binds and starts accepting; returns once listening. Fails with "already running" when
  // started twice, and with the bind error (a port in use) instead of waiting forever.
  Awaitable<void> start_server(std::uint16_t port, std::string interface = "0.0.0.0");
  // Closes the listener and every connection.
  void stop_server();

  bool running() const noexcept;
  utils::Event& started_listening() noexcept;
  // The bound port (useful when started on port 0).
  std::uint16_t port() const noexcept;
  std::size_t connection_count() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::blob_exchange
