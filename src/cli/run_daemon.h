#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vorn::conf {
class Config;
}

namespace vorn::cli {

// Runs the service until a stop command or a signal; returns the process exit status.
int run_daemon(conf::Config& conf, const nlohmann::json& start_options);

// Copies an initial block-header file into the ledger folder when it is larger than the
// headers already there.
void copy_initial_headers(const conf::Config& conf, const std::string& source);

}  // namespace vorn::cli
