/*
 * Works out the default data, wallet and download folders for each platform, and expands "$VAR"
 * and "~" in path text. current_platform_inputs fills a PlatformInputs from the running process
 * (environment, stat, getcwd, password database). The get_*_directories rules read only that
 * value, so tests can hand them made-up inputs. default_directories picks one of those rules
 * through classify_platform. expand_vars and expand_user do not use PlatformInputs; they read the
 * process environment and the password database directly.
 */
#include "conf/directories.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorn::conf {
namespace {

// user-dirs.dirs is a few lines; anything beyond this is not that file.
constexpr std::size_t kMaxUserDirsBytes = 1u << 20;

// Reads the whole file through a 4 KiB buffer. It returns nullopt when the file cannot be opened,
// a read fails, or the content grows past kMaxUserDirsBytes. Once the open succeeds, the
// descriptor is closed on every path.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried rather than taken as a failure.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size is checked after each append, so up to one buffer beyond the cap is held before
    // giving up.
    if (content.size() > kMaxUserDirsBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// A PlatformInputs without a getenv callback, as a test may build, behaves like an empty
// environment.
std::optional<std::string> env_of(const PlatformInputs& in, std::string_view name) {
  if (!in.getenv) return std::nullopt;
  return in.getenv(name);
}

// An XDG base folder: the variable when set and not empty, else the fallback.
std::string xdg_dir(const PlatformInputs& in, std::string_view variable, const std::string& fallback) {
  auto value = env_of(in, variable);
  return value && !value->empty() ? *value : fallback;
}

// An unset is_directory callback answers false, so the legacy-folder branches are never taken with
// it.
bool is_dir(const PlatformInputs& in, const std::string& path) { return in.is_directory && in.is_directory(path); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // The search resumes after the inserted text, so a replacement that itself contains the
    // pattern is not expanded again.
    pos += to.size();
  }
}

// Looks up the home folder in the password database: for the named user, or for the real user id
// when user is null. Returns nullopt when the lookup fails, finds no entry, or the entry has no
// home.
std::optional<std::string> passwd_home(const char* user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it gives no bound; 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = user != nullptr ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &result)
                           : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

}  // namespace

// An empty HOME counts as unset. When the password database fails as well, the result is the empty
// string.
std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return passwd_home(nullptr).value_or(std::string());
}

// home is read once here. The two callbacks query the live environment and file system each time
// they are called, not a snapshot.
PlatformInputs current_platform_inputs() {
  PlatformInputs in;
  in.home = home_directory();
  in.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  in.is_directory = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // The Windows known-folder lookups exist only in a Windows build; elsewhere they "fail".
  std::vector<char> cwd(4096);
  // A working folder longer than the 4096-byte buffer makes getcwd fail, which leaves
  // current_directory empty.
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) in.current_directory = cwd.data();
  return in;
}

Directories get_linux_directories(const PlatformInputs& in) {
  Directories dirs;
  const std::string config_home = xdg_dir(in, "XDG_CONFIG_HOME", in.home + "/.config");
  // XDG_DOWNLOAD_DIR from the environment is tried only when this file cannot be read. A readable
  // file without the key goes straight to the ~/Downloads default.
  if (auto content = read_small_file(config_home + "/user-dirs.dirs")) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (auto pos = content->find(key); pos != std::string::npos) {
      pos += key.size();
      auto end = content->find('\n', pos);
      // The value runs to the end of its line, or of the file. With HOME=/home/u, the line
      // XDG_DOWNLOAD_DIR="$HOME/Dl" yields "$HOME/Dl", then "/home/u/Dl" after the replacement,
      // then /home/u/Dl once the quotes are erased.
      std::string value = content->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // A CRLF line ending leaves a trailing carriage return, which is dropped here.
      if (!value.empty() && value.back() == '\r') value.pop_back();
      auto home_env = env_of(in, "HOME");
      // The HOME variable wins over in.home whenever it is set, even to an empty string.
      replace_all(value, "$HOME", home_env ? *home_env : in.home);
      std::erase(value, '"');
      dirs.download_dir = std::move(value);
    }
  } else if (auto env = env_of(in, "XDG_DOWNLOAD_DIR")) {
    dirs.download_dir = *env;
  }
  // This default covers an empty value from the file or the variable as well as no value at all.
  if (dirs.download_dir.empty()) dirs.download_dir = in.home + "/Downloads";

  const std::string legacy_data = in.home + "/.vornnet";
  const std::string legacy_wallet = in.home + "/.vornum";
  // Either legacy folder existing keeps both data and wallet at their legacy paths, so the two
  // never end up split across layouts.
  if (is_dir(in, legacy_data) || is_dir(in, legacy_wallet)) {
    dirs.data_dir = legacy_data;
    dirs.wallet_dir = legacy_wallet;
  } else {
    const std::string data_home = xdg_dir(in, "XDG_DATA_HOME", in.home + "/.local/share");
    dirs.data_dir = data_home + "/vorn/vornnet";
    dirs.wallet_dir = data_home + "/vorn/vornum";
  }
  return dirs;
}

Directories get_darwin_directories(const PlatformInputs& in) {
  // The fields are in declaration order: data, wallet, download. No environment or file-system
  // lookup is made.
  return {in.home + "/Library/Application Support/VORN", in.home + "/.vornum", in.home + "/Downloads"};
}

Directories get_windows_directories(const PlatformInputs& in) {
  Directories dirs;
  // Without the shell's Downloads folder, downloads go to the working folder, which may be the
  // empty string.
  dirs.download_dir = in.downloads_folder.value_or(in.current_directory);
  if (in.roaming_app_data) {
    const std::string& roaming = *in.roaming_app_data;
    // As on Linux, either legacy folder under roaming app data keeps both folders there. Without
    // roaming_app_data the legacy check is skipped.
    if (is_dir(in, roaming + "\\vornnet") || is_dir(in, roaming + "\\vornum")) {
      dirs.data_dir = roaming + "\\vornnet";
      dirs.wallet_dir = roaming + "\\vornum";
      return dirs;
    }
  }
  // Without the local app data folder, home\AppData\Local is assumed.
  const std::string local = in.local_app_data.value_or(in.home + "\\AppData\\Local");
  dirs.data_dir = local + "\\vorn\\vornnet";
  dirs.wallet_dir = local + "\\vorn\\vornum";
  return dirs;
}

Platform classify_platform(std::string_view platform_name) {
  std::string name(platform_name);
  // Lower-casing lets "Linux" and "Win32" match. After the darwin check, any name containing
  // "win", such as "cygwin", counts as Windows.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.find("darwin") != std::string::npos) return Platform::darwin;
  if (name.find("win") != std::string::npos) return Platform::windows;
  if (name.find("linux") != std::string::npos) return Platform::gnu_linux;
  return Platform::other;
}

std::string_view current_platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::optional<Directories> default_directories(std::string_view platform_name, const PlatformInputs& in) {
  switch (classify_platform(platform_name)) {
    case Platform::darwin: return get_darwin_directories(in);
    case Platform::windows: return get_windows_directories(in);
    case Platform::gnu_linux: return get_linux_directories(in);
    case Platform::other: return std::nullopt;
  }
  // Reached only for a value outside the four enumerators.
  return std::nullopt;
}

// Scans left to right, copying text. At each '$' it takes either a ${...} name up to the first '}'
// or a run of letters, digits and '_'. Substituted values are not scanned again. With HOME=/h and
// NOPE unset, "$HOME/x:${NOPE}" becomes "/h/x:${NOPE}".
std::string expand_vars(std::string_view path) {
  if (path.find('$') == std::string_view::npos) return std::string(path);
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$') {
      out += path[i++];
      continue;
    }
    std::size_t name_start = i + 1, name_end = i + 1, next = i + 1;
    if (name_start < path.size() && path[name_start] == '{') {
      auto close = path.find('}', name_start);
      // A "${" with no closing brace keeps the '$' as text and carries on from the next character.
      if (close == std::string_view::npos) {
        out += path[i++];
        continue;
      }
      name_start += 1;
      name_end = close;
      next = close + 1;
    } else {
      while (name_end < path.size() && word(path[name_end])) ++name_end;
      next = name_end;
    }
    const char* value = nullptr;
    // An empty name, as in a lone "$", "$/" or "${}", looks nothing up and is kept as written.
    if (name_end > name_start) value = std::getenv(std::string(path.substr(name_start, name_end - name_start)).c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out.append(path.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

// "~" and "~/..." use HOME whenever it is set, even to an empty string, and otherwise the current
// user's password entry. "~name..." uses that user's entry.
std::string expand_user(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) slash = path.size();
  std::optional<std::string> home;
  if (slash == 1) {
    if (const char* env = std::getenv("HOME"); env != nullptr) {
      home = env;
    } else {
      home = passwd_home(nullptr);
    }
  } else {
    home = passwd_home(std::string(path.substr(1, slash - 1)).c_str());
  }
  if (!home) return std::string(path);
  // Trailing slashes of the home are dropped because the rest of the path brings its own. With
  // home "/", "~/x" gives "/x", and "~" gives the empty string, which is returned as "/".
  std::string result = *home;
  while (!result.empty() && result.back() == '/') result.pop_back();
  result += path.substr(slash);
  return result.empty() ? "/" : result;
}

}  // namespace vorn::conf
