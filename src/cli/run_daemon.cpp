/*
 * Runs the service on a single-threaded io_context until a signal or the service itself asks to
 * exit, then stops it and shuts logging down. serve starts the service, waits on exit_requested,
 * and calls stop afterward, also after a failed start; request_exit is shared by the signal
 * handler and the service's exit handler, and cancels a start still in progress.
 * copy_initial_headers puts a given headers file into the wallet folder when it is larger than the
 * one there.
 */
#include "cli/run_daemon.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "daemon/analytics.h"
#include "daemon/components/components.h"
#include "daemon/daemon.h"
#include "daemon/media_analyzer.h"
#include "schema/types/message.h"
#include "utils/event.h"
#include "utils/exceptions.h"
#include "utils/log.h"

namespace asio = boost::asio;

namespace vorn::cli {

namespace {
auto logger() {
  // The static local looks the logger up once, on first use.
  static auto l = log::get("vorn.cli");
  return l;
}

void set_up_logging(const conf::Config& conf, const nlohmann::json& options) {
  log::Options o;
  o.enabled = !options.value("no_logging", false);
  o.console = !options.value("quiet", false);
  o.file_path = conf.log_file_path();
  if (auto it = options.find("verbose"); it != options.end() && it->is_array()) {
    o.verbose = true;
    o.verbose_names = it->get<std::vector<std::string>>();
  }
  log::configure(o);
}
}  // namespace

void copy_initial_headers(const conf::Config& conf, const std::string& source) {
  namespace fs = std::filesystem;
  fs::path ledger_dir = fs::path(conf.wallet_dir()) / "vrc_mainnet";
  fs::create_directories(ledger_dir);
  fs::path target = ledger_dir / "headers";
  std::error_code ec;
  // A missing or unreadable target counts as size 0, so any non-empty source is copied; a bad
  // source path throws from file_size.
  auto existing = fs::exists(target, ec) ? fs::file_size(target, ec) : 0;
  if (ec) existing = 0;
  auto given = fs::file_size(source);
  // Only a larger file replaces the current one, so rerunning with the same file copies nothing.
  if (given > existing) {
    VLOG_INFO(logger(), "Copying header from {} to {}", source, target.string());
    // Copying to a temporary name and renaming keeps a partly written file from ever sitting under
    // the final name.
    fs::path temporary = target;
    temporary += ".tmp";
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, target);
  }
}

int run_daemon(conf::Config& conf, const nlohmann::json& options) {
  // Zero-copy sends to a peer that has gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  set_up_logging(conf, options);
  schema::route_protobuf_logs();
  int status = 0;
  {
    daemon::DaemonParts parts;
    parts.component_classes = daemon::default_components();
    daemon::Daemon service(conf, io, std::move(parts));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    utils::Event exit_requested;
    // A stop that arrives while the service is still starting cancels the start.
    asio::cancellation_signal cancel_start;
    bool starting = true;
    auto request_exit = [&] {
      exit_requested.set();
      // After startup a stop only sets the event; cancellation is emitted only while service.start
      // is running.
      if (starting) cancel_start.emit(asio::cancellation_type::all);
    };
    service.set_exit_handler(request_exit);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) request_exit();
    });
    auto serve = [&]() -> asio::awaitable<void> {
      try {
        co_await asio::co_spawn(io, service.start(),
                                asio::bind_cancellation_slot(cancel_start.slot(), asio::use_awaitable));
        starting = false;
        co_await exit_requested.wait();
      } catch (const daemon::StartupError& e) {
        std::cerr << e.what() << std::endl;
        status = 1;
      } catch (const boost::system::system_error& e) {
        // A start cancelled by a stop request ends with operation_aborted, which leaves the status
        // at 0.
        if (e.code() != asio::error::operation_aborted) {
          VLOG_ERROR(logger(), "{}", e.what());
          std::cerr << e.what() << std::endl;
          status = 1;
        }
      } catch (const std::exception& e) {
        VLOG_ERROR(logger(), "{}", e.what());
        std::cerr << e.what() << std::endl;
        status = 1;
      }
      // Cleared again here so a signal arriving during stop emits no cancellation.
      starting = false;
      co_await service.stop();
      // Cancelling the last pending wait lets io.run return.
      signals.cancel();
    };
    // This handler sees only exceptions escaping serve itself, such as one thrown by service.stop.
    asio::co_spawn(io, serve(), [&](std::exception_ptr e) {
      if (e) {
        std::cerr << "vornnet stopped on an unexpected failure: " << utils::describe(e) << std::endl;
        status = 1;
        signals.cancel();  // nothing else may keep the loop running
      }
    });
    io.run();
  }
  log::shutdown();
  return status;
}

}  // namespace vorn::cli
