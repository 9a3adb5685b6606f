#pragma once
// An in-memory datagram network: transports bound to (address, port) pairs that deliver to each
// other through the loop, for tests and simulations of many nodes in one process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dht/protocol/transport.h"
#include "utils/async_fwd.h"

namespace vorn::utils {
class Clock;
}

namespace vorn::dht::protocol {

class MemoryNetwork {
 public:
  using Endpoint = std::pair<std::string, std::uint16_t>;
  // Returns false to drop the datagram.
  using Filter = std::function<bool(const Endpoint& from, const Endpoint& to, std::string_view data)>;

  // Datagrams arrive as a later step of the loop; with a clock and a latency, that much later
  // on that clock.
  explicit MemoryNetwork(const boost::asio::any_io_executor& executor, utils::Clock* clock = nullptr,
                         double latency = 0.0);
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;
  ~MemoryNetwork();

  // Binds the endpoint (error::IOError when taken) and hands the transport to the protocol.
  std::shared_ptr<DatagramTransport> bind(const std::string& address, std::uint16_t port, DatagramProtocol& protocol);
  void set_filter(Filter filter);
  // Datagrams sent so far, delivered or not.
  std::size_t sent() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::dht::protocol
