#pragma once
// Command arguments parsed against a command's usage text, and turned into API parameters.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::cli {

// The arguments do not match the usage pattern; `usage` holds the pattern lines to show.
class UsageMismatch : public std::runtime_error {
 public:
  UsageMismatch(std::string message, std::string usage)
      : std::runtime_error(std::move(message)), usage(std::move(usage)) {}
  std::string usage;
};

// The "Usage:" section of a usage text: from the line after "Usage:" to the first blank line.
std::string usage_section(const std::string& usage_text);

// Elements of the usage pattern ("<name>", "--name") in the order they first appear.
std::vector<std::string> pattern_elements(const std::string& usage_text);

// Parses `args` against the usage text and converts the result into named parameters:
// pattern order, nulls skipped, first entry of a name wins, text normalised except for names
// whose text is sent unchanged.
nlohmann::json command_parameters(const std::string& usage_text, const std::vector<std::string>& args);

// "true"/"false" in any case become booleans, decimal digits an integer, the rest stays text.
nlohmann::json normalise_text(const std::string& text);

}  // namespace vorn::cli
