/*
 * Runs the service: it binds the API, media and optional metrics HTTP listeners, starts the
 * components in a task of their own and waits for it, and takes all of this down again in stop.
 * Daemon holds the settings, analytics, media analyzer, command table and component manager. It
 * fills any part not given with an analytics manager that sends nothing, a null media analyzer,
 * the service's own commands, or a manager built from the settings. Its Impl holds the listeners,
 * their bound ports, the start-up task's state and the file worker made on first use. stop reads
 * the start-up flags to know whether a start is still running and must be cancelled and waited
 * for.
 */
#include "daemon/daemon.h"

#include <filesystem>

#include <malloc.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "daemon/analytics.h"
#include "daemon/api_command.h"
#include "daemon/api_handler.h"
#include "daemon/component.h"
#include "daemon/http_server.h"
#include "daemon/identifiers.h"
#include "daemon/media_analyzer.h"
#include "daemon/platform_info.h"
#include "utils/async_lock.h"
#include "utils/base58.h"
#include "utils/event.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/metrics.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace vorn::daemon {

namespace {
auto logger() {
  static auto l = log::get("vorn.daemon");
  return l;
}

// Sets only the status, version, content type and body; the server sets the payload length before
// writing.
HttpResponse text_response(http::status status, unsigned version, std::string body, std::string_view type) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}
}  // namespace

struct Daemon::Impl {
  explicit Impl(Daemon& d) : daemon(d), api(d), platform(build_platform_info()) {}

  Daemon& daemon;
  ApiHandler api;
  nlohmann::json platform;
  std::function<void()> exit_handler;
  std::unique_ptr<HttpServer> api_server, streaming_server, metrics_server;
  std::uint16_t api_port = 0, streaming_port = 0, metrics_port = 0;
  // startup_begun is set just before the component task is spawned, and startup_done by that
  // task's completion handler. stop uses them to tell apart a start that never began, one still
  // running and one that has ended.
  bool startup_begun = false, startup_done = false;
  // Bound to the component task's cancellation slot; emitting it cancels a start that is still
  // running.
  asio::cancellation_signal startup_cancel;
  utils::Event startup_finished;
  // The component task's exception, null on success; start turns it into a StartupError.
  std::exception_ptr startup_failure;
  std::unique_ptr<asio::thread_pool> file_worker;  // joined when the service goes
  utils::AsyncLock settings_lock;

  // Every request that passes the host check gets a 404 here.
  asio::awaitable<HttpResponse> handle_streaming(HttpRequest& request) {
    if (auto refusal = refuse_foreign_host(request, daemon.conf().streaming_host(), daemon.conf().allowed_hosts()))
      co_return std::move(*refusal);
    // The streaming routes arrive with managed streams.
    co_return text_response(http::status::not_found, request.version(), "Not found.\n", "text/plain; charset=utf-8");
  }

  // Only GET /metrics is served; anything else gets an empty 404.
  asio::awaitable<HttpResponse> handle_metrics(HttpRequest& request) {
    if (request.target() != "/metrics" || request.method() != http::verb::get)
      co_return text_response(http::status::not_found, request.version(), "", "text/plain; charset=utf-8");
    try {
      co_return text_response(http::status::ok, request.version(), utils::metrics_text(),
                              "text/plain; version=0.0.4");
    } catch (const std::exception& e) {
      VLOG_ERROR(logger(), "could not generate prometheus data: {}", e.what());
      co_return text_response(http::status::internal_server_error, request.version(), "", "text/plain");
    }
  }

  // Binds one listener; a port that cannot be bound ends the start with a failure.
  std::uint16_t bind(std::unique_ptr<HttpServer>& server, const char* what, const std::string& host,
                     std::int64_t port, HttpHandler handler, const char* failed_text) {
    // The range is checked before any server is made, and the cast below depends on it. Port 0
    // passes the check and binds a free port, which the returned endpoint reports.
    if (port < 0 || port > 65535)
      throw StartupError(fmt::format("{} server port {} is not a valid TCP port", what, port));
    server = std::make_unique<HttpServer>(daemon.io().get_executor(), what, std::move(handler));
    // On a bind failure the error is logged and sent to analytics. The server is dropped, so stop
    // finds nothing to shut down, and the start ends with the formatted message.
    try {
      auto endpoint = server->bind(host, static_cast<std::uint16_t>(port));
      server->start();
      return endpoint.port();
    } catch (const boost::system::system_error& e) {
      // failed_text holds two placeholders, host and then port.
      std::string message = fmt::format(fmt::runtime(failed_text), host, port) + ": " + e.code().message();
      VLOG_ERROR(logger(), "{}", message);
      daemon.analytics_manager().send_server_startup_error(e.code().message());
      server.reset();
      throw StartupError(message);
    }
  }
};

Daemon::Daemon(conf::Config& conf, asio::io_context& io) : Daemon(conf, io, DaemonParts{}) {}

Daemon::Daemon(conf::Config& conf, asio::io_context& io, DaemonParts parts)
    : conf_(conf),
      io_(io),
      analytics_(std::move(parts.analytics)),
      media_analyzer_(std::move(parts.media_analyzer)),
      commands_(parts.commands ? parts.commands : &api_commands()) {
  if (!analytics_) analytics_ = std::make_unique<NullAnalyticsManager>();
  if (!media_analyzer_) media_analyzer_ = std::make_unique<NullMediaAnalyzer>();
  // A manager built here receives the analytics pointer, so analytics_ has to be filled first, as
  // it is above.
  component_manager_ = parts.component_manager
                           ? std::move(parts.component_manager)
                           : std::make_unique<ComponentManager>(conf_, analytics_.get(), conf_.components_to_skip(),
                                                                std::move(parts.component_classes));
  // The session id is the base58 text of a newly generated id, one for each Daemon.
  auto id = generate_id();
  session_id_ = utils::base58_encode(id);
  // Impl is made last, once every part it can reach through the Daemon has been set.
  impl_ = std::make_unique<Impl>(*this);
}

Daemon::~Daemon() = default;

const CommandTable& Daemon::commands() const { return *commands_; }

asio::thread_pool& Daemon::file_worker() {
  // Made with one thread on first call and owned by Impl, so the pool goes away with the Daemon.
  if (!impl_->file_worker) impl_->file_worker = std::make_unique<asio::thread_pool>(1);
  return *impl_->file_worker;
}

utils::AsyncLock& Daemon::settings_lock() { return impl_->settings_lock; }
const nlohmann::json& Daemon::platform_info() const { return impl_->platform; }

const std::string& Daemon::installation_id() {
  // Loaded from data_dir or created there once, then kept for later calls.
  if (!installation_id_) installation_id_ = load_or_create_installation_id(conf_.data_dir());
  return *installation_id_;
}

std::uint16_t Daemon::api_port() const { return impl_->api_port; }
std::uint16_t Daemon::streaming_port() const { return impl_->streaming_port; }
std::uint16_t Daemon::metrics_port() const { return impl_->metrics_port; }

void Daemon::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }

void Daemon::request_exit() {
  // Posted, so the handler runs later on the loop and never inside the caller, such as a command
  // still answering. When no handler is set, the request does nothing.
  asio::post(io_, [this] {
    if (impl_->exit_handler) impl_->exit_handler();
  });
}

asio::awaitable<std::string> Daemon::handle_rpc_body(std::string body) {
  co_return co_await impl_->api.handle_body(std::move(body));
}

asio::awaitable<void> Daemon::start() {
  auto& impl = *impl_;
  VLOG_INFO(logger(), "Starting VORNNet Daemon");
  VLOG_DEBUG(logger(), "Settings: {}", conf_.settings_dict().dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  VLOG_INFO(logger(), "Platform: {}", impl.platform.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  analytics_->send_server_startup();

  // The ports stored are the bound ones, so a configured 0 becomes the port the system chose.
  impl.api_port = impl.bind(
      impl.api_server, "api", conf_.api_host(), conf_.api_port(),
      [&impl](HttpRequest& r) { return impl.api.handle_http(r); }, "RPC server failed to bind TCP {}:{}");
  VLOG_INFO(logger(), "RPC server listening on TCP {}:{}", conf_.api_host(), impl.api_port);
  impl.streaming_port = impl.bind(
      impl.streaming_server, "media", conf_.streaming_host(), conf_.streaming_port(),
      [&impl](HttpRequest& r) { return impl.handle_streaming(r); }, "media server failed to bind TCP {}:{}");
  VLOG_INFO(logger(), "media server listening on TCP {}:{}", conf_.streaming_host(), impl.streaming_port);
  // A prometheus port of 0 turns the metrics listener off, while for the other two listeners 0
  // asks for a free port. The metrics listener always binds all IPv4 addresses.
  if (auto port = conf_.prometheus_port(); port != 0) {
    impl.metrics_port = impl.bind(
        impl.metrics_server, "metrics", "0.0.0.0", port,
        [&impl](HttpRequest& r) { return impl.handle_metrics(r); }, "metrics server failed to bind TCP {}:{}");
    VLOG_INFO(logger(), "metrics server listening on TCP {}:{}", "0.0.0.0", impl.metrics_port);
  }

  namespace fs = std::filesystem;
  // Empty paths are skipped; create_directories also makes missing parents and does nothing for
  // folders that already exist.
  for (const auto& dir : {fs::path(conf_.data_dir()), fs::path(conf_.data_dir()) / "blobfiles",
                          fs::path(conf_.wallet_dir()), fs::path(conf_.download_dir())})
    if (!dir.empty()) fs::create_directories(dir);
  // Made now, while data_dir is the folder just created: `status` must not depend on where
  // data_dir points later.
  installation_id();
  if (!analytics_->is_started()) analytics_->start();

  // Components start in their own task so the API answers meanwhile; a stop that arrives
  // first cancels it.
  impl.startup_begun = true;
  // The completion handler runs on success, failure and cancellation alike: it records the outcome
  // and wakes the wait below.
  asio::co_spawn(io_, component_manager_->start(),
                 asio::bind_cancellation_slot(impl.startup_cancel.slot(), [&impl](std::exception_ptr e) {
                   impl.startup_done = true;
                   impl.startup_failure = e;
                   impl.startup_finished.set();
                 }));
  try {
    // When this wait is cancelled by the caller's stop, the component task is cancelled too and
    // the cancellation is rethrown, so start ends with it.
    co_await impl.startup_finished.wait();
  } catch (const boost::system::system_error& e) {
    if (!utils::is_cancellation(e)) throw;
    VLOG_INFO(logger(), "shutting down before finished starting");
    analytics_->send_server_startup_error("shutting down before finished starting");
    impl.startup_cancel.emit(asio::cancellation_type::all);
    throw;
  }
  // A failed component start is reported to analytics and logged, then thrown as a StartupError so
  // the process ends with a failure status.
  if (impl.startup_failure) {
    std::string what = utils::describe(impl.startup_failure);
    analytics_->send_server_startup_error(what);
    VLOG_ERROR(logger(), "Failed to start vornnet: {}", what);
    throw StartupError("Failed to start vornnet: " + what);
  }
  analytics_->send_server_startup_success();
  // Start-up's temporaries (folder listings, whole-table reads, on the workers' arenas too)
  // are freed by now; hand their pages back so a long-running node keeps only what it uses.
  ::malloc_trim(0);
}

asio::awaitable<void> Daemon::stop() {
  auto& impl = *impl_;
  // Components are stopped only if a start began. A start still running is cancelled and waited
  // for first, so the component manager is never stopped while its start runs.
  if (impl.startup_begun) {
    if (!impl.startup_done) {
      impl.startup_cancel.emit(asio::cancellation_type::all);
      co_await impl.startup_finished.wait();
      // The wallet may hold open files even though its start never finished.
      if (auto* wallet = component_manager_->find_component("wallet"); wallet && wallet->has_component())
        co_await wallet->stop_wrapped();
    }
    co_await component_manager_->stop();
  }
  VLOG_INFO(logger(), "stopped api components");
  // Listeners that never bound are null and are skipped; each shutdown waits for its connections
  // to end.
  for (auto* server : {&impl.api_server, &impl.streaming_server, &impl.metrics_server})
    if (*server) co_await (*server)->shutdown();
  VLOG_INFO(logger(), "stopped api server");
  if (analytics_->is_started()) analytics_->stop();
  VLOG_INFO(logger(), "finished shutting down");
}

}  // namespace vorn::daemon
