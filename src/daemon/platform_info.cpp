/*
 * Assembles a JSON description of the host from uname, the compiler's __VERSION__ macro and a few
 * environment variables, and on Linux builds also from /etc/os-release.
 */
#include "daemon/platform_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::daemon {

namespace {
// KEY=value lines of /etc/os-release, quotes removed.
nlohmann::json read_os_release() {
  nlohmann::json out = nlohmann::json::object();
  std::ifstream in("/etc/os-release");
  std::string line;
  int lines = 0;
  // Reads at most 200 lines, and skips any line that has no '=' or starts with one.
  while (lines++ < 200 && std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Strips one pair of matching quotes, so ID="abc" yields abc; a lone or mismatched quote is
    // kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[key] = value;
  }
  return out;
}

std::string value_or(const nlohmann::json& map, const char* key, const char* fallback) {
  auto it = map.find(key);
  // A missing or non-string entry yields the fallback.
  return it != map.end() && it->is_string() ? it->get<std::string>() : fallback;
}
}  // namespace

nlohmann::json build_platform_info() {
  struct utsname u {};
  uname(&u);
  // When ANDROID_ARGUMENT is set, os_system reports android instead of the kernel name.
  const char* android = std::getenv("ANDROID_ARGUMENT");
  nlohmann::json info = {
      {"processor", u.machine},
      {"compiler_version", __VERSION__},
      {"platform", std::string(u.sysname) + "-" + u.release + "-" + u.machine},
      {"os_release", u.release},
      {"os_system", android ? "android" : u.sysname},
      {"vornnet_version", VORNNET_VERSION},
      {"version", VORNNET_VERSION},
      {"build", "release"},
  };
#ifdef __linux__
  auto os = read_os_release();
  // Each distro field is an empty string when os-release lacks the key or cannot be read.
  info["distro"] = {{"id", value_or(os, "ID", "")},
                    {"version", value_or(os, "VERSION_ID", "")},
                    {"codename", value_or(os, "VERSION_CODENAME", "")},
                    {"name", value_or(os, "NAME", "")}};
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // An unset XDG_CURRENT_DESKTOP gives Unknown.
  info["desktop"] = desktop ? desktop : "Unknown";
#endif
  return info;
}

}  // namespace vorn::daemon
