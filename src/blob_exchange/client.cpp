/*
 * Connects to one peer, sends one blob request, parses the bounded response header, checks it
 * against the request, and then streams the bytes that follow into the blob's hash writer until
 * that writer settles. One steady_timer deadline guards each phase. A generation counter lets
 * re-arming and disarming discard stale timer handlers, and an expired deadline cancels the socket
 * so the pending read returns with timed_out_ set. The writer's finished() promise can also cut an
 * exchange short when another peer's copy wins. request_blob sends identical concurrent calls
 * through a SharedCall into run_request, which reuses a held connection or opens a new one, and
 * retries once when a reused one went stale.
 */
#include "blob_exchange/client.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include "blob/blob_hash.h"
#include "blob_exchange/messages.h"
#include "connection_manager/connection_manager.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/shared_call.h"

namespace vorn::blob_exchange {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob_exchange.client");
  return instance;
}

// `!(seconds > 0)` is true for NaN as well as for zero and negative values, so all of them become
// a zero duration and the timer expires at once. For example, -2.5 gives 0.
asio::steady_timer::duration seconds_to_duration(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

// Throws the same error Asio reports for an aborted operation, so callers read it as cancellation
// rather than as a peer failure.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

// read_buffer_ (64 KiB) is the most one read_some can deliver. peer_ is formatted once here and
// serves as the statistics key for every later call.
BlobExchangeClientProtocol::BlobExchangeClientProtocol(asio::any_io_executor executor, std::string peer_address,
                                                       std::uint16_t peer_port, double peer_timeout,
                                                       connection_manager::ConnectionManager* stats)
    : peer_address_(std::move(peer_address)),
      peer_port_(peer_port),
      peer_(connection_manager::peer_text(peer_address_, peer_port_)),
      peer_timeout_(peer_timeout),
      stats_(stats),
      socket_(executor),
      deadline_(executor),
      read_buffer_(65536) {}

BlobExchangeClientProtocol::~BlobExchangeClientProtocol() { close(); }

// Clearing timed_out_ and bumping the generation on each arm means only the newest arming can mark
// a timeout. On expiry the handler cancels the socket, so the pending connect, write or read
// completes with operation_aborted, and callers tell that apart from other cancellations by
// timed_out_.
void BlobExchangeClientProtocol::arm_deadline(double seconds) {
  timed_out_ = false;
  const auto generation = ++deadline_generation_;
  deadline_.expires_after(seconds_to_duration(seconds));
  // Weak: a protocol dropped by its owner must not be kept alive by its own watch.
  std::weak_ptr<BlobExchangeClientProtocol> weak = weak_from_this();
  deadline_.async_wait([weak, generation](boost::system::error_code ec) {
    auto self = weak.lock();
    // A handler already queued when the deadline was re-armed carries a stale generation.
    if (!self || ec || generation != self->deadline_generation_) return;
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// Bumping the generation before cancel() makes a handler whose expiry is already queued return
// without acting. cancel() alone cannot recall such a handler.
void BlobExchangeClientProtocol::disarm_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
}

// self keeps the object alive across the suspension. An unparsable address returns false without
// any attempt to connect.
Awaitable<bool> BlobExchangeClientProtocol::connect(double connect_timeout) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(peer_address_, ec);
  if (ec) co_return false;
  const tcp::endpoint endpoint(address, peer_port_);
  arm_deadline(connect_timeout);
  co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  disarm_deadline();
  if (ec) {
    // operation_aborted without timed_out_ means the caller's cancellation or a close() from
    // elsewhere, so it is rethrown instead of being reported as an unreachable peer.
    const bool cancelled = ec == asio::error::operation_aborted && !timed_out_;
    VLOG_DEBUG(logger(), "failed to connect to {}: {}", peer_, timed_out_ ? "timeout" : ec.message());
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (cancelled) throw_cancelled();
    co_return false;
  }
  // connected_ gates the matching outgoing_connection_lost in close(), so the statistics see one
  // made/lost pair per connection.
  connected_ = true;
  closed_ = false;
  if (stats_) stats_->connection_made(peer_);
  co_return true;
}

bool BlobExchangeClientProtocol::ready_for_reuse() {
  if (!is_open()) return false;
  // A peek tells an idle connection (nothing to read yet) from one the peer closed (end of
  // file), reset, or sent bytes on unasked; available() says 0 for all but the last.
  char byte = 0;
  // MSG_PEEK leaves any byte in the socket and MSG_DONTWAIT keeps the call from blocking.
  // EAGAIN/EWOULDBLOCK means idle. A result of 0 means end of file, a negative result with another
  // errno means a reset, and a positive result means unexpected bytes.
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n > 0) {
    VLOG_WARNING(logger(), "Protocol received data before expected, probable race on keep alive. Closing transport.");
  } else {
    VLOG_DEBUG(logger(), "held connection to {} was closed by the peer", peer_);
  }
  close();
  return false;
}

// Repeated calls are harmless for the statistics, because connected_ is cleared on the first call.
// The writer handle is closed only while still open, and buffer_ is emptied so a later exchange
// starts from nothing.
void BlobExchangeClientProtocol::close() {
  closed_ = true;
  disarm_deadline();
  if (writer_ && !writer_->closed()) writer_->close_handle();
  writer_.reset();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  buffer_.clear();
  if (connected_) {
    connected_ = false;
    if (stats_) stats_->outgoing_connection_lost(peer_);
  }
}

// Keeps the count of bytes received so far beside a null protocol. The downloader treats a count
// of 0 as a connection failure.
DownloadResult BlobExchangeClientProtocol::fail() {
  close();
  return {blob_bytes_received_, nullptr};
}

DownloadResult BlobExchangeClientProtocol::cut_short() {
  disarm_deadline();
  // The rest of the blob may still be on its way: such a connection cannot carry a request.
  const bool clean = blob_bytes_received_ == announced_length_ && buffer_.empty();
  if (!clean) close();
  return {blob_bytes_received_, clean ? shared_from_this() : nullptr, true};
}

// Both flags are checked before reading, so a timeout or cut that came between reads ends the wait
// without another read. *n is zeroed so that non-data outcomes report no bytes.
Awaitable<BlobExchangeClientProtocol::ReadOutcome> BlobExchangeClientProtocol::read_some(std::size_t* n) {
  *n = 0;
  if (timed_out_) co_return ReadOutcome::timed_out;
  if (writer_cut_) co_return ReadOutcome::cut;
  boost::system::error_code ec;
  *n = co_await socket_.async_read_some(asio::buffer(read_buffer_), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    if (stats_) stats_->received_data(peer_, *n);
    co_return ReadOutcome::data;
  }
  // timed_out_ is tested before the abort cases because the deadline's socket cancel also shows up
  // as operation_aborted. Any other error, end of file included, is reported as lost.
  if (timed_out_) co_return ReadOutcome::timed_out;
  if (ec == asio::error::operation_aborted && writer_cut_) co_return ReadOutcome::cut;
  if (ec == asio::error::operation_aborted) {
    // The caller's cancellation, or close() from elsewhere: not the peer's failure.
    close();
    throw_cancelled();
  }
  co_return ReadOutcome::lost;
}

// Returns false only when the writer throws IOError. Surplus beyond the announced length is
// dropped: with 1000 announced and 900 received, a 250-byte chunk writes 100. blob_bytes_received_
// counts only the bytes passed to the writer.
bool BlobExchangeClientProtocol::write_blob_data(std::string_view data) {
  // A writer closed from outside (the blob was closed) settles `finished`; the caller sees it.
  if (data.empty() || !writer_ || writer_->closed()) return true;
  const auto length = announced_length_;
  const auto remaining = length > blob_bytes_received_ ? length - blob_bytes_received_ : 0;
  if (data.size() > remaining) {
    VLOG_WARNING(logger(), "got more than asked from {}:{}, probable sendfile bug", peer_address_, peer_port_);
    data = data.substr(0, remaining);
  }
  if (data.empty()) return true;
  blob_bytes_received_ += data.size();
  try {
    writer_->write(blob::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  } catch (const error::IOError& e) {
    VLOG_WARNING(logger(), "error downloading blob from {}:{}: {}", peer_address_, peer_port_, e.what());
    return false;
  }
  return true;
}

// Any exception from exchange closes the connection before it propagates. On a normal return the
// writer handle is closed if still open and released, so the protocol holds no writer between
// exchanges.
Awaitable<DownloadResult> BlobExchangeClientProtocol::download_blob(blob::BlobPtr blob) {
  auto self = shared_from_this();
  DownloadResult result;
  try {
    result = co_await exchange(blob);
  } catch (...) {
    // A cancelled or locally failed exchange leaves nothing half-open behind.
    close();
    throw;
  }
  if (writer_ && !writer_->closed()) writer_->close_handle();
  writer_.reset();
  co_return result;
}

Awaitable<DownloadResult> BlobExchangeClientProtocol::exchange(blob::BlobPtr blob) {
  auto self = shared_from_this();
  if (!socket_.is_open()) co_return fail();
  closed_ = false;
  went_stale_ = false;
  writer_cut_ = false;
  // The post-increment makes the first exchange on a connection count as not reused, so only later
  // exchanges can be marked stale.
  const bool reused = exchanges_++ > 0;
  blob_bytes_received_ = 0;
  announced_length_ = 0;
  buffer_.clear();
  // Nothing to fetch: returns (0, self) without sending anything, so the connection stays usable.
  if (blob->get_is_verified() || !blob->is_writeable()) co_return DownloadResult{0, self};
  const auto& blob_hash = blob->blob_hash();
  try {
    writer_ = blob->get_blob_writer(peer_address_, peer_port_);
  } catch (const error::IOError&) {
    // Another exchange with this peer is writing the blob: nothing asked, nothing to blame.
    VLOG_WARNING(logger(), "race happened downloading {} from {}:{}", blob_hash, peer_address_, peer_port_);
    co_return DownloadResult{0, self, true};
  }
  // Once another peer's copy wins, the blob closes this writer: stop waiting for our peer.
  std::weak_ptr<BlobExchangeClientProtocol> weak = self;
  // Pointer comparison ignores settles of an earlier exchange's writer. Only a cancelled finish of
  // the current writer, while still open, sets writer_cut_ and cancels the socket, so the pending
  // read returns cut.
  writer_->finished().on_settled([weak, writer = writer_.get()] {
    auto protocol = weak.lock();
    if (!protocol || protocol->closed_ || protocol->writer_.get() != writer || !writer->finished().cancelled()) return;
    protocol->writer_cut_ = true;
    boost::system::error_code ignored;
    protocol->socket_.cancel(ignored);
  });

  // This deadline covers the request write and the whole header read. It is armed anew when the
  // blob bytes begin.
  arm_deadline(peer_timeout_);
  const auto request = BlobRequest::make_request_for_blob_hash(blob_hash).serialize();
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::operation_aborted && !timed_out_) throw_cancelled();
    VLOG_WARNING(logger(), "failed to send request to {}:{}: {}", peer_address_, peer_port_, ec.message());
    // A failed write on a reused connection, other than a timeout, is treated as an idle close by
    // the peer, so run_request reconnects once.
    went_stale_ = reused && !timed_out_;
    co_return fail();
  }
  if (stats_) stats_->sent_data(peer_, request.size());

  // The response header: bounded, and only the header part is ever kept between reads.
  std::optional<BlobResponse> response;
  while (!response) {
    std::size_t n = 0;
    const auto outcome = co_await read_some(&n);
    if (outcome == ReadOutcome::timed_out) {
      VLOG_WARNING(logger(), "timeout waiting for a response from {}:{}", peer_address_, peer_port_);
      co_return fail();
    }
    if (outcome == ReadOutcome::cut) co_return cut_short();
    if (outcome == ReadOutcome::lost) {
      // A connection held while idle may have been closed just as we asked on it.
      went_stale_ = reused && buffer_.empty();
      VLOG_WARNING(logger(), "lost connection to {}:{} before a response", peer_address_, peer_port_);
      co_return fail();
    }
    buffer_.append(read_buffer_.data(), n);
    // Parses the whole accumulated buffer on each read. Reads of 3000 then 1500 bytes that are
    // still incomplete reach 4500 ≥ 4096 and fail.
    auto parsed = BlobResponse::deserialize(buffer_);
    if (parsed.status == ParseStatus::incomplete) {
      if (buffer_.size() >= MAX_RESPONSE_HEADER_SIZE) {
        VLOG_WARNING(logger(), "response from {}:{} is too large", peer_address_, peer_port_);
        co_return fail();
      }
      continue;
    }
    // A complete parse is also refused when its header alone exceeds the limit.
    if (parsed.status != ParseStatus::complete || parsed.header_size > MAX_RESPONSE_HEADER_SIZE) {
      VLOG_WARNING(logger(), "invalid response from {}:{}", peer_address_, peer_port_);
      co_return fail();
    }
    response = std::move(parsed.response);
    // The header is no longer needed here, and the bytes that followed it are taken from
    // response->blob_data() below.
    buffer_.clear();
  }
  // closed_ set during the header read means close() ran from elsewhere, so the exchange ends as a
  // cancellation.
  if (closed_) {
    VLOG_DEBUG(logger(), "cancelled blob request for {} immediately after we got a response", blob_hash);
    throw_cancelled();
  }

  const auto* availability = response->get_availability_response();
  const auto* price = response->get_price_response();
  const auto* download = response->get_blob_response();
  // A usable download needs no error, a hash and a nonzero length. The checks below run in order,
  // and each one fails with its own log.
  const bool usable_download = download && !download->error && download->blob_hash && download->length;
  if (!usable_download && (!availability || availability->available_blobs.empty())) {
    VLOG_WARNING(logger(), "{} not in availability response from {}:{}", blob_hash, peer_address_, peer_port_);
    co_return fail();
  }
  // The availability list must be exactly our hash. ["a", "b"] for a request of "a" fails.
  if (availability && !availability->available_blobs.empty() &&
      availability->available_blobs != std::vector<std::string>{blob_hash}) {
    VLOG_WARNING(logger(), "blob availability response doesn't match our request from {}:{}", peer_address_,
                 peer_port_);
    co_return fail();
  }
  if (!availability) {
    VLOG_WARNING(logger(), "response from {}:{} did not include an availability response (we requested {})",
                 peer_address_, peer_port_, blob_hash);
    co_return fail();
  }
  if (!price || price->blob_data_payment_rate != RATE_ACCEPTED) {
    VLOG_WARNING(logger(), "data rate rejected by {}:{}", peer_address_, peer_port_);
    co_return fail();
  }
  if (!usable_download) {
    VLOG_WARNING(logger(), "blob can't be downloaded from {}:{}", peer_address_, peer_port_);
    co_return fail();
  }
  if (*download->blob_hash != blob_hash) {
    VLOG_WARNING(logger(), "incoming blob hash mismatch from {}:{}", peer_address_, peer_port_);
    co_return fail();
  }
  // The accepted range is 1 to MAX_BLOB_SIZE. The check is done as unsigned after ruling out
  // values below 1.
  if (*download->length < 1 || static_cast<std::uint64_t>(*download->length) > blob::MAX_BLOB_SIZE) {
    VLOG_WARNING(logger(), "incoming blob invalid length from {}:{}", peer_address_, peer_port_);
    co_return fail();
  }
  // The peer's length is its claim for this exchange only: the hash decides who was right, so
  // neither a lying peer nor a wrong descriptor can turn honest peers away.
  announced_length_ = static_cast<std::uint64_t>(*download->length);
  if (const auto known_length = blob->get_length(); known_length && *known_length != announced_length_) {
    VLOG_DEBUG(logger(), "{}:{} announces {} bytes for {}, expected {}", peer_address_, peer_port_,
               announced_length_, blob_hash, *known_length);
  }
  // The writer checks against the peer's announced length, even when the blob's own known length
  // differs; that difference is only logged.
  writer_->set_expected_length(announced_length_);

  // The blob bytes, the first of which may have come with the header.
  const auto started = std::chrono::steady_clock::now();
  // Armed once for the whole body: peer_timeout_ bounds the entire transfer, because read_some
  // never re-arms it.
  arm_deadline(peer_timeout_);
  // Bytes that arrived in the same reads as the header are written first.
  if (!write_blob_data(response->blob_data())) co_return fail();
  auto finished = writer_->finished();
  while (!finished.done() && !writer_->closed()) {
    std::size_t n = 0;
    const auto outcome = co_await read_some(&n);
    if (outcome == ReadOutcome::timed_out) {
      VLOG_WARNING(logger(), "timeout downloading blob from {}:{}", peer_address_, peer_port_);
      co_return fail();
    }
    // A cut leaves the loop without failing, and finished decides the outcome below.
    if (outcome == ReadOutcome::cut) break;
    if (outcome == ReadOutcome::lost) {
      VLOG_WARNING(logger(), "connection to {}:{} lost while downloading {}", peer_address_, peer_port_, blob_hash);
      co_return fail();
    }
    if (!write_blob_data(std::string_view(read_buffer_.data(), n))) co_return fail();
  }
  if (!finished.done()) {
    // Every byte is in; the hash is being checked off the loop.
    try {
      // When the wait throws but finished is done, the writer's own failure is judged below.
      // Otherwise the exception is our caller's cancellation and propagates.
      co_await finished.wait();
    } catch (...) {
      if (!finished.done()) throw;  // our caller's cancellation
    }
  }
  if (finished.cancelled()) {
    // Our side closed the writer: another peer's copy won, or the blob was closed.
    VLOG_DEBUG(logger(), "download of {} from {}:{} ended by us", blob_hash, peer_address_, peer_port_);
    co_return cut_short();
  }
  // InvalidBlobHashError and InvalidDataError are logged as an invalid blob and any other error as
  // a cut-short download. Either way the peer is failed.
  if (!finished.has_value()) {
    bool invalid = false;
    if (auto error = finished.exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const error::InvalidBlobHashError&) {
        invalid = true;
      } catch (const error::InvalidDataError&) {
        invalid = true;
      } catch (...) {
      }
    }
    if (invalid) {
      VLOG_WARNING(logger(), "invalid blob from {}:{}", peer_address_, peer_port_);
    } else {
      VLOG_WARNING(logger(), "download of {} from {}:{} was cut short", blob_hash, peer_address_, peer_port_);
    }
    co_return fail();
  }

  // The bytes are right. They are stored off the loop while this connection carries the next
  // request: whoever needs them stored waits for the blob (a failed store is our own trouble,
  // never the peer's).
  disarm_deadline();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Decimal megabytes per second: 2,000,000 bytes in 0.5 s gives 4.00. A zero elapsed time reports
  // 0.
  const double rate = elapsed > 0 ? static_cast<double>(blob_bytes_received_) / elapsed / 1000000.0 : 0.0;
  VLOG_INFO(logger(), "downloaded {} from {}:{} at {:.2f}MB/s", blob_hash.substr(0, 8), peer_address_, peer_port_,
            std::round(rate * 100.0) / 100.0);
  co_return DownloadResult{blob_bytes_received_, self};
}

namespace {

using RequestKey = std::tuple<blob::BlobPtr, std::string, std::uint16_t, double, double, ClientProtocolPtr, int,
                              connection_manager::ConnectionManager*>;

// The key's connection id is not read here. It only keeps different callers' entries apart in the
// SharedCall table.
Awaitable<DownloadResult> run_request(RequestKey key) {
  auto blob = std::get<0>(key);
  const auto& address = std::get<1>(key);
  const auto port = std::get<2>(key);
  const double connect_timeout = std::get<3>(key);
  const double download_timeout = std::get<4>(key);
  auto protocol = std::get<5>(key);
  auto* stats = std::get<7>(key);

  auto executor = co_await asio::this_coro::executor;
  // Captures by reference, which is sound because every call is awaited within this frame.
  const auto connect = [&]() -> Awaitable<ClientProtocolPtr> {
    auto fresh = std::make_shared<BlobExchangeClientProtocol>(executor, address, port, download_timeout, stats);
    const bool connected = co_await fresh->connect(connect_timeout);
    co_return connected ? fresh : nullptr;
  };
  // ready_for_reuse closes a held protocol that fails its check, and a new connection then
  // replaces it.
  const bool reusing = protocol && protocol->ready_for_reuse();
  if (reusing) {
    VLOG_DEBUG(logger(), "reusing connection for {}:{}", address, port);
  } else {
    protocol = co_await connect();
    if (!protocol) co_return DownloadResult{};
  }
  // With no blob to fetch, a successful connection is the whole result (a probe).
  if (!blob || blob->get_is_verified() || !blob->is_writeable()) co_return DownloadResult{0, protocol};
  auto result = co_await protocol->download_blob(blob);
  if (reusing && protocol->went_stale()) {
    // The peer closed the held connection as we asked on it: one new connection settles it.
    VLOG_DEBUG(logger(), "held connection to {}:{} went away, reconnecting", address, port);
    protocol = co_await connect();
    if (!protocol) co_return DownloadResult{};
    // Rechecked after reconnecting, since another exchange may have verified the blob meanwhile.
    if (blob->get_is_verified() || !blob->is_writeable()) co_return DownloadResult{0, protocol};
    result = co_await protocol->download_blob(blob);
  }
  co_return result;
}

}  // namespace

Awaitable<DownloadResult> request_blob(blob::BlobPtr blob, PeerAddress peer, RequestBlobOptions options,
                                       ClientProtocolPtr connected_protocol, int connection_id,
                                       connection_manager::ConnectionManager* stats) {
  // Loop-only, so one table of flights serves the process.
  static utils::SharedCall<RequestKey, DownloadResult> shared(run_request);
  RequestKey key{std::move(blob),   std::move(peer.address),       peer.tcp_port, options.peer_connect_timeout,
                 options.blob_download_timeout, std::move(connected_protocol), connection_id, stats};
  auto result = co_await shared(std::move(key));
  co_return result;
}

}  // namespace vorn::blob_exchange
