#pragma once
// One API call from the command line: send, then print the answer.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::conf {
class CLIConfig;
}

namespace vorn::cli {

// What the client waits for: the connection, then the whole answer. Most commands answer at
// once; those that take long by nature (downloads, publishing, uploads) get the long limit.
// `api_timeout`, when set, is the limit for every command.
inline constexpr double kConnectTimeoutSeconds = 10;
inline constexpr double kQuickCommandSeconds = 60;
inline constexpr double kLongCommandSeconds = 3600;
bool is_long_command(std::string_view method);

// The deepest answer printed; the service's answers nest far less.
inline constexpr std::size_t kMaxAnswerDepth = 512;

// Sends {"method": ..., "params": ...} to the service and prints the result or the error.
// Returns the exit status: 0 once an answer was printed or when no service is listening (with
// the connection message), 1 when the service's address is unusable, or the service did not
// answer in time, or its answer was no JSON-RPC answer.
int send_and_print(const conf::CLIConfig& conf, const std::string& method, const nlohmann::json& params);

// Text from outside made safe to show on a terminal: printable ASCII as it is, every other
// byte as \xNN; cut to max_bytes of input (marked "...").
std::string escape_for_terminal(std::string_view text, std::size_t max_bytes);

}  // namespace vorn::cli
