#pragma once
// One API call from the command line: send, then print the answer.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vorn::conf {
class CLIConfig;
}

namespace vorn::cli {

// Sends {"method": ..., "params": ...} to the service and prints the result or the error.
void send_and_print(const conf::CLIConfig& conf, const std::string& method, const nlohmann::json& params);

}  // namespace vorn::cli
