#pragma once
// Telling a cancelled task from a failed one, and naming a failure for a log line.

#include <exception>
#include <string>

namespace vorn::utils {

// True for the operation_aborted error with which a cancelled wait ends.
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);

// The failure's message, for logs and events.
std::string describe(const std::exception_ptr& error);

}  // namespace vorn::utils
