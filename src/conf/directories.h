#pragma once
// Per-platform default folders (data, wallet, downloads) and the path expansion that reading a
// Path setting applies. The platform rules are functions of their inputs, so every platform's
// rules are testable on any platform.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::conf {

struct Directories {
  std::string data_dir;
  std::string wallet_dir;
  std::string download_dir;
};

// What the platform rules look at.
struct PlatformInputs {
  std::string home;  // the user's home directory
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<bool(const std::string&)> is_directory;
  // Windows known folders; nullopt when the shell's lookup failed.
  std::optional<std::string> downloads_folder;
  std::optional<std::string> roaming_app_data;
  std::optional<std::string> local_app_data;
  std::string current_directory;
};

// The running process: its environment, home directory, file system and working directory.
PlatformInputs current_platform_inputs();

Directories get_linux_directories(const PlatformInputs& in = current_platform_inputs());
Directories get_darwin_directories(const PlatformInputs& in = current_platform_inputs());
Directories get_windows_directories(const PlatformInputs& in = current_platform_inputs());

enum class Platform { darwin, windows, gnu_linux, other };
// By platform name ("linux", "darwin", "win32", ...), checked in the order darwin, win, linux,
// case-insensitively: "darwin" contains "win" and must not count as Windows.
Platform classify_platform(std::string_view platform_name);
// This build's platform name, in the usual lower-case spelling.
std::string_view current_platform_name();
// The platform's default folders; nullopt on a platform without rules.
std::optional<Directories> default_directories(std::string_view platform_name,
                                               const PlatformInputs& in = current_platform_inputs());

// HOME, else the password database's entry of the current user.
std::string home_directory();
// "$NAME" and "${NAME}" replaced by environment variables (unknown ones left as written).
std::string expand_vars(std::string_view path);
// A leading "~" or "~user" replaced by that home directory (left as written when unknown).
std::string expand_user(std::string_view path);

}  // namespace vorn::conf
