#pragma once
// The client side of the blob exchange: one protocol object drives one TCP connection to one
// peer, asks for a blob with the standard request, checks the response and streams the bytes
// that follow into the blob's writer. A connection that delivered a verified blob stays open
// for the next one. Every peer failure ends in a null protocol, never in an exception; only
// local I/O errors and the caller's cancellation are thrown. Loop-only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "blob/blob.h"
#include "utils/async_fwd.h"

namespace vorn::connection_manager {
class ConnectionManager;
}

namespace vorn::blob_exchange {

using utils::Awaitable;

// Largest response header (the JSON object) a peer may send before its blob bytes; the
// standard response for one blob is a few hundred bytes.
inline constexpr std::size_t MAX_RESPONSE_HEADER_SIZE = 4096;

// Where a blob client connects. The seam for the DHT's KademliaPeer: a downloader keyed on
// KademliaPeer maps each record to (address, tcp_port) here.
struct PeerAddress {
  std::string address;
  std::uint16_t tcp_port = 0;
  auto operator<=>(const PeerAddress&) const = default;
};

class BlobExchangeClientProtocol;
using ClientProtocolPtr = std::shared_ptr<BlobExchangeClientProtocol>;

// Bytes of blob data received, and the protocol when the exchange worked (null: the peer failed).
// `cut_short`: our own side ended the exchange (another writer won, or the blob was closed); no
// fault of the peer, whose connection is kept when it is clean and closed when mid-blob.
struct DownloadResult {
  std::uint64_t bytes_received = 0;
  ClientProtocolPtr protocol;
  bool cut_short = false;
};

class BlobExchangeClientProtocol : public std::enable_shared_from_this<BlobExchangeClientProtocol> {
 public:
  // `stats` is optional and must outlive the protocol.
  BlobExchangeClientProtocol(boost::asio::any_io_executor executor, std::string peer_address, std::uint16_t peer_port,
                             double peer_timeout, connection_manager::ConnectionManager* stats = nullptr);
  ~BlobExchangeClientProtocol();
  BlobExchangeClientProtocol(const BlobExchangeClientProtocol&) = delete;
  BlobExchangeClientProtocol& operator=(const BlobExchangeClientProtocol&) = delete;

  // Connects within `connect_timeout` seconds; false when the peer could not be reached.
  Awaitable<bool> connect(double connect_timeout);
  // One exchange: (bytes, this) once the blob's bytes are verified (they are then being
  // stored, and the connection is free for the next request), (0, this) when there is nothing
  // to fetch, (bytes, null) when the peer failed (the connection is then closed), cut short
  // when our side ended it. The peer's announced length holds for this exchange only.
  Awaitable<DownloadResult> download_blob(blob::BlobPtr blob);
  // Cancels the exchange's writer and closes the connection.
  void close();

  bool is_open() const noexcept { return socket_.is_open() && !closed_; }
  // Open, and the peer sent nothing while no request was pending; a connection with such bytes
  // waiting (a surplus after the last blob), or that the peer has closed or reset, is closed
  // here instead of being read as an answer.
  bool ready_for_reuse();
  // The last exchange found a reused connection gone before its answer began (the peer closed
  // it while idle): worth one new connection, no fault of the peer.
  bool went_stale() const noexcept { return went_stale_; }
  const std::string& peer_address() const noexcept { return peer_address_; }
  std::uint16_t peer_port() const noexcept { return peer_port_; }

 private:
  // cut: our side closed the exchange's writer (another peer's copy won) while we waited.
  enum class ReadOutcome { data, timed_out, lost, cut };
  void arm_deadline(double seconds);
  void disarm_deadline();
  Awaitable<ReadOutcome> read_some(std::size_t* n);
  Awaitable<DownloadResult> exchange(blob::BlobPtr blob);
  // The writer's outcome for data that has arrived; false when the peer failed.
  bool write_blob_data(std::string_view data);
  DownloadResult fail();
  // Our side ended the exchange: the peer is not to blame.
  DownloadResult cut_short();

  std::string peer_address_;
  std::uint16_t peer_port_;
  std::string peer_;  // "address:port", the statistics key
  double peer_timeout_;
  connection_manager::ConnectionManager* stats_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
  bool connected_ = false;
  bool went_stale_ = false;
  bool writer_cut_ = false;
  std::uint64_t exchanges_ = 0;  // started on this connection
  std::shared_ptr<blob::HashBlobWriter> writer_;
  std::uint64_t announced_length_ = 0;
  std::uint64_t blob_bytes_received_ = 0;
  std::string buffer_;  // a partial response, never more than MAX_RESPONSE_HEADER_SIZE
  std::vector<char> read_buffer_;
};

struct RequestBlobOptions {
  double peer_connect_timeout = 3.0;
  double blob_download_timeout = 30.0;
};

// Reuses `connected_protocol` when it is still open, else connects a new protocol; a reused
// connection the peer turns out to have closed is replaced once. With no blob, or one that is
// verified or not writeable, it only connects (a probe). (0, null) when the peer could not be
// reached. Cancellation is thrown. Concurrent calls with identical arguments share one
// exchange; `connection_id` keeps different callers' requests apart.
Awaitable<DownloadResult> request_blob(blob::BlobPtr blob, PeerAddress peer, RequestBlobOptions options = {},
                                       ClientProtocolPtr connected_protocol = nullptr, int connection_id = 0,
                                       connection_manager::ConnectionManager* stats = nullptr);

}  // namespace vorn::blob_exchange
