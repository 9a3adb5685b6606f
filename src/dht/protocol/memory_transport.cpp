/*
 * An in-process datagram network for running many nodes in one process. MemoryNetwork owns a
 * shared State that maps endpoints to bound protocols. bind registers a protocol and hands it a
 * MemoryTransport that holds only a weak reference to that state. send_to counts each datagram and
 * applies the optional filter. It then schedules delivery on the executor, either posted for a
 * later loop step or, with a clock and a positive latency, after sleeping that long on the clock.
 * Delivery looks up the destination only when it runs, so a datagram to an endpoint unbound by
 * then vanishes.
 */
#include "dht/protocol/memory_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <map>

#include "utils/clock.h"

namespace asio = boost::asio;

namespace vorn::dht::protocol {

// Queued deliveries hold a shared_ptr to this state and transports hold a weak_ptr, so deliveries
// still pending when the network is destroyed run against a live, emptied map.
struct MemoryNetwork::State {
  explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  utils::Clock* clock = nullptr;
  double latency = 0.0;
  // Non-owning pointers: deliver calls through them, so a protocol must stay alive while its entry
  // is here. Entries leave on close, on transport destruction or on network destruction.
  std::map<Endpoint, DatagramProtocol*> bound;
  Filter filter;
  // Counted before the filter runs, so dropped datagrams are included.
  std::size_t sent = 0;
};

namespace {

// The lookup happens at delivery time, so a destination unbound since the send silently gets
// nothing.
void deliver(const std::shared_ptr<MemoryNetwork::State>& state, const MemoryNetwork::Endpoint& from,
             const MemoryNetwork::Endpoint& to, const std::string& data) {
  const auto found = state->bound.find(to);
  if (found != state->bound.end()) found->second->datagram_received(data, from.first, from.second);
}

asio::awaitable<void> deliver_later(std::shared_ptr<MemoryNetwork::State> state, MemoryNetwork::Endpoint from,
                                    MemoryNetwork::Endpoint to, std::string data) {
  // Latency is measured on the injected clock, not wall time, so a simulated clock controls
  // arrival order.
  co_await state->clock->sleep(state->latency);
  deliver(state, from, to, data);
}

class MemoryTransport final : public DatagramTransport {
 public:
  MemoryTransport(std::weak_ptr<MemoryNetwork::State> state, MemoryNetwork::Endpoint local)
      : state_(std::move(state)), local_(std::move(local)) {}
  ~MemoryTransport() override {
    // A transport that was already closed skips this, since close has already erased its entry.
    if (auto state = state_.lock(); state && !closed_) state->bound.erase(local_);
  }

  void send_to(std::string_view data, const std::string& address, std::uint16_t port) override {
    auto state = state_.lock();
    // Sending after close, or after the network is gone, raises SendError rather than dropping
    // silently.
    if (closed_ || !state) throw SendError("socket is closed", std::make_error_code(std::errc::bad_file_descriptor));
    ++state->sent;
    MemoryNetwork::Endpoint to(address, port);
    // A filtered datagram still counts in sent but is never scheduled.
    if (state->filter && !state->filter(local_, to, data)) return;
    if (state->clock && state->latency > 0) {
      asio::co_spawn(state->executor, deliver_later(state, local_, std::move(to), std::string(data)), asio::detached);
      return;
    }
    // The bytes are copied because the caller's string_view need not outlive this call, while the
    // handler runs on a later loop step.
    asio::post(state->executor, [state, from = local_, to = std::move(to), bytes = std::string(data)] {
      deliver(state, from, to, bytes);
    });
  }

  void close() override {
    // closed_ is set before anything else, so a second call, or a call after the network is gone,
    // does nothing.
    if (closed_) return;
    closed_ = true;
    auto state = state_.lock();
    if (!state) return;
    const auto found = state->bound.find(local_);
    if (found == state->bound.end()) return;
    DatagramProtocol* protocol = found->second;
    // The entry is erased before connection_lost is called, so anything the protocol does in that
    // callback already sees the endpoint as free.
    state->bound.erase(found);
    protocol->connection_lost();
  }

  bool is_closing() const override { return closed_; }

 private:
  std::weak_ptr<MemoryNetwork::State> state_;
  MemoryNetwork::Endpoint local_;
  bool closed_ = false;
};

}  // namespace

MemoryNetwork::MemoryNetwork(const asio::any_io_executor& executor, utils::Clock* clock, double latency)
    : state_(std::make_shared<State>(executor)) {
  state_->clock = clock;
  state_->latency = latency;
}

MemoryNetwork::~MemoryNetwork() {
  // Datagrams still queued find no one.
  state_->bound.clear();
}

void MemoryNetwork::set_filter(Filter filter) { state_->filter = std::move(filter); }

std::size_t MemoryNetwork::sent() const noexcept { return state_->sent; }

std::shared_ptr<DatagramTransport> MemoryNetwork::bind(const std::string& address, std::uint16_t port,
                                                       DatagramProtocol& protocol) {
  Endpoint local(address, port);
  // A second bind to the same address and port is refused until the first is closed or destroyed.
  if (state_->bound.contains(local))
    throw error::IOError("address already in use: " + address + ":" + std::to_string(port));
  state_->bound.emplace(local, &protocol);
  auto transport = std::make_shared<MemoryTransport>(state_, std::move(local));
  // The protocol receives its transport before bind returns, so it can send from inside
  // connection_made.
  protocol.connection_made(transport);
  return transport;
}

}  // namespace vorn::dht::protocol
