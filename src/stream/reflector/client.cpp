/*
 * Speaks the reflector upload protocol over one TCP socket: connect, a version handshake, the sd
 * blob offer, then one offer per content blob. Each request writes one compact JSON message, then
 * reads the reply through ResponseBuffer, which gathers bytes until a whole JSON object arrives or
 * flags oversized or non-JSON input. A socket error closes the socket, and later requests then
 * fail at once because connected_ is false. upload_to_reflector drives one connection and turns
 * every failure into an UploadEnd. upload_until_reflected repeats it only while each round gets
 * new blobs confirmed.
 */
#include "stream/reflector/client.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "blob/manager/blob_manager.h"
#include "storage/storage.h"
#include "utils/compact_json.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/net.h"
#include "utils/timeout.h"

namespace vorn::stream::reflector {

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

// The function-local static builds the logger once, on first use.
const auto& logger() {
  static const auto instance = log::get("vorn.stream.reflector");
  return instance;
}

// Keeps the first eight characters for log lines; a shorter string comes back whole.
std::string short_hash(const std::string& hash) { return hash.substr(0, 8); }

// Reports an aborted socket operation as operation_aborted rather than as
// ReflectorConnectionError, so a cancelled upload is not logged as a lost connection.
[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The key names are passed in because the sd blob offer uses sd_blob_hash and sd_blob_size, while
// a content blob offer uses blob_hash and blob_size.
std::string offer_message(const char* hash_key, const std::string& hash, const char* size_key, std::uint64_t size) {
  json offer = json::object();
  offer[hash_key] = hash;
  offer[size_key] = size;
  return utils::compact_json(offer);
}

// A reply's boolean; a key of another type is a protocol complaint.
bool flag(const json& reply, const char* key, const std::string& missing_message) {
  const auto found = reply.find(key);
  if (found == reply.end() || !found->is_boolean()) throw error::ValueError(missing_message);
  return found->get<bool>();
}

// Receipts are read leniently: a missing or non-boolean key means not received rather than a
// protocol error.
bool flag_or_false(const json& reply, const char* key) {
  const auto found = reply.find(key);
  return found != reply.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

StreamReflectorClient::StreamReflectorClient(asio::any_io_executor executor, blob::BlobManager& blob_manager,
                                             const StreamDescriptor& descriptor, utils::Clock& clock,
                                             ReflectorTimeouts timeouts)
    : socket_(std::move(executor)),
      blob_manager_(blob_manager),
      descriptor_(descriptor),
      clock_(clock),
      timeouts_(timeouts) {}

StreamReflectorClient::~StreamReflectorClient() { close(); }

// Errors are ignored so close can run on a socket that is already closed or never connected.
// Clearing response_ drops a partial reply, so stale bytes never join a later read.
void StreamReflectorClient::close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  response_.clear();
  connected_ = false;
}

Awaitable<void> StreamReflectorClient::connect(std::string host, std::uint16_t port) {
  // The lookup and the connection share one timeouts_.connect budget. For example, a lookup that
  // takes 25 of 30 seconds leaves 5 for the connection.
  auto attempt = [this, host, port]() -> Awaitable<void> {
    const auto address = co_await utils::resolve_host(host, port, "tcp");
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
    if (ec) throw ReflectorConnectionError("invalid address " + address);
    co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_cancelled();
    if (ec) throw ReflectorConnectionError("cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
  };
  try {
    co_await utils::with_timeout(attempt(), clock_, timeouts_.connect, "timed out connecting to reflector");
  } catch (const error::TimeoutError&) {
    throw;
  } catch (const ReflectorConnectionError&) {
    throw;
  } catch (const error::RuntimeError& e) {  // the name did not resolve
    // Other RuntimeErrors come from the name lookup. Rethrown as ReflectorConnectionError, they
    // end the upload as UploadEnd::connection.
    throw ReflectorConnectionError(e.message());
  }
  // Set only after a successful connection; request and read_response refuse to run until then.
  connected_ = true;
}

Awaitable<void> StreamReflectorClient::write(std::string message) {
  // The lambda takes message by reference; message lives in write's frame, which awaits send to
  // completion.
  auto send = [this, &message]() -> Awaitable<void> {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_cancelled();
    if (ec) {
      // Closing clears connected_, so any further request throws "not connected" without touching
      // the socket.
      close();
      throw ReflectorConnectionError("connection to reflector lost: " + ec.message());
    }
  };
  co_await utils::with_timeout(send(), clock_, timeouts_.response, "timed out writing to reflector");
}

// Has no deadline of its own; read_response wraps it in one, and request picks which timeout
// applies.
Awaitable<json> StreamReflectorClient::read_response_unbounded() {
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_cancelled();
    if (ec) {
      close();
      throw ReflectorConnectionError("connection to reflector lost: " + ec.message());
    }
    // The total is computed before append only for the oversize warning, which reports every byte
    // received including this chunk.
    const auto size = response_.size() + n;
    switch (response_.append(std::string_view(chunk.data(), n))) {
      case ResponseBuffer::State::incomplete:
        continue;
      case ResponseBuffer::State::complete:
        co_return response_.take();
      case ResponseBuffer::State::too_large:
        VLOG_WARNING(logger(), "response message to large from reflector server: {} bytes", size);
        // The connection is dropped here because the rest of the stream can no longer be framed
        // into replies.
        close();
        throw error::ValueError("response message too large from reflector server");
      case ResponseBuffer::State::garbage:
        VLOG_WARNING(logger(), "reflector server answered with bytes that are not a JSON object");
        close();
        throw error::ValueError("invalid response from reflector server");
    }
  }
}

Awaitable<json> StreamReflectorClient::read_response(double seconds) {
  if (!connected_) throw ReflectorConnectionError("not connected to reflector");
  co_return co_await utils::with_timeout(read_response_unbounded(), clock_, seconds,
                                         "timed out waiting for reflector response");
}

// A single write followed by a single read keeps exchanges strictly in turn, so each reply answers
// the last request.
Awaitable<json> StreamReflectorClient::request(std::string message) {
  if (!connected_) throw ReflectorConnectionError("not connected to reflector");
  co_await write(std::move(message));
  co_return co_await read_response(timeouts_.response);
}

// The whole transfer runs under timeouts_.response. A negative count from sendfile marks failure;
// the socket is closed and false returned, and both callers then throw ReflectorConnectionError.
Awaitable<bool> StreamReflectorClient::send_bytes(const std::string& blob_hash, const char* failure_log) {
  auto blob = blob_manager_.get_blob(blob_hash);
  const std::int64_t sent =
      co_await utils::with_timeout(blob->sendfile(socket_), clock_, timeouts_.response, "timed out sending blob");
  if (sent < 0) {
    VLOG_WARNING(logger(), "{}", failure_log);
    close();
    co_return false;
  }
  co_return true;
}

// Sends a version object. Any reply without an integer version equal to REFLECTOR_V2 throws
// ValueError; a reply of version 0, for example, names 0 in the message.
Awaitable<void> StreamReflectorClient::send_handshake() {
  json hello = json::object();
  hello["version"] = REFLECTOR_V2;
  const auto reply = co_await request(utils::compact_json(hello));
  const auto version = reply.find("version");
  if (version == reply.end()) throw error::ValueError("Need protocol version number!");
  if (!version->is_number_integer() || version->get<std::int64_t>() != REFLECTOR_V2)
    throw error::ValueError("I can't handle protocol version " + version->dump() + "!");
}

Awaitable<DescriptorOffer> StreamReflectorClient::send_descriptor() {
  const std::string sd_hash = descriptor_.sd_hash().value_or("");
  // A missing or malformed sd hash throws the same IOError as an unverified sd blob, before
  // anything is written.
  if (!blob::is_valid_blobhash(sd_hash) || !co_await blob_manager_.is_blob_verified(sd_hash))
    throw error::IOError("sd blob is not verified on disk");
  // An unknown length is offered as zero.
  const auto length = blob_manager_.get_blob(sd_hash)->get_length().value_or(0);
  const auto reply = co_await request(offer_message("sd_blob_hash", sd_hash, "sd_blob_size", length));
  DescriptorOffer offer;
  offer.requested = flag(reply, "send_sd_blob", "I don't know whether to send the sd blob or not!");
  // needed_blobs is optional, but if present every entry must be a valid blob hash string; one bad
  // entry rejects the whole reply.
  if (const auto needed = reply.find("needed_blobs"); needed != reply.end()) {
    if (!needed->is_array()) throw error::ValueError("needed_blobs is not a list of blob hashes");
    for (const auto& hash : *needed) {
      if (!hash.is_string() || !blob::is_valid_blobhash(hash.get_ref<const std::string&>()))
        throw error::ValueError("needed_blobs is not a list of blob hashes");
      offer.needed.push_back(hash.get<std::string>());
    }
  }
  // When the sd blob was not requested, the server's needed list is returned as it stands.
  if (!offer.requested) co_return offer;
  if (!co_await send_bytes(sd_hash, "failed to send sd blob"))
    throw ReflectorConnectionError("connection to reflector lost sending the sd blob");
  // The receipt gets the shorter timeouts_.receipt, not the response timeout.
  const auto receipt = co_await read_response(timeouts_.receipt);
  // A missing receipt is not fatal: sent stays false and the needed list still drives the upload.
  if (!flag_or_false(receipt, "received_sd_blob")) {
    VLOG_WARNING(logger(), "Reflector failed to receive descriptor {}", short_hash(sd_hash));
    co_return offer;
  }
  offer.sent = true;
  if (offer.needed.empty()) {
    for (const auto& info : descriptor_.blobs()) {
      if (info.blob_hash && co_await blob_manager_.is_blob_verified(*info.blob_hash))
        offer.needed.push_back(*info.blob_hash);
    }
  }
  VLOG_INFO(logger(), "Sent reflector descriptor {}", short_hash(sd_hash));
  reflected_blobs_.push_back(sd_hash);
  co_return offer;
}

// An unverified blob throws IOError before any message is written. A declined offer returns false
// without error.
Awaitable<bool> StreamReflectorClient::send_blob(std::string blob_hash) {
  if (!co_await blob_manager_.is_blob_verified(blob_hash)) throw error::IOError("blob is not verified on disk");
  const auto length = blob_manager_.get_blob(blob_hash)->get_length().value_or(0);
  const auto reply = co_await request(offer_message("blob_hash", blob_hash, "blob_size", length));
  if (!flag(reply, "send_blob", "I don't know whether to send the blob or not!")) co_return false;
  if (!co_await send_bytes(blob_hash, "failed to send blob"))
    throw ReflectorConnectionError("connection to reflector lost sending a blob");
  const auto receipt = co_await read_response(timeouts_.receipt);
  if (!flag_or_false(receipt, "received_blob")) {
    VLOG_WARNING(logger(), "Reflector failed to receive blob {}", short_hash(blob_hash));
    co_return false;
  }
  reflected_blobs_.push_back(blob_hash);
  VLOG_INFO(logger(), "Sent reflector blob {}", short_hash(blob_hash));
  co_return true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The needed hashes worth sending: each once, of this stream only (a server must not learn
// what else is held here by asking for it), and held verified.
std::vector<std::string> blobs_to_send(const std::vector<std::string>& needed, const StreamDescriptor& descriptor,
                                       const blob::CompletedBlobs& completed) {
  std::unordered_set<std::string> in_stream;
  for (const auto& info : descriptor.blobs())
    if (info.blob_hash) in_stream.insert(*info.blob_hash);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& hash : needed) {
    // Keeps a hash only if it is in the stream, completed here and not seen before. For example,
    // needed [a, a, x], with a held and x from another stream, gives [a].
    if (in_stream.contains(hash) && completed.contains(hash) && seen.insert(hash).second) out.push_back(hash);
  }
  return out;
}

}  // namespace

Awaitable<UploadResult> upload_to_reflector(ReflectorStream stream, std::string host, std::uint16_t port) {
  auto& state = stream.state;
  const std::string sd_hash = stream.descriptor.sd_hash().value_or("");
  const std::string name = stream.claim_name + "#" + stream.claim_id;
  // Set before any network work and cleared below on every path, because the catch-all handlers
  // keep exceptions from leaving this function.
  state.uploading_to_reflector = true;
  UploadResult result;
  // The client runs on the blob manager's loop executor and lives only for this upload.
  StreamReflectorClient client(stream.blob_manager.executors().loop, stream.blob_manager, stream.descriptor,
                               stream.clock, stream.timeouts);
  try {
    co_await client.connect(host, port);
    co_await client.send_handshake();
    const auto offer = co_await client.send_descriptor();
    // The sd hash counts as sent only when the server confirmed receiving it.
    if (offer.sent) result.sent.push_back(sd_hash);
    if (!offer.requested && offer.needed.empty()) {
      // The server holds the whole stream.
      if (!state.fully_reflected) {
        co_await stream.storage.update_reflected_stream(sd_hash, host + ":" + std::to_string(port));
        state.fully_reflected = true;
      }
    } else {
      const auto to_send = blobs_to_send(offer.needed, stream.descriptor, stream.blob_manager.completed_blob_hashes());
      VLOG_INFO(logger(), "we have {}/{} needed blobs needed by reflector for vorn://{}", to_send.size(),
                offer.needed.size(), name);
      for (std::size_t i = 0; i < to_send.size(); ++i) {
        if (co_await client.send_blob(to_send[i])) result.sent.push_back(to_send[i]);
        // Progress moves whether or not the blob was accepted. For example, with three blobs it
        // reads 33, 66 and 100, by integer division of (i+1)*100 by 3.
        state.reflector_progress = static_cast<int>((i + 1) * 100 / to_send.size());
      }
    }
  } catch (const error::TimeoutError& e) {
    VLOG_WARNING(logger(), "reflector upload of {} to {}:{} ended: {}", name, host, port, e.message());
    result.end = UploadEnd::timeout;
  } catch (const ReflectorConnectionError& e) {
    VLOG_WARNING(logger(), "stopped uploading {} to reflector: {}", name, e.message());
    result.end = UploadEnd::connection;
  } catch (const error::ValueError& e) {
    VLOG_WARNING(logger(), "reflector upload of {} to {}:{} ended: {}", name, host, port, e.message());
    result.end = UploadEnd::protocol;
  } catch (const error::IOError&) {
    VLOG_WARNING(logger(), "stopped uploading {} to reflector because blobs were deleted or moved", name);
    result.end = UploadEnd::blobs_missing;
  } catch (...) {
    if (utils::is_cancellation(std::current_exception())) {
      VLOG_INFO(logger(), "stopped uploading {} to reflector", name);
      result.end = UploadEnd::cancelled;
    } else {
      VLOG_ERROR(logger(), "unexpected error reflecting {}: {}", name, utils::describe(std::current_exception()));
      result.end = UploadEnd::unexpected;
    }
  }
  // Runs after every outcome, so the socket is shut and result keeps whatever was confirmed before
  // the failure.
  client.close();
  state.uploading_to_reflector = false;
  if (!client.reflected_blobs().empty())
    VLOG_INFO(logger(), "Finished sending reflector {} blobs", client.reflected_blobs().size());
  co_return result;
}

Awaitable<std::vector<UploadResult>> upload_until_reflected(ReflectorStream stream, std::string host,
                                                            std::uint16_t port) {
  std::vector<UploadResult> results;
  // Collects hashes confirmed across all rounds, so progress is measured against the whole series,
  // not just the previous round.
  std::set<std::string> confirmed;
  // A few rounds at most: a server that confirms one new blob per connection must not keep a
  // large stream re-uploading for as long as it has blobs.
  for (int round = 0; round < kMaxUploadRounds; ++round) {
    results.push_back(co_await upload_to_reflector(stream, host, port));
    const auto& last = results.back();
    // A cancelled round ends the series at once, even if it confirmed new blobs.
    if (stream.state.fully_reflected || last.end == UploadEnd::cancelled) break;
    bool progressed = false;
    // The insert comes before the || so it runs for every hash; the other order would
    // short-circuit and stop recording new hashes. For example, rounds confirming {a, b} and then
    // {a} stop after the second.
    for (const auto& hash : last.sent) progressed = confirmed.insert(hash).second || progressed;
    if (!progressed) break;
    // Each new round reports its progress from zero.
    stream.state.reflector_progress = 0;
  }
  co_return results;
}

}  // namespace vorn::stream::reflector
