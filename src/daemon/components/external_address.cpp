/*
 * Finds the node's public IPv4 address in two stages. First, the wallet servers are resolved and
 * pinged over UDP one at a time in shuffled order, and the address reported in the first pong that
 * passes the public-address check is accepted. Only when no server gives one is the HTTP lookup
 * service asked, and its `data.ip` passes the same check. A failure at any step is logged and
 * skipped. Cancellation is always rethrown, so stopping the caller still ends the search.
 */
#include "daemon/components/external_address.h"

#include <algorithm>
#include <random>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "dht/peer.h"
#include "utils/exceptions.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/net.h"
#include "wallet/rpc/status_ping.h"

namespace vorn::daemon {
namespace {

auto logger() {
  static auto l = log::get("vorn.daemon.external_address");
  return l;
}

struct Candidate {
  std::string host;
  wallet::rpc::ProbeTarget target;
};

utils::Awaitable<std::optional<ExternalAddress>> ask_wallet_servers(const ExternalAddressOptions& options,
                                                                    utils::Clock& clock) {
  std::vector<Candidate> candidates;
  for (const auto& [host, port] : options.servers) {
    try {
      // A server that fails to resolve is dropped. The rest keep their hostname for logging and
      // for the result's `host`.
      std::string address = co_await utils::resolve_host(host, port, "udp");
      candidates.push_back({host, {std::move(address), port}});
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_WARNING(logger(), "failed to resolve {}: {}", host, e.what());
    }
  }
  // A new random order is drawn on each call, so which server is pinged first varies between
  // calls.
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device{}()));
  for (const auto& candidate : candidates) {
    // One target a probe: the pong is taken only from that address and port.
    std::vector<wallet::rpc::ProbeReply> replies;
    try {
      std::vector<wallet::rpc::ProbeTarget> one{candidate.target};
      // A failed probe leaves `replies` empty, so the loop moves on to the next server.
      replies = co_await wallet::rpc::probe_servers(std::move(one), options.ping_timeout, clock);
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_WARNING(logger(), "status ping to {} failed: {}", candidate.host, e.what());
    }
    if (replies.empty()) continue;
    // Only the first reply is read. An address that fails the check moves the search to the next
    // server.
    std::string seen = replies.front().pong.ip_address();
    if (utils::is_valid_public_ipv4(seen, options.allow_localhost)) co_return ExternalAddress{seen, candidate.host};
    VLOG_DEBUG(logger(), "{} saw us at {}, not a public address", candidate.host, seen);
  }
  co_return std::nullopt;
}

utils::Awaitable<std::optional<ExternalAddress>> ask_lookup_service(const ExternalAddressOptions& options,
                                                                    boost::asio::thread_pool& pool) {
  // An empty URL turns the web lookup off.
  if (options.lookup_url.empty()) co_return std::nullopt;
  utils::HttpRequest request;
  request.url = options.lookup_url;
  request.timeout = options.lookup_timeout;
  // Caps the response body at 64 KiB.
  request.max_body_bytes = 64 * 1024;
  try {
    auto response = co_await utils::http_request(pool, std::move(request));
    if (response.status != 200) {
      VLOG_WARNING(logger(), "IP lookup answered HTTP {}", response.status);
      co_return std::nullopt;
    }
    auto reply = nlohmann::json::parse(response.body);
    // `success` must be the JSON boolean true; a missing key yields null and fails the test. A
    // missing `data` or `ip`, a non-string `ip`, or an unparsable body throws and ends as the
    // logged failure below.
    if (!reply.is_object() || reply.value("success", nlohmann::json()) != true) co_return std::nullopt;
    const auto& data = reply.at("data");
    std::string address = data.at("ip").get<std::string>();
    if (!utils::is_valid_public_ipv4(address, options.allow_localhost)) {
      VLOG_WARNING(logger(), "IP lookup gave {}, not a public address", address);
      co_return std::nullopt;
    }
    co_return ExternalAddress{std::move(address), std::nullopt};
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_WARNING(logger(), "IP lookup failed: {}", e.what());
  }
  co_return std::nullopt;
}

}  // namespace

// The timeouts keep their defaults. An `ip_lookup_url` that is not a string leaves `lookup_url`
// empty and the web lookup off.
ExternalAddressOptions ExternalAddressOptions::from_config(const conf::Config& conf) {
  ExternalAddressOptions options;
  options.servers = conf.vornum_servers();
  const auto url = conf.get("ip_lookup_url");
  options.lookup_url = url.is_string() ? url.get<std::string>() : std::string();
  // Reads the DHT's process-wide loopback flag, so the result depends on whether the DHT component
  // has already set that flag.
  options.allow_localhost = dht::ALLOW_LOCALHOST.load(std::memory_order_relaxed);
  return options;
}

utils::Awaitable<std::optional<ExternalAddress>> discover_external_address(ExternalAddressOptions options,
                                                                          boost::asio::thread_pool& pool,
                                                                          utils::Clock& clock) {
  // The web lookup runs only when no wallet server gave a public address.
  if (auto found = co_await ask_wallet_servers(options, clock)) co_return found;
  co_return co_await ask_lookup_service(options, pool);
}

}  // namespace vorn::daemon
