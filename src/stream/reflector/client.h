#pragma once
// Uploads one stream to a reflector server (a mirror that keeps published content available)
// over one TCP connection: a version handshake, the sd blob offer, then the content blobs the
// server asks for. Requests are strictly sequential; every reply is bounded in size and time,
// and a reply that is not JSON, or too large, ends the upload at once. Loop-only.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "error/errors.h"
#include "stream/descriptor/stream_descriptor.h"
#include "stream/reflector/response_buffer.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"

namespace vorn::blob {
class BlobManager;
}
namespace vorn::storage {
class SQLiteStorage;
}

namespace vorn::stream::reflector {

using utils::Awaitable;

inline constexpr int REFLECTOR_V1 = 0;
inline constexpr int REFLECTOR_V2 = 1;  // the only version spoken

// Seconds allowed, on the client's clock.
struct ReflectorTimeouts {
  double connect = 30;    // the name lookup and the connection
  double response = 180;  // a reply to a request; also each write of a request or of a blob
  double receipt = 30;    // the receipt that follows a blob's bytes
};

// The server could not be reached, or went away mid-upload.
class ReflectorConnectionError : public error::RuntimeError {
 public:
  explicit ReflectorConnectionError(std::string message) : Error(message), RuntimeError(message) {}
  std::string_view name() const noexcept override { return "ConnectionError"; }
};

// What the server said to the sd blob offer.
struct DescriptorOffer {
  bool requested = false;            // it asked for the sd blob
  bool sent = false;                 // ... and confirmed receiving it
  std::vector<std::string> needed;   // content blobs it asked for
};

class StreamReflectorClient {
 public:
  // Everything referenced must outlive the client; the descriptor carries its sd hash.
  StreamReflectorClient(boost::asio::any_io_executor executor, blob::BlobManager& blob_manager,
                        const StreamDescriptor& descriptor, utils::Clock& clock, ReflectorTimeouts timeouts = {});
  ~StreamReflectorClient();
  StreamReflectorClient(const StreamReflectorClient&) = delete;
  StreamReflectorClient& operator=(const StreamReflectorClient&) = delete;

  // ReflectorConnectionError when the server cannot be reached in time.
  Awaitable<void> connect(std::string host, std::uint16_t port);
  // ValueError when the server does not speak version 1.
  Awaitable<void> send_handshake();
  // Offers the sd blob and sends it when asked. When the server confirmed it and listed
  // nothing, every content blob held verified on disk is needed. error::IOError when the sd
  // blob is not verified on disk.
  Awaitable<DescriptorOffer> send_descriptor();
  // Offers one content blob and sends it when asked; whether the server confirmed receiving it.
  Awaitable<bool> send_blob(std::string blob_hash);
  void close();

  bool connected() const noexcept { return connected_; }
  // Hashes whose receipt the server confirmed, in order.
  const std::vector<std::string>& reflected_blobs() const noexcept { return reflected_blobs_; }

  // All of these end the upload: timeouts (error::TimeoutError), protocol complaints, garbage
  // and oversized replies (error::ValueError), a lost connection (ReflectorConnectionError).
 private:
  Awaitable<nlohmann::json> request(std::string message);
  Awaitable<nlohmann::json> read_response(double seconds);
  Awaitable<nlohmann::json> read_response_unbounded();
  Awaitable<void> write(std::string message);
  // Sends a verified blob's bytes; false (the connection closed) when the transfer failed.
  Awaitable<bool> send_bytes(const std::string& blob_hash, const char* failure_log);

  boost::asio::ip::tcp::socket socket_;
  blob::BlobManager& blob_manager_;
  const StreamDescriptor& descriptor_;
  utils::Clock& clock_;
  ReflectorTimeouts timeouts_;
  ResponseBuffer response_;
  std::vector<std::string> reflected_blobs_;
  bool connected_ = false;
};

// A managed stream's reflector fields.
struct ReflectorUploadState {
  bool uploading_to_reflector = false;
  int reflector_progress = 0;  // whole percent of the needed blobs offered in this upload
  bool fully_reflected = false;
};

// One stream to upload and where its state is kept; references must outlive the upload.
struct ReflectorStream {
  blob::BlobManager& blob_manager;
  storage::SQLiteStorage& storage;
  const StreamDescriptor& descriptor;  // with its sd hash
  ReflectorUploadState& state;
  std::string claim_name;  // for log lines
  std::string claim_id;
  utils::Clock& clock = utils::system_clock();
  ReflectorTimeouts timeouts{};
};

// Why an upload ended.
enum class UploadEnd { completed, timeout, protocol, connection, blobs_missing, cancelled, unexpected };

struct UploadResult {
  std::vector<std::string> sent;  // hashes the server confirmed receiving in this upload
  UploadEnd end = UploadEnd::completed;
};

// One upload to (host, port). Never throws: every failure ends it with what was sent. The
// stream is recorded as reflected (database and state) only when the server said it needs
// nothing: it did not ask for the sd blob and listed no blob.
Awaitable<UploadResult> upload_to_reflector(ReflectorStream stream, std::string host, std::uint16_t port);

inline constexpr int kMaxUploadRounds = 5;
// Uploads until the stream is fully reflected, at most kMaxUploadRounds times, repeating only
// while each upload gets the server to confirm something it had not confirmed before in this
// series: a server that keeps nothing, or asks for what it cannot take, does not keep the
// upload going. The result of each upload, in order.
Awaitable<std::vector<UploadResult>> upload_until_reflected(ReflectorStream stream, std::string host,
                                                            std::uint16_t port);

}  // namespace vorn::stream::reflector
