/*
 * Serves blobs over TCP. An accept loop admits connections within a total limit and a per-address
 * limit. Each admitted connection gets a serve task, which reads bytes, cuts them into JSON
 * requests with scan_first_object and answers them one at a time, and a watch task, which closes
 * the socket once its deadline passes. A granted download writes the response header and then
 * streams the blob file on the same socket, under a transfer deadline instead of the idle one. All
 * tasks share one State through shared_ptr and run in one TaskGroup, which stop_server cancels
 * after closing the acceptor and every socket.
 */
#include "blob_exchange/server.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "blob_exchange/messages.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/task_group.h"

namespace vorn::blob_exchange {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob_exchange.server");
  return instance;
}

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string peer;             // "address:port": the key of the traffic statistics
  std::string address;
  std::uint16_t port = 0;
  double deadline = 0;          // when the idle watch (or a transfer's limit) closes it
  bool transferring = false;
  bool closed = false;

  // Idempotent and ignores errors, because the watch, serve's cleanup and stop_server may each
  // call it for the same connection.
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

struct BlobServer::State {
  State(blob::BlobManager& manager, std::string address, asio::any_io_executor ex, BlobServerOptions opts,
        utils::Clock& c)
      : blob_manager(manager),
        payment_address(std::move(address)),
        executor(std::move(ex)),
        options(opts),
        clock(c),
        tasks(executor) {}

  blob::BlobManager& blob_manager;
  std::string payment_address;
  asio::any_io_executor executor;
  BlobServerOptions options;
  utils::Clock& clock;
  utils::TaskGroup tasks;
  std::optional<tcp::acceptor> acceptor;
  std::unordered_set<ConnectionPtr> connections;
  // Counts open connections per remote IP address, ignoring ports. An entry is erased when it
  // reaches zero, so only addresses with connections appear.
  std::unordered_map<std::string, std::size_t> connections_by_address;
  utils::Event started_listening;
  std::uint16_t port = 0;
  bool running = false;

  connection_manager::ConnectionManager& stats() { return blob_manager.connection_manager(); }

  // Runs until the acceptor is closed. Accept errors while running only pause it.
  static Awaitable<void> accept_loop(std::shared_ptr<State> state) {
    bool failing = false;
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await state->acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // stop_server clears running and closes the acceptor, which aborts the pending accept.
        if (!state->running || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: keep serving the connections we have and try again.
        if (!std::exchange(failing, true))
          VLOG_WARNING(logger(), "blob server accept failed: {}", ec.message());
        else
          VLOG_DEBUG(logger(), "blob server accept failed: {}", ec.message());
        co_await state->clock.sleep(state->options.accept_retry_delay);
        continue;
      }
      failing = false;
      if (auto connection = admit(*state, std::move(socket))) state->tasks.spawn(serve(state, std::move(connection)));
    }
  }

  // Registers an accepted connection, or closes it at once beyond the limits.
  static ConnectionPtr admit(State& state, tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return nullptr;  // already gone
    auto address = remote.address().to_string();
    // operator[] creates a zero count for a new address. A refusal erases it again so no zero
    // entry is left behind.
    auto& from_address = state.connections_by_address[address];
    // With max_connections_per_address 2, a third connection from an address already holding two
    // is closed, whatever its port.
    if (state.connections.size() >= state.options.max_connections ||
        from_address >= state.options.max_connections_per_address) {
      VLOG_DEBUG(logger(), "refusing connection from {}:{}: {} connections, {} from that address", address,
                 remote.port(), state.connections.size(), from_address);
      if (from_address == 0) state.connections_by_address.erase(address);
      socket.close(ec);
      return nullptr;
    }
    ++from_address;
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->address = std::move(address);
    connection->port = remote.port();
    connection->peer = connection->address + ":" + std::to_string(connection->port);
    state.connections.insert(connection);
    return connection;
  }

  void release(const ConnectionPtr& connection) {
    // Erase reports zero when stop_server has already cleared the set, so the per-address count is
    // never decremented twice.
    if (connections.erase(connection) == 0) return;
    const auto found = connections_by_address.find(connection->address);
    if (found != connections_by_address.end() && --found->second == 0) connections_by_address.erase(found);
  }

  static Awaitable<void> watch(std::shared_ptr<State> state, ConnectionPtr connection) {
    // The deadline is re-read after every sleep. handle moves it forward around a transfer, so an
    // early wake just sleeps for the time left.
    while (!connection->closed) {
      const double wait = connection->deadline - state->clock.monotonic();
      if (wait <= 0) {
        if (connection->transferring) {
          VLOG_DEBUG(logger(), "timed out sending blob to {}", connection->peer);
        } else {
          VLOG_DEBUG(logger(), "closing idle connection from {}", connection->peer);
        }
        // Closing the socket makes serve's pending read or send fail, which ends that connection's
        // task.
        connection->close();
        break;
      }
      co_await state->clock.sleep(wait);
    }
  }

  static Awaitable<void> write_response(std::shared_ptr<State> state, ConnectionPtr connection,
                                        std::vector<SubResponse> responses) {
    // handle gathers sub-responses as address, availability, price, download. Reversed, the JSON
    // keys start with incoming_blob, and the address string replaces the availability's true under
    // vorncrd_address.
    std::reverse(responses.begin(), responses.end());
    auto text = BlobResponse(std::move(responses)).serialize();
    co_await asio::async_write(connection->socket, asio::buffer(text), asio::use_awaitable);
    // Counts only the JSON header; blob bytes are counted after the send.
    state->stats().sent_data(connection->peer, text.size());
  }

  // Answers one request; false when the connection must close.
  static Awaitable<bool> handle(std::shared_ptr<State> state, ConnectionPtr connection, BlobRequest request) {
    std::vector<SubResponse> responses;
    const auto& completed = state->blob_manager.completed_blob_hashes();
    if (request.get_address_request()) responses.emplace_back(BlobPaymentAddressResponse{state->payment_address});
    if (const auto* availability = request.get_availability_request()) {
      // An availability request that names no blobs closes the connection with nothing written.
      if (availability->requested_blobs.empty()) co_return false;
      BlobAvailabilityResponse available;
      // Lists only held hashes, each once, in the order asked.
      for (const auto& hash : availability->requested_blobs) {
        if (completed.contains(hash) &&
            std::find(available.available_blobs.begin(), available.available_blobs.end(), hash) ==
                available.available_blobs.end())
          available.available_blobs.push_back(hash);
      }
      responses.emplace_back(std::move(available));
    }
    // Every offered rate is accepted, 0.0 included.
    if (request.get_price_request()) responses.emplace_back(BlobPriceResponse{std::string(RATE_ACCEPTED)});
    if (const auto* download = request.get_blob_request()) {
      const auto& hash = download->requested_blob;
      // Only blobs held on disk: a stranger's hash never makes a blob object, and an
      // in-memory blob a local stream still needs is never consumed by a peer.
      blob::BlobPtr blob;
      if (blob::is_valid_blobhash(hash) && completed.contains(hash)) blob = state->blob_manager.get_blob(hash);
      // An unverified blob, or one without a known length, is treated as not held.
      if (blob && blob->get_is_verified() && blob->get_length()) {
        const auto length = static_cast<std::int64_t>(*blob->get_length());
        responses.emplace_back(BlobDownloadResponse{hash, length, std::nullopt});
        // The header carries every sub-response gathered so far, because the blob bytes must
        // follow the JSON object directly. Clearing responses afterwards skips the closing write
        // below.
        co_await write_response(state, connection, std::move(responses));
        responses.clear();
        // During the send the watch enforces transfer_timeout instead of idle_timeout.
        // idle_timeout then starts again from the end of the send.
        connection->transferring = true;
        connection->deadline = state->clock.monotonic() + state->options.transfer_timeout;
        std::int64_t sent = -1;
        try {
          sent = co_await blob->sendfile(connection->socket);
        } catch (const error::Error& e) {
          VLOG_WARNING(logger(), "could not read blob {} to send {}:{}", hash.substr(0, 8), connection->address,
                       connection->port);
        }
        connection->transferring = false;
        connection->deadline = state->clock.monotonic() + state->options.idle_timeout;
        // sent stays -1 when reading the blob failed. Zero or less closes the connection, because
        // the header already promised length bytes the peer did not get.
        if (sent <= 0) {
          VLOG_DEBUG(logger(), "stopped sending {} to {}:{}", hash.substr(0, 8), connection->address, connection->port);
          co_return false;
        }
        state->stats().sent_data(connection->peer, static_cast<std::uint64_t>(sent));
        VLOG_INFO(logger(), "sent {} ({} bytes) to {}:{}", hash.substr(0, 8), sent, connection->address,
                  connection->port);
      } else {
        // A missing blob gets no download sub-response. The other sub-responses are still written
        // below; if there are none, nothing is written.
        VLOG_INFO(logger(), "don't have {} to send {}:{}", hash.substr(0, 8), connection->address, connection->port);
      }
    }
    // Skipped when the watch has closed the connection in the meantime.
    if (!responses.empty() && !connection->closed) co_await write_response(state, connection, std::move(responses));
    co_return true;
  }

  static Awaitable<void> serve(std::shared_ptr<State> state, ConnectionPtr connection) {
    // The idle deadline is set here and after each transfer.
    connection->deadline = state->clock.monotonic() + state->options.idle_timeout;
    state->stats().connection_received(connection->peer);
    VLOG_DEBUG(logger(), "received connection from {}", connection->peer);
    // The watch runs beside this task and stops once the connection is closed.
    state->tasks.spawn(watch(state, connection));
    try {
      std::string buffer;
      char data[4096];
      bool open = true;
      while (open) {
        const auto n = co_await connection->socket.async_read_some(asio::buffer(data), asio::use_awaitable);
        // Checked before appending, so the buffer always stays below MAX_REQUEST_SIZE. A read that
        // would reach it closes the connection.
        if (buffer.size() + n >= MAX_REQUEST_SIZE) {
          VLOG_WARNING(logger(), "request from {} is too large", connection->peer);
          break;
        }
        state->stats().received_data(connection->peer, n);
        buffer.append(data, n);
        // Requests are answered one after another, so answers never interleave on the socket.
        while (open) {
          const auto scan = scan_first_object(buffer);
          // No object end yet, so read more bytes.
          if (scan.state == ObjectScan::State::incomplete) break;
          // A malformed scan gives no request boundary, so the whole buffer is logged.
          const auto request_bytes = scan.state == ObjectScan::State::complete ? buffer.substr(0, scan.size) : buffer;
          bool is_json = false;
          auto request = scan.state == ObjectScan::State::complete ? BlobRequest::deserialize(request_bytes, &is_json)
                                                                   : std::nullopt;
          if (!is_json) {
            VLOG_ERROR(logger(), "request from {} is not valid json ({} bytes): {}", connection->peer,
                       request_bytes.size(), utils::hex_encode(request_bytes));
            open = false;
            break;
          }
          if (!request) {
            VLOG_ERROR(logger(), "failed to decode request from {} ({} bytes): {}", connection->peer,
                       request_bytes.size(), utils::hex_encode(request_bytes));
            open = false;
            break;
          }
          // Drops only this request's bytes before answering. Bytes already read for the next
          // request stay, and this inner loop handles them without another read.
          buffer.erase(0, scan.size);
          const bool keep = co_await handle(state, connection, std::move(*request));
          if (!keep || connection->closed) open = false;
        }
      }
    } catch (...) {
      // A reset, a close by the watch or by stop_server: the connection ends either way.
    }
    // Runs however the loop ended. A client's close arrives as an end-of-file error thrown by the
    // read.
    connection->close();
    state->release(connection);
    state->stats().incoming_connection_lost(connection->peer);
    VLOG_DEBUG(logger(), "lost connection from {}", connection->peer);
  }
};

BlobServer::BlobServer(blob::BlobManager& blob_manager, std::string payment_address, asio::any_io_executor executor,
                       BlobServerOptions options, utils::Clock& clock)
    : state_(std::make_shared<State>(blob_manager, std::move(payment_address), std::move(executor), options, clock)) {}

BlobServer::~BlobServer() { stop_server(); }

Awaitable<void> BlobServer::start_server(std::uint16_t port, std::string interface) {
  auto state = state_;
  if (state->running) throw error::RuntimeError("already running");
  try {
    // make_address throws on a malformed interface, and that error is caught below like a bind
    // error.
    tcp::endpoint endpoint(asio::ip::make_address(interface), port);
    tcp::acceptor acceptor(state->executor);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back so that port 0, which lets the system choose, reports the port actually bound.
    state->port = acceptor.local_endpoint().port();
    state->acceptor.emplace(std::move(acceptor));
  } catch (const boost::system::system_error& e) {
    VLOG_ERROR(logger(), "Failed to bind TCP {}:{}", interface, port);
    throw error::IOError("Failed to bind TCP " + interface + ":" + std::to_string(port) + ": " + e.code().message());
  }
  // Set before accept_loop starts, because that loop ends on an accept error once running is
  // false.
  state->running = true;
  state->tasks.spawn(State::accept_loop(state));
  state->started_listening.set();
  VLOG_INFO(logger(), "Blob server listening on TCP {}:{}", interface, state->port);
  co_return;
}

void BlobServer::stop_server() {
  auto& state = *state_;
  if (!state.running) return;
  state.running = false;
  boost::system::error_code ignored;
  // Closing the acceptor aborts the pending accept, which ends accept_loop.
  if (state.acceptor) state.acceptor->close(ignored);
  for (const auto& connection : state.connections) connection->close();
  // A connection whose task never ran is forgotten here rather than when its task ends.
  state.connections.clear();
  state.connections_by_address.clear();
  state.tasks.cancel();
  // Reset so that only the next start_server sets it again.
  state.started_listening.clear();
  VLOG_INFO(logger(), "Stopped blob server");
}

bool BlobServer::running() const noexcept { return state_->running; }
utils::Event& BlobServer::started_listening() noexcept { return state_->started_listening; }
std::uint16_t BlobServer::port() const noexcept { return state_->port; }
std::size_t BlobServer::connection_count() const noexcept { return state_->connections.size(); }

}  // namespace vorn::blob_exchange
