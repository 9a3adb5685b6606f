// Settings commands through a real Daemon: the settings file is written on the file worker,
// so a slow disk never holds the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "daemon/analytics.h"
#include "daemon/component.h"
#include "daemon/daemon.h"
#include "daemon/media_analyzer.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsCommands, TheFileIsWrittenOnTheWorkerWhileTheLoopServes) {
  // The process id keeps concurrent test runs from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-settings-cmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "settings.yml";
  {
    // Every directory the config names points at the temporary one, so nothing escapes the
    // cleanup.
    vorn::conf::Config conf{json{{"data_dir", dir.string()}, {"wallet_dir", dir.string()}, {"download_dir", dir.string()}}};
    conf.set_persisted(file.string());
    asio::io_context io;
    auto manager = std::make_unique<vorn::daemon::ComponentManager>(
        conf, nullptr, std::vector<std::string>{}, std::map<std::string, vorn::daemon::ComponentFactory>{});
    vorn::daemon::Daemon daemon(conf, io, vorn::daemon::DaemonParts{.component_manager = std::move(manager)});

    // A disk that takes its time: the worker is busy until released.
    std::promise<void> release;
    // This task holds the file worker until release is set, so any write queued behind it has to
    // wait.
    asio::post(daemon.file_worker(), [held = release.get_future().share()] { held.wait(); });

    auto set = asio::co_spawn(
        io, daemon.handle_rpc_body(R"({"method": "settings_set", "params": {"key": "tcp_port", "value": "4445"}})"),
        asio::use_future);
    auto get = asio::co_spawn(io, daemon.handle_rpc_body(R"({"method": "settings_get"})"), asio::use_future);
    // Both requests run as far as they can: the read needs nothing from the worker, but the write
    // does.
    io.run_for(300ms);
    ASSERT_EQ(get.wait_for(0s), std::future_status::ready);  // the loop kept serving
    EXPECT_EQ(set.wait_for(0s), std::future_status::timeout);  // the write waits for the worker
    // No file yet: the write has not reached the disk.
    EXPECT_FALSE(std::filesystem::exists(file));

    release.set_value();
    // Gives the worker up to 100 slices of 100 ms to finish the write.
    for (int i = 0; i < 100 && set.wait_for(0s) != std::future_status::ready; ++i) io.run_for(100ms);
    ASSERT_EQ(set.wait_for(0s), std::future_status::ready);
    // The string "4445" comes back as the number 4445, and the file holds it as YAML.
    EXPECT_EQ(json::parse(set.get())["result"], (json{{"tcp_port", 4445}}));
    EXPECT_EQ(read_file(file), "tcp_port: 4445\n");
  }
  // Removed only after the block ends, once the daemon and config are destroyed.
  std::filesystem::remove_all(dir);
}

}  // namespace
