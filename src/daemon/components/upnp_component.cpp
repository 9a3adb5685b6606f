/*
 * Keeps the node reachable through a UPnP gateway. start runs one maintain pass, falls back to
 * other address discovery when no external address was found, then spawns a loop that repeats
 * maintain every kMaintenanceInterval. maintain finds the gateway once, refreshes the external
 * address and notifies the listener, maps the TCP peer port and UDP DHT port when none are held,
 * and afterwards remaps only the ones the gateway no longer lists. redirects_, gateway_ and
 * external_ip_ are shared by these passes, stop and get_status. stop cancels the loop before
 * deleting mappings, so no pass can recreate them. With use_upnp off, only the address is looked
 * up.
 */
#include "daemon/components/upnp_component.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "conf/config.h"
#include "daemon/components/external_address.h"
#include "dht/peer.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/net.h"
#include "utils/task_group.h"

namespace asio = boost::asio;

namespace vorn::daemon {
namespace {

// The logger is fetched once, on first use, and then reused.
auto logger() {
  static auto l = log::get("vorn.daemon.upnp");
  return l;
}

constexpr const char* kPeerDescription = "VORN peer port";
constexpr const char* kDhtDescription = "VORN DHT port";

// Out-of-range settings are clamped rather than wrapped. For example, -1 becomes 0 and 70000
// becomes 65535.
std::uint16_t port_setting(std::int64_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, 65535));
}

// Empty when unset (null).
std::string text_setting(const conf::Config& conf, std::string_view name) {
  const auto value = conf.get(name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool allow_localhost() { return dht::ALLOW_LOCALHOST.load(std::memory_order_relaxed); }

}  // namespace

// Ports, the UPnP switch and the root URL are read once at construction. Later setting changes do
// not reach this component.
UPnPComponent::UPnPComponent(ComponentManager& manager, utils::Clock* clock, double call_timeout)
    : Component(kName, {}, manager),
      internal_tcp_port_(port_setting(conf().tcp_port())),
      internal_udp_port_(port_setting(conf().udp_port())),
      use_upnp_(conf().use_upnp()),
      root_description_url_(text_setting(conf(), "upnp_root_description_url")),
      clock_(clock ? *clock : utils::system_clock()),
      // Two workers: stop removes both redirects at once.
      pool_(std::make_unique<asio::thread_pool>(2)),
      client_(*pool_, call_timeout) {}

// The loop's tasks are dropped first. Joining then waits for any abandoned gateway call still
// running on the pool.
UPnPComponent::~UPnPComponent() {
  tasks_.reset();
  // Gateway calls still running finish on their workers before the pool goes.
  pool_->join();
}

bool UPnPComponent::skipped(const std::string& name) const {
  const auto& skip = component_manager().skip_components();
  return std::find(skip.begin(), skip.end(), name) != skip.end();
}

// Produces text such as {'TCP': 4444, 'UDP': 4444}, in map order, for log lines.
std::string UPnPComponent::redirects_text() const {
  std::string text = "{";
  for (const auto& [protocol, port] : redirects_) {
    if (text.size() > 1) text += ", ";
    text += "'" + protocol + "': " + std::to_string(port);
  }
  return text + "}";
}

// Returns the found address together with the optional name of the source that supplied it. start
// logs that name, using "null" when it is absent.
asio::awaitable<std::optional<std::pair<std::string, std::optional<std::string>>>> UPnPComponent::discover_address() {
  // Real network waits: always on the real clock, whatever drives the maintenance loop.
  auto found = co_await discover_external_address(ExternalAddressOptions::from_config(conf()), *pool_,
                                                  utils::system_clock());
  if (!found) co_return std::nullopt;
  co_return std::make_pair(found->address, found->host);
}

// Asks for an external port equal to the internal one, letting add_port_mapping move upward on
// conflict. Any failure other than cancellation is logged and gives nullopt.
asio::awaitable<std::optional<std::uint16_t>> UPnPComponent::map_port(std::uint16_t internal,
                                                                      const std::string& protocol,
                                                                      const std::string& description) {
  try {
    co_return co_await client_.add_port_mapping(gateway_, internal, internal, protocol, description);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_WARNING(logger(), "failed to map {} port {}: {}", protocol, internal, e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<void> UPnPComponent::start() {
  VLOG_INFO(logger(), "detecting external ip");
  // With UPnP off, there is no gateway, no mapping and no maintenance loop. The listener is not
  // called on this path.
  if (!use_upnp_) {
    if (auto found = co_await discover_address()) external_ip_ = found->first;
    co_return;
  }
  // The first pass runs inline, so start returns only after discovery and the initial mappings
  // have been tried.
  co_await maintain();
  if (gateway_) {
    // Having no redirects counts as a failure unless both users of the mappings are skipped.
    if (redirects_.empty() && !(skipped("dht") && skipped("peer_protocol_server")))
      VLOG_ERROR(logger(), "failed to setup upnp");
  } else {
    VLOG_ERROR(logger(), "failed to setup upnp");
  }
  // The fallback runs only when the gateway pass produced no usable address.
  if (!external_ip_) {
    if (auto found = co_await discover_address()) {
      external_ip_ = found->first;
      VLOG_INFO(logger(), "detected external ip using {} fallback", found->second.value_or("null"));
      if (external_ip_listener_) external_ip_listener_(*external_ip_);
    }
  }
  // The usage event of the UPnP set-up waits for an analytics manager that reports it.
  tasks_ = std::make_unique<utils::TaskGroup>(co_await asio::this_coro::executor);
  tasks_->spawn(maintenance_loop());
}

// The loop sleeps before each pass, because start has already run the first one.
asio::awaitable<void> UPnPComponent::maintenance_loop() {
  for (;;) {
    co_await clock_.sleep(kMaintenanceInterval);
    try {
      co_await maintain();
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_ERROR(logger(), "upnp maintenance failed: {}", e.what());
    }
  }
}

// Each step depends on the one before it: no gateway means no gateway address and no mappings. A
// failed discovery is retried on the next pass.
asio::awaitable<void> UPnPComponent::maintain() {
  if (!gateway_) {
    try {
      gateway_ = co_await client_.discover(root_description_url_);
      VLOG_INFO(logger(), "found upnp gateway: {}", UpnpClient::manufacturer(*gateway_));
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_ERROR(logger(), "upnp discovery failed: {}", e.what());
    }
  }

  std::optional<std::string> address;
  if (gateway_) {
    try {
      std::string reported = co_await client_.external_ip(gateway_);
      // Only the first address received is logged here. Changes are logged further down.
      if (reported != "0.0.0.0" && !external_ip_) VLOG_INFO(logger(), "got external ip from UPnP: {}", reported);
      address = std::move(reported);
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_DEBUG(logger(), "no external ip from the gateway: {}", e.what());
    }
  }
  if (address && !utils::is_valid_public_ipv4(*address, allow_localhost())) {
    VLOG_WARNING(logger(), "UPnP gateway reported {} as our external ip, which is not public; asking elsewhere",
                 *address);
    address.reset();
    if (auto found = co_await discover_address()) address = found->first;
  }
  // The listener is called on every pass that yields an address, even one that has not changed.
  if (address) {
    if (external_ip_ && *external_ip_ != *address)
      VLOG_INFO(logger(), "external ip changed from {} to {}", *external_ip_, *address);
    external_ip_ = *address;
    if (external_ip_listener_) external_ip_listener_(*external_ip_);
  }

  if (!gateway_) co_return;
  // Nothing is held yet: both ports are mapped without consulting the gateway's list.
  if (redirects_.empty()) {
    VLOG_INFO(logger(), "add UPnP port mappings");
    std::map<std::string, std::uint16_t> added;
    if (!skipped("peer_protocol_server")) {
      if (auto port = co_await map_port(internal_tcp_port_, "TCP", kPeerDescription)) added["TCP"] = *port;
    }
    if (!skipped("dht")) {
      if (auto port = co_await map_port(internal_udp_port_, "UDP", kDhtDescription)) added["UDP"] = *port;
    }
    // If both mappings fail, redirects_ stays empty and the next pass tries a fresh mapping again.
    if (!added.empty()) {
      redirects_ = std::move(added);
      VLOG_INFO(logger(), "set up redirects: {}", redirects_text());
    }
    co_return;
  }

  std::vector<UpnpMapping> mappings;
  try {
    mappings = co_await client_.list_mappings(gateway_);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    // Without the gateway's list nothing can be told lost; keep what we hold.
    VLOG_WARNING(logger(), "could not list upnp redirects: {}", e.what());
    co_return;
  }
  // A held mapping counts as alive only when the gateway lists the same protocol and external port
  // pointing at our LAN address.
  const auto still_mapped = [&](const std::string& protocol) {
    auto held = redirects_.find(protocol);
    if (held == redirects_.end()) return false;
    return std::any_of(mappings.begin(), mappings.end(), [&](const UpnpMapping& m) {
      return m.protocol == protocol && m.external_port == held->second &&
             m.lan_address == UpnpClient::lan_address(*gateway_);
    });
  };
  // UDP comes first, so the DHT port is refreshed before the peer port.
  const struct {
    const char* protocol;
    const char* component;
    std::uint16_t internal;
    const char* description;
    const char* refreshed;
  } kinds[] = {{"UDP", "dht", internal_udp_port_, kDhtDescription, "refreshed upnp redirect for dht port: {}"},
               {"TCP", "peer_protocol_server", internal_tcp_port_, kPeerDescription,
                "refreshed upnp redirect for peer port: {}"}};
  for (const auto& kind : kinds) {
    // A protocol that was never mapped is tried here too, unless its component is skipped.
    if (still_mapped(kind.protocol) || skipped(kind.component)) continue;
    if (auto port = co_await map_port(kind.internal, kind.protocol, kind.description)) {
      redirects_[kind.protocol] = *port;
      VLOG_INFO(logger(), fmt::runtime(kind.refreshed), *port);
    } else {
      // A failed remap forgets the port, so stop does not delete a mapping that may belong to
      // someone else.
      redirects_.erase(kind.protocol);
    }
  }
  // This logs only when both mappings are held, whether refreshed now or still listed.
  if (redirects_.contains("TCP") && redirects_.contains("UDP"))
    VLOG_DEBUG(logger(), "upnp redirects are still active");
}

// Runs even if start never ran or UPnP is off. In that case there are no tasks or redirects and
// nothing is done.
asio::awaitable<void> UPnPComponent::stop() {
  // The loop goes first, so that no pass maps again what is being removed.
  if (tasks_) {
    tasks_->cancel();
    co_await tasks_->join();
    tasks_.reset();
  }
  if (!redirects_.empty() && gateway_) {
    VLOG_INFO(logger(), "Removing upnp redirects: {}", redirects_text());
    auto remove = [this](std::uint16_t port, std::string protocol) -> asio::awaitable<void> {
      try {
        co_await client_.delete_port_mapping(gateway_, port, protocol);
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
        VLOG_WARNING(logger(), "failed to remove the {} redirect of port {}: {}", protocol, port, e.what());
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto tcp = redirects_.find("TCP");
    auto udp = redirects_.find("UDP");
    // When both mappings are held they are deleted concurrently, one on each of the pool's two
    // workers.
    if (tcp != redirects_.end() && udp != redirects_.end())
      co_await (remove(tcp->second, "TCP") && remove(udp->second, "UDP"));
    else if (tcp != redirects_.end())
      co_await remove(tcp->second, "TCP");
    else if (udp != redirects_.end())
      co_await remove(udp->second, "UDP");
    // The held mappings are forgotten even when a delete failed, so a later stop does not retry.
    redirects_.clear();
  }
}

// redirects is a JSON object keyed by protocol. external_ip is null until an address is known.
asio::awaitable<json> UPnPComponent::get_status() {
  json redirects = json::object();
  for (const auto& [protocol, port] : redirects_) redirects[protocol] = port;
  co_return json{
      {"miniupnpc_version", miniupnpc_version()},
      {"redirects", std::move(redirects)},
      {"gateway", gateway_ ? json(UpnpClient::manufacturer(*gateway_)) : json("No gateway found")},
      {"dht_redirect_set", redirects_.contains("UDP")},
      {"peer_redirect_set", redirects_.contains("TCP")},
      {"external_ip", external_ip_ ? json(*external_ip_) : json()},
  };
}

}  // namespace vorn::daemon
