/*
 * Wraps blocking miniupnpc calls so coroutines can await them. Each public UpnpClient method packs
 * its arguments and a shared gateway into a lambda. bounded runs that lambda on the thread pool
 * through run_and_deliver and races the result against a timer. A gateway is built once by
 * discover_blocking and only read afterwards, so calls on different workers share it through
 * shared_ptr. Library failures become UpnpError carrying the UPnP code and its text. A call that
 * outlives its bound raises error::TimeoutError, and if it has not started yet its worker skips
 * it.
 */
#include "daemon/components/upnp_client.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/run_blocking.h"

namespace asio = boost::asio;

namespace vorn::daemon {

// The library's URL strings are owned here and freed once in the destructor. Copying is deleted,
// so no two objects free the same pointers.
class UpnpGateway {
 public:
  UpnpGateway() = default;
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;
  ~UpnpGateway() { FreeUPNPUrls(&urls); }

  const char* control_url() const { return urls.controlURL; }
  // The service type and control URL are those of the first WAN connection service in the parsed
  // device description.
  const char* service_type() const { return data.first.servicetype; }

  UPNPUrls urls{};
  IGDdatas data{};
  std::string lan_address;
  std::string manufacturer;
};

namespace {

// How far past the wanted external port a mapping may land.
constexpr unsigned kMaxPortTries = 20;
// Gateways list at most this many mappings to us; the rest are not read.
constexpr int kMaxListedMappings = 1024;
// Caps the manufacturer text, so a device description with a huge manufacturer field cannot grow
// the status output.
constexpr std::size_t kMaxManufacturerChars = 256;
// This is how long SSDP discovery listens for device answers, in milliseconds.
constexpr int kSsdpWaitMs = 2000;

// Builds, for example, "AddPortMapping failed: UPnP error 718" followed by the library's
// description in parentheses when it has one.
std::string command_error(std::string_view what, int code) {
  const char* text = strupnperror(code);
  std::string message = std::string(what) + " failed: UPnP error " + std::to_string(code);
  if (text) message += std::string(" (") + text + ")";
  return message;
}

// Accepts only a whole decimal number from 1 to 65535. "80x", "", "0" and "70000" all give
// nullopt.
std::optional<std::uint16_t> parse_port(const char* text) {
  std::string_view view(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The first <manufacturer> of the root description; empty when there is none.
std::string read_manufacturer(const char* root_url) {
  // A null or empty URL skips the HTTP fetch entirely.
  if (!root_url || !*root_url) return {};
  int size = 0, status = 0;
  char* body = static_cast<char*>(miniwget(root_url, &size, 0, &status));
  if (!body) return {};
  // A negative size reported by the library is treated as an empty body. The library's buffer is
  // freed right after it is copied.
  std::string text(body, static_cast<std::size_t>(size > 0 ? size : 0));
  std::free(body);
  const std::string open = "<manufacturer>", close = "</manufacturer>";
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return {};
  // Only the text between the first pair of tags is kept, cut to 256 characters before trimming.
  std::string value = text.substr(start + open.size(), std::min(end - start - open.size(), kMaxManufacturerChars));
  const auto first = value.find_first_not_of(" \t\r\n");
  const auto last = value.find_last_not_of(" \t\r\n");
  // Surrounding whitespace is trimmed. A tag holding only whitespace yields an empty string.
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

std::shared_ptr<const UpnpGateway> discover_blocking(const std::string& root_url) {
  auto gateway = std::make_shared<UpnpGateway>();
  // The library writes our own LAN address into this buffer, as seen from the gateway's network.
  char lan[64] = {};
  if (!root_url.empty()) {
    if (UPNP_GetIGDFromUrl(root_url.c_str(), &gateway->urls, &gateway->data, lan, sizeof lan) != 1)
      throw UpnpError("no gateway description at " + root_url);
  } else {
    int error = 0;
    // This path is taken only when no root description URL was given: it discovers gateways by
    // SSDP multicast on the local network.
    UPNPDev* devices = upnpDiscover(kSsdpWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) throw UpnpError("no UPnP device answered (error " + std::to_string(error) + ")");
    const int found = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan, sizeof lan);
    // The device list is freed before the result is checked, so the throw below leaks nothing.
    freeUPNPDevlist(devices);
    // 2: a gateway that says it is not connected; some report that wrongly, so it is tried.
    if (found != 1 && found != 2) throw UpnpError("no internet gateway device found");
  }
  // A gateway without a control URL or service type could not answer any later command, so
  // discovery fails here instead.
  if (!gateway->control_url() || !*gateway->control_url() || !*gateway->service_type())
    throw UpnpError("the device offers no WAN connection service");
  gateway->lan_address = lan;
  if (gateway->lan_address.empty()) throw UpnpError("our address on the gateway's network is unknown");
  // A missing manufacturer leaves the text empty and does not fail discovery.
  gateway->manufacturer = read_manufacturer(gateway->urls.rootdescURL);
  return gateway;
}

std::string external_ip_blocking(const UpnpGateway& gateway) {
  char address[40] = {};
  const int r = UPNP_GetExternalIPAddress(gateway.control_url(), gateway.service_type(), address);
  if (r != UPNPCOMMAND_SUCCESS) throw UpnpError(command_error("GetExternalIPAddress", r));
  return address;
}

// Walks upward from the wanted port, making at most 20 tries and never passing 65535. Wanted 4444
// tries 4444 to 4463. Wanted 65530 gets only 6 tries.
std::uint16_t add_blocking(const UpnpGateway& gateway, std::uint16_t wanted, std::uint16_t internal,
                           const std::string& protocol, const std::string& description) {
  const std::string internal_text = std::to_string(internal);
  int last_error = 0;
  for (unsigned port = wanted, tries = 0; port <= 65535 && tries < kMaxPortTries; ++port, ++tries) {
    const std::string external = std::to_string(port);
    char client[16] = {}, internal_port[6] = {}, desc[80] = {}, enabled[4] = {}, lease[16] = {};
    // A failed lookup is taken to mean the port is free, and the add below is attempted.
    const int existing = UPNP_GetSpecificPortMappingEntry(gateway.control_url(), gateway.service_type(),
                                                          external.c_str(), protocol.c_str(), nullptr, client,
                                                          internal_port, desc, enabled, lease);
    // Taken by someone else: try the next port. Ours already: map it again, which renews it.
    if (existing == UPNPCOMMAND_SUCCESS && (gateway.lan_address != client || parse_port(internal_port) != internal))
      continue;
    const int r = UPNP_AddPortMapping(gateway.control_url(), gateway.service_type(), external.c_str(),
                                      internal_text.c_str(), gateway.lan_address.c_str(), description.c_str(),
                                      protocol.c_str(), nullptr, "0");
    // The port that succeeded is returned, which may differ from the wanted one.
    if (r == UPNPCOMMAND_SUCCESS) return static_cast<std::uint16_t>(port);
    // The last conflict code is kept so the final error can report why the last port failed.
    last_error = r;
    // 718: conflicts with another client's mapping; 729: with another mechanism.
    if (r != 718 && r != 729) throw UpnpError(command_error("AddPortMapping", r));
  }
  throw UpnpError("no free external " + protocol + " port from " + std::to_string(wanted) +
                  (last_error ? " (" + command_error("AddPortMapping", last_error) + ")" : ""));
}

// Reads entries by index from 0 and stops at the first failure or after 1024 entries. A gateway
// that fails only on a later index returns the entries read so far.
std::vector<UpnpMapping> list_blocking(const UpnpGateway& gateway) {
  std::vector<UpnpMapping> mappings;
  for (int index = 0; index < kMaxListedMappings; ++index) {
    const std::string index_text = std::to_string(index);
    char external[6] = {}, client[16] = {}, internal[6] = {}, protocol[4] = {}, desc[80] = {}, enabled[4] = {},
         remote[64] = {}, lease[16] = {};
    const int r = UPNP_GetGenericPortMappingEntry(gateway.control_url(), gateway.service_type(), index_text.c_str(),
                                                  external, client, internal, protocol, desc, enabled, remote, lease);
    if (r != UPNPCOMMAND_SUCCESS) {
      // 713: past the last entry. Any other failure before the first one means no list.
      if (index == 0 && r != 713) throw UpnpError(command_error("GetGenericPortMappingEntry", r));
      break;
    }
    auto external_port = parse_port(external);
    auto internal_port = parse_port(internal);
    // Entries whose ports do not parse are skipped. The loop still continues to the next index.
    if (!external_port || !internal_port) continue;
    mappings.push_back({protocol, *external_port, client, *internal_port, desc});
  }
  return mappings;
}

void delete_blocking(const UpnpGateway& gateway, std::uint16_t external_port, const std::string& protocol) {
  const std::string external = std::to_string(external_port);
  const int r = UPNP_DeletePortMapping(gateway.control_url(), gateway.service_type(), external.c_str(),
                                       protocol.c_str(), nullptr);
  if (r != UPNPCOMMAND_SUCCESS) throw UpnpError(command_error("DeletePortMapping", r));
}

// Carries either a result or the exception across the channel. optional lets R lack a default
// constructor.
template <typename R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};

template <typename R>
using OutcomeChannel = asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<Outcome<R>>)>;

// Runs fn on the pool and hands its outcome to the channel, whoever still listens.
template <typename R, typename F>
asio::awaitable<void> run_and_deliver(asio::thread_pool::executor_type pool, F fn,
                                      std::shared_ptr<OutcomeChannel<R>> channel) {
  // The outcome is held by shared_ptr, so it outlives this coroutine when it sits unreceived in
  // the channel.
  auto outcome = std::make_shared<Outcome<R>>();
  try {
    outcome->value.emplace(co_await utils::run_blocking(pool, std::move(fn)));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  // With one buffer slot and one sender, try_send does not wait. If the caller timed out, the
  // outcome stays buffered and is freed along with the channel.
  channel->try_send(boost::system::error_code(), outcome);
}

// fn on the pool, waited for at most `seconds`: a miniupnpc call cannot be interrupted, so
// a late one is left to finish on its worker (it holds only shared, immutable state).
template <typename F>
asio::awaitable<utils::detail::BlockingResult<F>> bounded(asio::thread_pool& pool, double seconds, std::string what,
                                                          F fn) {
  using namespace asio::experimental::awaitable_operators;
  using R = utils::detail::BlockingResult<F>;
  auto executor = co_await asio::this_coro::executor;
  // There is one slot per call, since exactly one outcome is ever sent.
  auto channel = std::make_shared<OutcomeChannel<R>>(executor, 1);
  // A call still queued when its caller gave up must not reach the gateway later.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The flag is checked when the worker picks the call up. A call that has already begun runs to
  // the end regardless.
  auto guarded = [fn = std::move(fn), abandoned]() mutable -> R {
    if (abandoned->load()) throw UpnpError("call abandoned");
    return fn();
  };
  // The call is spawned detached on the caller's executor. The channel and the flag are shared, so
  // the spawned coroutine does not depend on this frame.
  asio::co_spawn(executor, run_and_deliver<R>(pool.get_executor(), std::move(guarded), channel), asio::detached);
  // Fractional seconds are allowed: 10.0 gives a 10-second wait and 0.5 gives 500 ms.
  asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(seconds)));
  std::variant<std::shared_ptr<Outcome<R>>, std::monostate> first;
  try {
    // Whichever of the receive and the timer finishes first cancels the other. Index 0 holds the
    // outcome and index 1 means the timer fired.
    first = co_await (channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
    // Cancellation of the caller also marks the call abandoned before it propagates.
    abandoned->store(true);  // cancelled
    throw;
  }
  if (first.index() == 1) {
    abandoned->store(true);
    throw error::TimeoutError("UPnP " + what + " timed out");
  }
  auto outcome = std::get<0>(first);
  // An error thrown on the worker, such as UpnpError, reaches the caller unchanged.
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

}  // namespace

std::string miniupnpc_version() { return MINIUPNPC_VERSION; }

// The pool is held by reference, so it must outlive the client.
UpnpClient::UpnpClient(asio::thread_pool& pool, double call_timeout) : pool_(pool), call_timeout_(call_timeout) {}

const std::string& UpnpClient::manufacturer(const UpnpGateway& gateway) { return gateway.manufacturer; }
const std::string& UpnpClient::lan_address(const UpnpGateway& gateway) { return gateway.lan_address; }

utils::Awaitable<std::shared_ptr<const UpnpGateway>> UpnpClient::discover(std::string root_description_url) {
  auto call = [url = std::move(root_description_url)] { return discover_blocking(url); };
  co_return co_await bounded(pool_, call_timeout_, "discovery", std::move(call));
}

utils::Awaitable<std::string> UpnpClient::external_ip(std::shared_ptr<const UpnpGateway> gateway) {
  // The lambda holds its own shared_ptr, so the gateway stays alive on the worker even after a
  // timed-out caller has let go.
  auto call = [gateway = std::move(gateway)] { return external_ip_blocking(*gateway); };
  co_return co_await bounded(pool_, call_timeout_, "external address request", std::move(call));
}

utils::Awaitable<std::uint16_t> UpnpClient::add_port_mapping(std::shared_ptr<const UpnpGateway> gateway,
                                                             std::uint16_t wanted_external_port,
                                                             std::uint16_t internal_port, std::string protocol,
                                                             std::string description) {
  auto call = [gateway = std::move(gateway), wanted_external_port, internal_port, protocol = std::move(protocol),
               description = std::move(description)] {
    return add_blocking(*gateway, wanted_external_port, internal_port, protocol, description);
  };
  co_return co_await bounded(pool_, call_timeout_, "port mapping", std::move(call));
}

utils::Awaitable<std::vector<UpnpMapping>> UpnpClient::list_mappings(std::shared_ptr<const UpnpGateway> gateway) {
  auto call = [gateway = std::move(gateway)] { return list_blocking(*gateway); };
  co_return co_await bounded(pool_, call_timeout_, "mapping list", std::move(call));
}

utils::Awaitable<void> UpnpClient::delete_port_mapping(std::shared_ptr<const UpnpGateway> gateway,
                                                       std::uint16_t external_port, std::string protocol) {
  // Returns a dummy true because Outcome stores std::optional<R>, and std::optional<void> cannot
  // exist.
  auto call = [gateway = std::move(gateway), external_port, protocol = std::move(protocol)] {
    delete_blocking(*gateway, external_port, protocol);
    return true;
  };
  (void)co_await bounded(pool_, call_timeout_, "mapping removal", std::move(call));
}

}  // namespace vorn::daemon
