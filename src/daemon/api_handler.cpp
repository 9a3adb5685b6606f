/*
 * Serves the JSON-RPC API over HTTP. handle_http screens the Host and Origin fields and the route,
 * handle_body bounds and parses the body, and dispatch resolves the method in the daemon's command
 * table, follows a deprecation redirect and checks parameters; run_gated then checks start
 * conditions and required components before awaiting the handler. Failures become JSON-RPC errors
 * carrying masked arguments, while cancellation is rethrown. Per-method Prometheus series, created
 * on first use and kept in Metrics, count requests, failures and cancellations and time every call
 * that passes parameter checking.
 */
#include "daemon/api_handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "conf/config.h"
#include "daemon/component.h"
#include "daemon/daemon.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/metrics.h"

namespace http = boost::beast::http;

namespace vorn::daemon {

namespace {
auto logger() {
  static auto l = log::get("vorn.daemon.api");
  return l;
}

// A JSON list of texts with the separators front ends know from the rest of the API.
std::string python_list(const std::vector<std::string>& names) {
  // Compact dump with non-ASCII escaped, joined by ", ": names a and b give ["a", "b"].
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += json(names[i]).dump(-1, ' ', true);
  }
  return out + "]";
}

bool logs_parameters(std::string_view name) {
  // Substring match, so any method whose name contains one of these words, such as stream_create
  // or wallet_send, has its masked parameters logged.
  for (std::string_view word : {"create", "update", "abandon", "send", "fund"})
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

// Parameters as one safe, bounded piece of a log line.
std::string dump_for_log(const json& value) { return log::escaped(dump_capped(value, 2048)); }

const std::vector<double>& response_time_buckets() {
  // Upper bounds in seconds, matching the duration observed in dispatch.
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75,
                                        1.0,   2.5,  5.0,   7.5,  10.0,  15.0, 20.0, 30.0, 60.0};
  return b;
}
// The host part of a Host field or a configured host, lower case, without port, brackets or
// the final dot.
std::string host_name(std::string_view field) {
  std::string_view host = field;
  // Traces: [::1]:5279 gives ::1; Localhost.:5279 gives localhost; a bare ::1 has several colons
  // and is kept whole; a name with no colon passes unchanged since find and rfind both return
  // npos. A missing closing bracket keeps everything after the opening one.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (host.find(':') == host.rfind(':')) {  // one colon: a port; more: a bare IPv6 address
    host = host.substr(0, host.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool is_loopback(const std::string& host) {
  // Only the literal localhost and IP literals count; other names are never resolved. An
  // IPv4-mapped IPv6 address is judged by its embedded IPv4 address.
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}
}  // namespace

bool host_is_allowed(std::string_view host_field, std::string_view configured_host,
                     const std::vector<std::string>& allowed) {
  std::string host = host_name(host_field);
  // An empty host, which a field holding only a port also yields, is accepted, as are loopback and
  // the configured API host; an allowed_hosts entry of * accepts any host, and entries are
  // normalised the same way before comparing.
  if (host.empty() || is_loopback(host) || host == host_name(configured_host)) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& entry) { return entry == "*" || host_name(entry) == host; });
}

std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& request, std::string_view configured_host,
                                                const std::vector<std::string>& allowed) {
  auto field = request.find(http::field::host);
  // Requests with no Host field are not refused here.
  if (field == request.end() || host_is_allowed(field->value(), configured_host, allowed)) return std::nullopt;
  VLOG_WARNING(logger(),
               "Requests with Host '{}' are not allowed, update configuration 'allowed_hosts' to enable this host.",
               log::escaped(field->value(), 512));
  // An empty-bodied 403 carrying the request's HTTP version.
  return HttpResponse{http::status::forbidden, request.version()};
}

// Per-command series, created on the first call of each command and kept. Counters carry the
// "_total" suffix that scrapers expect of counters.
struct ApiHandler::Metrics {
  struct Series {
    prometheus::Gauge* pending;
    prometheus::Counter* requests;
    prometheus::Counter* failed;
    prometheus::Counter* cancelled;
    prometheus::Histogram* response_time;
  };
  prometheus::Family<prometheus::Gauge>& pending;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Counter>& failed;
  prometheus::Family<prometheus::Counter>& cancelled;
  prometheus::Family<prometheus::Histogram>& response_time;
  // Keyed by method name; a method's series are built once and reused on every later call.
  std::map<std::string, Series, std::less<>> series;

  // Each family is registered with the shared metrics registry when the handler is constructed;
  // the series point into these families, so they live as long as this Metrics.
  Metrics()
      : pending(prometheus::BuildGauge()
                    .Name("daemon_api_pending_requests")
                    .Help("Number of running api requests")
                    .Register(utils::metrics_registry())),
        requests(prometheus::BuildCounter()
                     .Name("daemon_api_requests_count_total")
                     .Help("Number of requests received")
                     .Register(utils::metrics_registry())),
        failed(prometheus::BuildCounter()
                   .Name("daemon_api_failed_request_count_total")
                   .Help("Number of failed requests")
                   .Register(utils::metrics_registry())),
        cancelled(prometheus::BuildCounter()
                      .Name("daemon_api_cancelled_request_count_total")
                      .Help("Number of cancelled requests")
                      .Register(utils::metrics_registry())),
        response_time(prometheus::BuildHistogram()
                          .Name("daemon_api_response_time")
                          .Help("Response times")
                          .Register(utils::metrics_registry())) {}

  Series& for_method(const std::string& method) {
    auto it = series.find(method);
    if (it != series.end()) return it->second;
    prometheus::Labels labels{{"method", method}};
    Series s{&pending.Add(labels), &requests.Add(labels), &failed.Add(labels), &cancelled.Add(labels),
             &response_time.Add(labels, prometheus::Histogram::BucketBoundaries(response_time_buckets()))};
    return series.emplace(method, s).first->second;
  }
};

ApiHandler::ApiHandler(Daemon& daemon) : daemon_(daemon), metrics_(std::make_unique<Metrics>()) {}
ApiHandler::~ApiHandler() = default;

boost::asio::awaitable<json> ApiHandler::run_gated(const ApiCommand& command, const CallArgs& args) {
  auto& manager = daemon_.component_manager();
  // Conditions are checked in declared order and the first unmet one throws with the manager's
  // message; components are checked only afterwards.
  for (const auto& condition : command.conditions) {
    auto [ok, message] = manager.evaluate_condition(condition);
    if (!ok) throw error::ComponentStartConditionNotMetError({message});
  }
  // The error names every required component, not only those still stopped.
  if (!command.required_components.empty() && !manager.all_components_running(command.required_components))
    throw error::ComponentsNotStartedError("the following required components have not yet started: " +
                                           python_list(command.required_components));
  co_return co_await command.handler(daemon_, args);
}

boost::asio::awaitable<std::variant<json, JSONRPCError>> ApiHandler::dispatch(json request) {
  auto method_it = request.find("method");
  if (method_it == request.end() || method_it->is_null())
    co_return JSONRPCError(CODE_METHOD_NOT_FOUND, "Missing 'method' value in request.");
  // A non-string method is dumped, capped at 1024 characters, so it still fails lookup with a
  // readable name.
  std::string name = method_it->is_string() ? method_it->get<std::string>() : dump_capped(*method_it, 1024);

  const auto& table = daemon_.commands();
  const ApiCommand* command = table.find(name);
  // Only one redirect is followed: the replacement's own replaced_by is ignored, and logging,
  // parameter checks and metrics from here on use the replacement's name.
  if (command && command->replaced_by) {
    VLOG_WARNING(logger(), "API function \"{}\" is deprecated, please update to use \"{}\"", name,
                 *command->replaced_by);
    name = *command->replaced_by;
    command = table.find(name);
  }
  // A declared command without a handler is reported the same as an unknown one.
  if (!command || !command->handler)
    co_return JSONRPCError(CODE_METHOD_NOT_FOUND, error::CommandDoesNotExistError(cut_text(name, 1024)).message());

  CallParams params;
  try {
    auto params_it = request.find("params");
    // An absent params member counts as an empty object; split_params reports a malformed one as a
    // JSONRPCError, returned as is.
    params = split_params(params_it == request.end() ? json::object() : std::move(*params_it));
  } catch (const JSONRPCError& e) {
    co_return e;
  }
  // Masked copies only where they are shown: the parameters may be large.
  std::optional<json> shown_args, shown_kwargs;
  // Masking runs at most once, and only when a log line or failure record needs it.
  auto mask = [&] {
    if (!shown_args) {
      shown_args = masked_args(command, params.positional);
      shown_kwargs = masked_kwargs(command, params.named);
    }
  };
  if (logs_parameters(name)) {
    mask();
    VLOG_INFO(logger(), "{} {} {}", name, dump_for_log(*shown_args), dump_for_log(*shown_kwargs));
  }

  // A parameter problem is answered before any metrics are touched, so refused calls are not
  // counted.
  if (auto problem = check_params(*command, params)) {
    VLOG_WARNING(logger(), "{}", log::escaped(*problem));
    co_return JSONRPCError(CODE_INVALID_PARAMS, *problem);
  }

  auto& series = metrics_->for_method(name);
  series.pending->Increment();
  series.requests->Increment();
  auto started = std::chrono::steady_clock::now();
  // The guard decrements pending and records the elapsed time on every way out of this scope,
  // including the rethrown cancellation.
  struct Finish {
    Metrics::Series& s;
    std::chrono::steady_clock::time_point started;
    ~Finish() {
      s.pending->Decrement();
      s.response_time->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  } finish{series, started};

  auto failure_data = [&](std::string_view failure_name) {
    mask();
    return json{{"name", failure_name},
                {"traceback", json::array()},
                {"command", name},
                {"args", *shown_args},
                {"kwargs", *shown_kwargs}};
  };
  try {
    // Building CallArgs inside the try routes any failure there through the same error handling as
    // the handler's.
    CallArgs args(command->params, params.positional, params.named);
    co_return co_await run_gated(*command, args);
  } catch (const boost::system::system_error& e) {
    // Cancellation is counted apart from failures and rethrown, so no JSON-RPC error is produced
    // for it.
    if (utils::is_cancellation(e)) {
      series.cancelled->Increment();
      VLOG_INFO(logger(), "cancelled API call for: {}", name);
      throw;
    }
    series.failed->Increment();
    VLOG_ERROR(logger(), "error handling api request: {}", log::escaped(e.what()));
    // System errors are reported under the name OSError.
    co_return JSONRPCError(CODE_APPLICATION_ERROR, e.what(), failure_data("OSError"));
  } catch (const error::BaseError& e) {
    series.failed->Increment();
    VLOG_ERROR(logger(), "error handling api request: {}", log::escaped(e.message()));
    co_return JSONRPCError(CODE_APPLICATION_ERROR, e.message(), failure_data(e.name()));
  } catch (const error::Error& e) {
    series.failed->Increment();
    VLOG_ERROR(logger(), "error handling api request: {}: {}", e.name(), log::escaped(e.message()));
    co_return JSONRPCError(CODE_APPLICATION_ERROR, e.message(), failure_data(e.name()));
  } catch (const std::exception& e) {
    series.failed->Increment();
    VLOG_ERROR(logger(), "error handling api request: unexpected failure in {}: {}", name, log::escaped(e.what()));
    // Anything no earlier clause matched is reported under the name Exception.
    co_return JSONRPCError(CODE_APPLICATION_ERROR, e.what(), failure_data("Exception"));
  }
}

boost::asio::awaitable<std::string> ApiHandler::handle_body(std::string body) {
  // Depth and value count are measured on the raw text before parsing, bounding what the parser
  // must build.
  if (json_nesting_depth(body, kMaxRequestDepth) > kMaxRequestDepth)
    throw std::invalid_argument("JSON nesting deeper than " + std::to_string(kMaxRequestDepth) + " levels");
  if (json_value_count(body, kMaxRequestValues) > kMaxRequestValues)
    throw std::invalid_argument("more than " + std::to_string(kMaxRequestValues) + " values");
  // Parsing without exceptions yields a discarded value on bad JSON, turned into invalid_argument
  // below.
  json request = json::parse(body, nullptr, false);
  std::string().swap(body);  // the parsed form is all that is needed from here on
  if (request.is_discarded()) throw std::invalid_argument("request body is not valid JSON");
  if (!request.is_object()) throw std::invalid_argument("request body is not a JSON object");
  if (auto params = request.find("params"); params != request.end() && params->is_object())
    params->erase("include_protobuf");  // only the result encoder reads it
  auto outcome = co_await dispatch(std::move(request));
  // Errors and results go through separate encoders; either way handle_http answers with status
  // 200.
  if (auto* error = std::get_if<JSONRPCError>(&outcome)) co_return encode_error(error->to_json());
  co_return encode_result(std::move(std::get<json>(outcome)));
}

boost::asio::awaitable<HttpResponse> ApiHandler::handle_http(HttpRequest& request) {
  // The Host check comes first, before routing or CORS fields, so refused hosts get a bare 403.
  if (auto refusal = refuse_foreign_host(request, daemon_.conf().api_host(), daemon_.conf().allowed_hosts()))
    co_return std::move(*refusal);
  const std::string allowed = daemon_.conf().allowed_origin();
  auto respond = [&](http::status status, std::string body, std::string_view type) {
    HttpResponse res{status, request.version()};
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    // With a configured origin, the allow-origin, allow-methods and allow-headers fields all carry
    // that same value.
    if (!allowed.empty()) {
      res.set(http::field::access_control_allow_origin, allowed);
      res.set(http::field::access_control_allow_methods, allowed);
      res.set(http::field::access_control_allow_headers, allowed);
    }
    return res;
  };

  auto target = request.target();
  // The query string plays no part in routing.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  auto verb = request.method();
  // A preflight OPTIONS on / succeeds only when an allowed origin is configured.
  if (target == "/" && verb == http::verb::options) {
    if (allowed.empty()) co_return respond(http::status::forbidden, "", "");
    co_return respond(http::status::ok, "", "");
  }
  bool is_rpc_route = (target == "/vornapi" && (verb == http::verb::get || verb == http::verb::post)) ||
                      (target == "/" && verb == http::verb::post);
  if (!is_rpc_route) {
    // Known paths with another verb get 405 and anything else 404, both with an empty body.
    bool known_path = target == "/" || target == "/vornapi";
    co_return respond(known_path ? http::status::method_not_allowed : http::status::not_found, "",
                      "text/plain; charset=utf-8");
  }

  auto origin = request.find(http::field::origin);
  // Requests without Origin pass; * accepts any origin; otherwise it must match exactly, so with
  // no configured origin any Origin field is refused.
  if (origin != request.end() && allowed != "*" && origin->value() != allowed) {
    std::string shown = log::escaped(origin->value(), 512);
    if (!allowed.empty())
      VLOG_WARNING(logger(),
                   "API requests with Origin '{}' are not allowed, configuration 'allowed_origin' limits requests "
                   "to: '{}'",
                   shown, allowed);
    else
      VLOG_WARNING(logger(),
                   "API requests with Origin '{}' are not allowed, update configuration 'allowed_origin' to enable "
                   "this origin.",
                   shown);
    // Built directly rather than through respond, so the refusal carries no CORS fields.
    HttpResponse res{http::status::forbidden, request.version()};
    co_return res;
  }

  try {
    std::string body = co_await handle_body(std::move(request.body()));
    co_return respond(http::status::ok, std::move(body), "application/json");
  } catch (const std::invalid_argument& e) {
    co_return respond(http::status::internal_server_error, std::string("Invalid request: ") + e.what() + "\n",
                      "text/plain; charset=utf-8");
  }
}

}  // namespace vorn::daemon
