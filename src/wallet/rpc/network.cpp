/*
 * Keeps one connection to a wallet server alive and sends the wallet's calls over it. The loop
 * started by start() finds servers (explicit config, known hubs or defaults), probes them,
 * connects to the first that passes the version check, then makes the set-up calls. After that it
 * runs a keepalive until the session is lost or a new urgent reconnect is asked for, and then
 * starts over with a back-off. Calls go through rpc() on session_, which is ready only once set-up
 * ends; retriable_call() waits on on_connected_ for the next ready connection. Hubs named by
 * servers are added to the known hubs list and saved on a strand of a thread pool.
 */
#include "wallet/rpc/network.h"

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "conf/known_hubs.h"
#include "conf/yaml_file.h"
#include "utils/event.h"
#include "utils/exceptions.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/net.h"
#include "utils/task_group.h"
#include "wallet/rpc/client_session.h"

namespace asio = boost::asio;
using json = nlohmann::json;

namespace vorn::wallet::rpc {

namespace {

// Created on first use and reused by every later call.
auto logger() {
  static auto l = log::get("vorn.wallet.network");
  return l;
}

// Bounds the hub text accepted from a server before it is scanned.
constexpr std::size_t kMaxHubText = 260;
// Heights above the largest unsigned 32-bit value are rejected as malformed.
constexpr std::int64_t kMaxHeight = 0xffffffffLL;

// Reports an operation-aborted error; used where a call ends without a result because the network
// stopped or the session was dropped.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// "host:port" with a host name or IPv4 address and a port that can be connected to.
bool is_valid_hub_text(const std::string& text) {
  if (text.empty() || text.size() > kMaxHubText) return false;
  const auto colon = text.find(':');
  // Exactly one colon, not first: "a:b:c" and IPv6 literals are rejected, and so is ":50001".
  if (colon == std::string::npos || colon == 0 || text.find(':', colon + 1) != std::string::npos) return false;
  if (colon > conf::KnownHubsList::kMaxHostLength) return false;
  // The host may hold only ASCII letters, digits, '-' and '.'.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // At most five digits, so the sum below cannot overflow: the largest is 99999, which the range
  // check then rejects, as it does "h:0" and "h:65536".
  const std::size_t digits = text.size() - colon - 1;
  if (digits == 0 || digits > 5) return false;
  std::uint32_t port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

// The height of a header map, or none when it is not a map, has no integer "height", or that
// height is out of range: {"height": 1200} gives 1200, while {"height": "1200"} and {"height": -1}
// give none.
std::optional<std::int64_t> header_height(const json& header) {
  if (!header.is_object()) return std::nullopt;
  auto it = header.find("height");
  if (it == header.end() || !it->is_number_integer()) return std::nullopt;
  const auto height = it->get<std::int64_t>();
  if (height < 0 || height > kMaxHeight) return std::nullopt;
  return height;
}

// For example ("a", 50001) gives "a:50001".
std::string server_text(const conf::Server& server) { return server.first + ":" + std::to_string(server.second); }

json string_list(std::vector<std::string> items) {
  json list = json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

}  // namespace

// The executor-bound parts of Network, kept behind a pointer.
struct Network::State {
  explicit State(const asio::any_io_executor& e) : executor(e), loop(e), keepalive(e) {}

  asio::any_io_executor executor;
  utils::TaskGroup loop;
  utils::TaskGroup keepalive;
  // The keepalive of the current connection; the loop and on_session_lost cancel it to end that
  // connection.
  std::optional<utils::Task<void>> keepalive_task;
  utils::Event urgent;  // the urgent-reconnect signal
  // Wakes the loop while it keeps a connection: an urgent request or the keepalive's end.
  std::shared_ptr<utils::Event> wake = std::make_shared<utils::Event>();
  // Owned only when the options name no known hubs list.
  std::unique_ptr<conf::KnownHubsList> own_hubs;
  std::unique_ptr<asio::thread_pool> own_pool;
  // Saves of the known hubs file, one after the other, in the order they were asked.
  std::optional<asio::strand<asio::thread_pool::executor_type>> file_writer;
  // Seeded once; used only to pick the fallback server.
  std::mt19937 random{std::random_device{}()};
  // The header and hub listeners are added on the first start() only, so a start after stop() does
  // not add them twice.
  bool listening = false;
  std::vector<utils::Subscription> subscriptions;
};

// explicit_servers is filled only when vornum_servers is set to something other than its default;
// discovery then uses that list alone. An empty jurisdiction counts as none.
NetworkOptions NetworkOptions::from_config(conf::Config& config) {
  NetworkOptions options;
  options.default_servers = config.vornum_servers();
  if (config.is_set("vornum_servers") && !config.is_set_to_default("vornum_servers"))
    options.explicit_servers = options.default_servers;
  options.known_hubs = &config.known_hubs();
  auto jurisdiction = config.jurisdiction();
  if (jurisdiction && !jurisdiction->empty()) options.jurisdiction = std::move(jurisdiction);
  options.hub_timeout = config.hub_timeout();
  options.concurrent_hub_requests = config.concurrent_hub_requests();
  return options;
}

Network::Network(const asio::any_io_executor& executor, NetworkOptions options)
    : state_(std::make_unique<State>(executor)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : utils::system_clock()),
      known_hubs_(options_.known_hubs),
      on_connected_(executor),
      on_header_(executor),
      on_status_(executor),
      on_hub_(executor) {
  // Without a list in the options an empty list of its own is used, so known_hubs_ is never null
  // afterwards.
  if (!known_hubs_) {
    state_->own_hubs = std::make_unique<conf::KnownHubsList>();
    known_hubs_ = state_->own_hubs.get();
  }
}

// The listeners and session handlers capture this, so they are cancelled and the session detached
// and aborted here, without the awaited shutdown that stop() performs.
Network::~Network() {
  running_ = false;
  for (auto& subscription : state_->subscriptions) subscription.cancel();
  if (session_) {
    session_->detach();
    session_->abort();
  }
}

// Does nothing while running; the listeners survive a stop, so only the loop is spawned again.
void Network::start() {
  if (running_) return;
  running_ = true;
  if (!state_->listening) {
    state_->listening = true;
    // A header notification carries the header as its first argument; malformed ones leave
    // remote_height_ unchanged.
    auto on_header = [this](const json& args) {
      if (!args.is_array() || args.empty()) return;
      if (auto height = header_height(args[0])) remote_height_ = *height;
    };
    auto on_hub = [this](const json& args) { add_hubs(args); };
    state_->subscriptions.push_back(on_header_.stream().listen(std::move(on_header)));
    state_->subscriptions.push_back(on_hub_.stream().listen(std::move(on_hub)));
  }
  // Makes the loop's first wait return at once instead of after the minimum delay.
  state_->urgent.set();
  state_->loop.spawn(run_loop());
}

// running_ goes false first so the loops and retriable_call stop going round; the session is
// forgotten before it is aborted so is_connected() is already false and on_session_lost ignores
// it.
Awaitable<void> Network::stop() {
  running_ = false;
  state_->loop.cancel();
  state_->keepalive.cancel();
  if (session_) {
    auto session = session_;
    forget_session();
    session->abort();
  }
  on_connected_.close();  // retriable calls waiting for a connection end here
  co_await state_->loop.join();
  co_await state_->keepalive.join();
}

// False during set-up (ready_ not yet true) and once the session is closing.
bool Network::is_connected() const noexcept { return session_ && ready_ && !session_->is_closing(); }

// urgent ends the wait before a round; wake ends the wait while a connection is kept.
void Network::request_urgent_reconnect() {
  state_->urgent.set();
  state_->wake->set();
}

// Clears the cached features too, so none of a dropped server's answer is kept.
void Network::forget_session() {
  session_.reset();
  ready_ = false;
  server_features_ = json();
}

// The connection loop

Awaitable<void> Network::run_loop() {
  // Unexpected failures are logged unless they are cancellations or come after stop(); all are
  // rethrown to the task group.
  std::exception_ptr failure;
  try {
    co_await network_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !utils::is_cancellation(failure) && running_)
    VLOG_ERROR(logger(), "wallet server connection loop crashed: {}", utils::describe(failure));
  if (failure) std::rethrow_exception(failure);
}

Awaitable<void> Network::network_loop() {
  // The delay doubles after each failed round up to the maximum: with a minimum of 1 and a maximum
  // of 60, the waits are 1, 2, 4, 8, 16, 32, 60, 60 until a connection works or an urgent signal
  // resets it.
  double delay = options_.min_reconnect_delay;
  while (running_) {
    co_await wait_for(state_->urgent, clock_, delay);
    if (state_->urgent.is_set()) delay = options_.min_reconnect_delay;
    state_->urgent.clear();
    // An urgent signal while a ready connection exists needs no new round.
    if (is_connected()) continue;

    // Counts connection rounds, failed ones included.
    ++rounds_;
    std::shared_ptr<ClientSession> session;
    std::exception_ptr round_failure;
    try {
      session = co_await connect_to_fastest();
    } catch (...) {
      round_failure = std::current_exception();
    }
    if (round_failure) {
      if (utils::is_cancellation(round_failure)) std::rethrow_exception(round_failure);
      // Out of sockets, say: a round that fails this way is retried like any other.
      VLOG_WARNING(logger(), "could not look for spv servers: {}", utils::describe(round_failure));
    }
    if (!session) {
      VLOG_INFO(logger(), "failed to connect to any spv servers, retrying later");
      delay = std::min(delay * 2, options_.max_reconnect_delay);
      continue;
    }
    // Published before set-up, but ready_ stays false so retriable calls keep waiting until set-up
    // ends.
    session_ = session;
    ready_ = false;
    std::exception_ptr setup_failure;
    try {
      co_await set_up_connection(session);
    } catch (...) {
      setup_failure = std::current_exception();
    }
    if (setup_failure) {
      if (utils::is_cancellation(setup_failure)) {
        session->abort();
        std::rethrow_exception(setup_failure);
      }
      // A server that cannot answer its set-up calls is treated like one that cannot be
      // reached: drop it and try again after the back-off.
      VLOG_WARNING(logger(), "failed to set up the connection to {}: {}", session->server_text(),
                   utils::describe(setup_failure));
      session->abort();
      // The check keeps a session set by anything else from being cleared.
      if (session_ == session) forget_session();
      delay = std::min(delay * 2, options_.max_reconnect_delay);
      continue;
    }
    // Ready only now that the header subscription has answered.
    ready_ = true;
    // A server that worked ends the back-off: the next loss is retried at the base delay.
    delay = options_.min_reconnect_delay;
    // An urgent signal already set before this connection was ready does not end it; only a new
    // one does, while the old one makes the next outer wait return at once.
    const bool urgent_already = state_->urgent.is_set();
    // Only signals from here on wake the wait; each wake rechecks both conditions.
    state_->wake->clear();
    state_->keepalive_task = state_->keepalive.add(keepalive_loop(session));
    auto keepalive_result = state_->keepalive_task->result();
    // The callback holds its own reference to the event, so it stays valid however long the task
    // result lives.
    keepalive_result.on_settled([wake = state_->wake] { wake->set(); });
    // Wakes retriable calls waiting for the first connection event.
    on_connected_.add(session->server_text());
    VLOG_INFO(logger(), "maintaining connection to spv server {}", session->server_text());

    while (!state_->keepalive_task->done() && !(state_->urgent.is_set() && !urgent_already)) {
      co_await state_->wake->wait();
      state_->wake->clear();
    }
    if (state_->urgent.is_set()) VLOG_INFO(logger(), "urgent reconnect needed");
    // The keepalive is cancelled, the session aborted and then forgotten, whichever condition
    // ended the wait.
    state_->keepalive_task->cancel();
    session->abort();
    if (session_ == session) forget_session();
    VLOG_INFO(logger(), "connection lost to {}", session->server_text());
  }
}

// The three calls go to this session explicitly, in this order; a header answer without a valid
// height throws, and the loop drops the server as one that failed set-up.
Awaitable<void> Network::set_up_connection(std::shared_ptr<ClientSession> session) {
  json features = co_await rpc("server.features", json::array(), session);
  server_features_ = std::move(features);
  json hubs = co_await rpc("server.peers.subscribe", json::array(), session);
  add_hubs(hubs);
  json args = json::array();
  args.push_back(true);
  json header = co_await rpc("blockchain.headers.subscribe", std::move(args), session);
  auto height = header_height(header);
  if (!height) throw ProtocolError(JSONRPC::INVALID_REQUEST, "header subscription answer without a height");
  remote_height_ = *height;
}

// Pings only when the older of the last send and the last received packet is at least
// keepalive_idle old; otherwise sleeps until it will be. With an idle of 60, a time of 100, a last
// send at 90 and a last packet at 70, the older is 70, 30 have passed, and it sleeps 30. It ends
// only by an exception: cancellation, a ping timeout or a connection error.
Awaitable<void> Network::keepalive_loop(std::shared_ptr<ClientSession> session) {
  std::exception_ptr failure;
  try {
    while (true) {
      const double now = clock_.monotonic();
      const double older = std::min(session->last_send(), session->last_packet());
      if (now - older >= options_.keepalive_idle) {
        co_await session->send_request_within("server.ping", json::array(), options_.keepalive_timeout);
      } else {
        co_await clock_.sleep(older + options_.keepalive_idle - now);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (utils::is_cancellation(failure))
    VLOG_INFO(logger(), "closing connection to {}:{}", session->server().first, session->server().second);
  else
    VLOG_WARNING(logger(), "lost connection to spv: {}", utils::describe(failure));
  // Aborting here, whatever the cause, makes the connection end on every path out of the
  // keepalive.
  session->abort();
}

// A loss of a session no longer held is ignored.
void Network::on_session_lost(ClientSession& session) {
  // Ending the keepalive lets the loop forget the session and reconnect.
  if (session_.get() == &session && state_->keepalive_task) state_->keepalive_task->cancel();
}

// Routes server notifications to the matching event; an unknown method throws with its name cut to
// 100 characters, so a server cannot make the message large.
void Network::on_notification(const std::string& method, const json& args) {
  if (method == "blockchain.headers.subscribe") {
    on_header_.add(args);
  } else if (method == "blockchain.address.subscribe") {
    on_status_.add(args);
  } else if (method == "blockchain.peers.subscribe") {
    on_hub_.add(args);
  } else {
    throw RPCError(JSONRPC::METHOD_NOT_FOUND, "unknown notification " + method.substr(0, 100));
  }
}

// Discovery

Awaitable<std::vector<SpvServer>> Network::resolve_spv_dns() {
  // Explicit servers come first, then the known hubs, then the configured defaults.
  std::vector<conf::Server> hubs;
  if (!options_.explicit_servers.empty()) {
    hubs = options_.explicit_servers;
  } else if (known_hubs_->size() > 0) {
    for (const auto& [server, details] : known_hubs_->items()) hubs.push_back(server);
  } else {
    hubs = options_.default_servers;
  }
  std::vector<SpvServer> servers;
  std::set<std::pair<std::string, std::uint16_t>> seen;
  for (const auto& hub : hubs) {
    std::string address;
    std::exception_ptr failure;
    try {
      address = co_await utils::resolve_host(hub.first, hub.second, "udp");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (utils::is_cancellation(failure)) std::rethrow_exception(failure);
      VLOG_WARNING(logger(), "error looking up dns for spv server {}:{}", hub.first, hub.second);
      continue;
    }
    // Two names that resolve to the same address and port are probed once; the first is kept.
    if (!seen.emplace(address, hub.second).second) continue;
    // No pong and no latency until probed.
    servers.push_back(SpvServer{hub, std::move(address), std::nullopt, 0});
  }
  co_return servers;
}

Awaitable<std::vector<SpvServer>> Network::get_n_fastest_spvs() {
  std::vector<SpvServer> servers = co_await resolve_spv_dns();
  // Mirrors the source chosen in resolve_spv_dns, for the log line only.
  const std::size_t configured = !options_.explicit_servers.empty() ? options_.explicit_servers.size()
                                 : known_hubs_->size() > 0          ? known_hubs_->size()
                                                                    : options_.default_servers.size();
  VLOG_INFO(logger(), "{} possible spv servers to try ({} urls in config)", servers.size(), configured);
  if (servers.empty()) co_return servers;

  std::vector<ProbeTarget> targets;
  targets.reserve(servers.size());
  for (const auto& spv : servers) targets.push_back(ProbeTarget{spv.address, spv.server.second});
  std::vector<ProbeReply> replies = co_await probe_servers(std::move(targets), options_.probe_timeout, clock_);

  std::vector<SpvServer> retained;
  for (const auto& reply : replies) {
    // reply.target is the index of the probed server in servers.
    SpvServer spv = servers[reply.target];
    const auto country = reply.pong.country_name();
    VLOG_INFO(logger(), "{}:{} has latency of {:.1f}ms (available: {}, height: {})", spv.server.first,
              spv.server.second, reply.latency * 1000.0, reply.pong.available, reply.pong.height);
    // The country is stored even for a server not taking connections, but only when that hub
    // already has map details; null when the pong names none.
    if (json* details = known_hubs_->details(spv.server); details && details->is_object())
      (*details)["country"] = country ? json(*country) : json();
    if (!reply.pong.available) continue;
    spv.pong = reply.pong;
    spv.latency = reply.latency;
    retained.push_back(std::move(spv));
  }
  if (!retained.empty()) {
    VLOG_INFO(logger(), "{}/{} probed spv servers are accepting connections", retained.size(), servers.size());
    co_return retained;
  }
  // Servers that answered but all refused: no fallback is tried.
  if (!replies.empty()) co_return retained;  // they answered, and none takes connections

  std::string tried;
  for (const auto& spv : servers) tried += (tried.empty() ? "" : ", ") + server_text(spv.server);
  VLOG_WARNING(logger(), "{} spv status probes failed, retrying later. servers tried: {}", servers.size(), tried);
  // The fallback has no pong, so nothing tells its country: with a jurisdiction, none.
  if (options_.jurisdiction) co_return retained;
  // No probe answered at all: one resolved server is picked at random, recorded as a known hub
  // with empty details, and tried without a pong.
  std::uniform_int_distribution<std::size_t> pick(0, servers.size() - 1);
  SpvServer fallback = servers[pick(state_->random)];
  VLOG_INFO(logger(), "trying fallback to randomly selected spv: {}:{}", fallback.server.first,
            fallback.server.second);
  known_hubs_->set(server_text(fallback.server), json::object());
  retained.push_back(std::move(fallback));
  co_return retained;
}

// Tries the servers in the order given; the first that connects and passes the version check is
// returned, or null when none does.
Awaitable<std::shared_ptr<ClientSession>> Network::connect_to_fastest() {
  std::vector<SpvServer> servers = co_await get_n_fastest_spvs();
  ClientOptions client_options;
  client_options.timeout = options_.hub_timeout;
  // A setting of zero or below gives a concurrency of 1.
  client_options.concurrency = static_cast<std::size_t>(std::max<std::int64_t>(1, options_.concurrent_hub_requests));
  client_options.session.clock = &clock_;
  if (options_.max_message_size) client_options.session.max_message_size = options_.max_message_size;
  for (const auto& spv : servers) {
    // A server without a pong has no country and is skipped whenever a jurisdiction is set.
    if (options_.jurisdiction) {
      const auto country = spv.pong ? spv.pong->country_name() : std::nullopt;
      if (country != options_.jurisdiction) {
        VLOG_DEBUG(logger(), "skipping {}: country {} is outside jurisdiction {}", server_text(spv.server),
                   country.value_or("unknown"), *options_.jurisdiction);
        continue;
      }
    }
    ClientSession::NotificationHandler on_notification = [this](const std::string& method, const json& args) {
      this->on_notification(method, args);
    };
    ClientSession::LostHandler on_lost = [this](ClientSession& lost) { on_session_lost(lost); };
    std::shared_ptr<ClientSession> session;
    std::exception_ptr failure;
    try {
      session = co_await ClientSession::connect(spv.server, spv.address, options_.connect_timeout, client_options,
                                                std::move(on_notification), std::move(on_lost));
      VLOG_INFO(logger(), "Connected to spv server {}:{}", spv.server.first, spv.server.second);
      co_await session->ensure_server_version(options_.version_timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return session;
    // A session that connected but failed its version check is aborted before cancellation is
    // rethrown, so none stays open.
    if (session) session->abort();
    if (utils::is_cancellation(failure)) std::rethrow_exception(failure);
    VLOG_INFO(logger(), "Connecting to {}:{} failed", spv.server.first, spv.server.second);
    VLOG_DEBUG(logger(), "{}: {}", server_text(spv.server), utils::describe(failure));
  }
  co_return nullptr;
}

// Returns whether the list took any new entry; [""] counts as no hubs. Entries that are not valid
// hub text are skipped but still count toward the per-answer limit: with a limit of 3, a fourth
// element is never looked at. The file is saved once per call.
bool Network::add_hubs(const json& hubs) {
  if (!hubs.is_array() || hubs.empty()) return false;
  if (hubs.size() == 1 && hubs[0].is_string() && hubs[0].get_ref<const std::string&>().empty()) return false;
  bool added = false;
  std::size_t looked_at = 0;
  for (const auto& hub : hubs) {
    // A server names at most so many hubs, and the list only grows so far: otherwise one
    // server could fill the file and have us ping whatever it likes.
    if (looked_at++ == options_.max_hubs_per_answer || known_hubs_->size() >= options_.max_known_hubs) break;
    if (!hub.is_string() || !is_valid_hub_text(hub.get_ref<const std::string&>())) continue;
    // Only a change reported by the list marks the call as having added hubs.
    if (known_hubs_->set(hub.get_ref<const std::string&>(), json::object())) added = true;
  }
  if (added) save_known_hubs();
  return added;
}

// The pool from the options, or a one-thread pool of its own created on first need.
asio::thread_pool& Network::pool() {
  if (options_.pool) return *options_.pool;
  if (!state_->own_pool) state_->own_pool = std::make_unique<asio::thread_pool>(1);
  return *state_->own_pool;
}

// Without a path nothing is saved. The text is made here so the save holds the list as it is now;
// writes run on the strand one at a time in the order asked, and failures are only logged.
void Network::save_known_hubs() {
  if (known_hubs_->path().empty()) return;
  std::string text;
  try {
    text = conf::to_yaml(known_hubs_->serialized());
  } catch (const std::exception& e) {
    VLOG_WARNING(logger(), "could not add hubs: {}", e.what());
    return;
  }
  if (!state_->file_writer) state_->file_writer.emplace(asio::make_strand(pool().get_executor()));
  // Takes its own copy of the path and the text, so the pool thread never touches the list.
  auto write = [path = known_hubs_->path(), text = std::move(text)] {
    try {
      conf::write_file_atomically(path, text);
    } catch (const std::exception& e) {
      VLOG_WARNING(logger(), "could not add hubs: {}", e.what());
    }
  };
  asio::post(*state_->file_writer, std::move(write));
}

// Requests

Awaitable<json> Network::rpc(std::string method, json args, std::shared_ptr<ClientSession> session) {
  // Defaults to the current session; a missing or closing one asks for an urgent reconnect and
  // throws ConnectionError.
  if (!session) session = session_;
  if (!session || session->is_closing()) {
    request_urgent_reconnect();
    throw ConnectionError("Attempting to send rpc request when connection is not available.", {});
  }
  json result = co_await session->send_request(std::move(method), std::move(args));
  co_return result;
}

// Retries the operation after timeouts and connection errors, and waits for the next connection
// while none is ready (set-up included). Other errors reach the caller; once stopped it reports
// cancellation.
Awaitable<json> Network::retriable_call(std::function<Awaitable<json>()> operation) {
  while (running_) {
    if (!is_connected()) {
      VLOG_INFO(logger(), "Wallet server unavailable, waiting for it to come back and retry.");
      request_urgent_reconnect();
      auto connected = on_connected_.stream().first();
      co_await connected.wait();
      continue;
    }
    try {
      json result = co_await operation();
      co_return result;
    } catch (const TimeoutError&) {
      VLOG_INFO(logger(), "Wallet server call timed out, retrying.");
    } catch (const ConnectionError&) {
      VLOG_INFO(logger(), "connection error");
    }
  }
  throw_cancelled();
}

// Also refreshes the cached features.
Awaitable<json> Network::get_server_features() {
  json features = co_await rpc("server.features");
  server_features_ = features;
  co_return features;
}

// remote_height_ is updated only when the answer carries a valid height.
Awaitable<json> Network::subscribe_headers() {
  json args = json::array();
  args.push_back(true);
  json header = co_await rpc("blockchain.headers.subscribe", std::move(args));
  if (auto height = header_height(header)) remote_height_ = *height;
  co_return header;
}

// The session is fixed at the call. A timeout aborts that session, which leads to a reconnect, and
// is reported as a cancellation; other errors reach the caller.
Awaitable<json> Network::subscribe_address(std::vector<std::string> addresses) {
  auto session = session_;
  json args = string_list(std::move(addresses));
  try {
    json statuses = co_await rpc("blockchain.address.subscribe", std::move(args), session);
    co_return statuses;
  } catch (const TimeoutError&) {
    if (session) {
      VLOG_WARNING(logger(), "timed out subscribing to addresses from {}:{}", session->server().first,
                   session->server().second);
      session->abort();
    }
  }
  throw_cancelled();
}

Awaitable<json> Network::unsubscribe_address(std::string address) {
  json args = json::array();
  args.push_back(std::move(address));
  json result = co_await rpc("blockchain.address.unsubscribe", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_history(std::string address) {
  json args = json::array();
  args.push_back(std::move(address));
  json result = co_await rpc("blockchain.address.get_history", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_transaction_batch(std::vector<std::string> txids) {
  json args = string_list(std::move(txids));
  json result = co_await rpc("blockchain.transaction.get_batch", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_transaction_and_merkle(std::string txid) {
  json args = json::array();
  args.push_back(std::move(txid));
  json result = co_await rpc("blockchain.transaction.info", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_merkle(std::string txid, std::int64_t height) {
  json args = json::array();
  args.push_back(std::move(txid));
  args.push_back(height);
  json result = co_await rpc("blockchain.transaction.get_merkle", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_headers(std::int64_t height, std::int64_t count, bool b64) {
  json args = json::array();
  args.push_back(height);
  args.push_back(count);
  args.push_back(0);
  args.push_back(b64);
  json result = co_await rpc("blockchain.block.headers", std::move(args));
  co_return result;
}

Awaitable<json> Network::broadcast(std::string raw_transaction_hex) {
  json args = json::array();
  args.push_back(std::move(raw_transaction_hex));
  json result = co_await rpc("blockchain.transaction.broadcast", std::move(args));
  co_return result;
}

Awaitable<json> Network::get_claim_by_id(std::string claim_id) {
  json args = json::array();
  args.push_back(std::move(claim_id));
  json result = co_await rpc("blockchain.claimtrie.getclaimbyid", std::move(args));
  co_return result;
}

Awaitable<json> Network::resolve(std::vector<std::string> urls) {
  json args = string_list(std::move(urls));
  json result = co_await rpc("blockchain.claimtrie.resolve", std::move(args));
  co_return result;
}

Awaitable<json> Network::claim_search(json params) {
  // Claim search parameters are sent as named arguments, so they must be a map.
  if (!params.is_object()) throw error::ValueError("claim search parameters must be a map");
  json result = co_await rpc("blockchain.claimtrie.search", std::move(params));
  co_return result;
}

// Goes over HTTP to the given URL, not over the session: a POST of {"method": "support_sum",
// "params": ...} with the hub timeout and a body of at most 1 MiB. Text that does not parse gives
// a value that is not a map, so a bad body, a status other than 200 or a missing "result" all
// throw.
Awaitable<json> Network::sum_supports(std::string server_url, json params) {
  utils::HttpRequest request;
  request.method = "POST";
  request.url = std::move(server_url);
  request.timeout = options_.hub_timeout;
  request.max_body_bytes = 1024 * 1024;
  json body = json::object();
  body["method"] = "support_sum";
  body["params"] = std::move(params);
  request.json(body);
  utils::HttpResponse response = co_await utils::http_request(pool(), std::move(request));
  json answer = json::parse(response.body, nullptr, false);
  if (response.status != 200 || !answer.is_object() || !answer.contains("result"))
    throw error::RuntimeError("support_sum failed with HTTP status " + std::to_string(response.status));
  co_return answer["result"];
}

}  // namespace vorn::wallet::rpc
