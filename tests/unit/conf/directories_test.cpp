/*
 * Unit tests for choosing platform folders: mapping platform names to rules, the Linux XDG rules
 * (including reading user-dirs.dirs and preferring the old folders), the macOS and Windows
 * folders, and the expand_vars and expand_user helpers. FakeInputs supplies a fixed environment
 * map but keeps the real file-system checks, so the Linux tests create real folders and files
 * under a temporary folder to steer the choice.
 */
#include "conf/directories.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorn::conf {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_text;

struct FakeInputs {
  std::map<std::string, std::string> env;
  PlatformInputs make(const std::string& home) const {
    PlatformInputs in = current_platform_inputs();  // real file system
    in.home = home;
    // The map is copied into the lambda, so a change to env takes effect only through a new call
    // to make; the tests call make again after each change.
    in.getenv = [env = env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return in;
  }
};

TEST(PlatformChoice, DarwinIsCheckedBeforeWindows) {
  // Names are matched case-insensitively for darwin, cygwin counts as Windows, and linux2 as
  // Linux; any other name, including an empty one, falls to other, for which default_directories
  // returns nothing.
  const std::vector<std::pair<std::string, Platform>> cases = {
      {"darwin", Platform::darwin}, {"Darwin", Platform::darwin},  {"win32", Platform::windows},
      {"cygwin", Platform::windows}, {"linux", Platform::gnu_linux}, {"linux2", Platform::gnu_linux},
      {"freebsd", Platform::other},  {"", Platform::other},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(classify_platform(name), expected) << name;
  EXPECT_FALSE(default_directories("freebsd").has_value());
  // Assumes the test host is Linux.
  EXPECT_EQ(classify_platform(current_platform_name()), Platform::gnu_linux);
}

TEST(LinuxDirectories, DownloadFolderFromUserDirs) {
  TempDir dir;
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home + "/.config");
  FakeInputs fake;

  // No user-dirs.dirs: the variable, else ~/Downloads.
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, home + "/Downloads");
  fake.env["XDG_DOWNLOAD_DIR"] = "/from/env";
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, "/from/env");

  write_text(home + "/.config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Dl\\\"\"\r\n"
             "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  fake.env["HOME"] = "/env/home";
  // $HOME in the file is taken from the environment's HOME when that is set, otherwise from the
  // inputs' home. The value "$HOME/My \"Dl\"" becomes "/env/home/My \Dl\": the backslashes stay,
  // the quotes are dropped, and the trailing \r is stripped.
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, "/env/home/My \\Dl\\");
  fake.env.erase("HOME");
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, home + "/My \\Dl\\");

  // A readable file without the entry does not fall back to the variable.
  write_text(home + "/.config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, home + "/Downloads");

  // XDG_CONFIG_HOME moves the file.
  std::filesystem::create_directories(dir.file("cfg"));
  // An unquoted value is accepted as it stands.
  write_text(dir.file("cfg") + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=/elsewhere\n");
  fake.env["XDG_CONFIG_HOME"] = dir.file("cfg");
  EXPECT_EQ(get_linux_directories(fake.make(home)).download_dir, "/elsewhere");
}

TEST(LinuxDirectories, DataFoldersPreferTheOldLocations) {
  TempDir dir;
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home);
  FakeInputs fake;
  auto dirs = get_linux_directories(fake.make(home));
  // With no old folder and no XDG_DATA_HOME, both folders go under ~/.local/share/vorn.
  EXPECT_EQ(dirs.data_dir, home + "/.local/share/vorn/vornnet");
  EXPECT_EQ(dirs.wallet_dir, home + "/.local/share/vorn/vornum");
  fake.env["XDG_DATA_HOME"] = "/xdg/data";
  dirs = get_linux_directories(fake.make(home));
  EXPECT_EQ(dirs.data_dir, "/xdg/data/vorn/vornnet");
  EXPECT_EQ(dirs.wallet_dir, "/xdg/data/vorn/vornum");

  std::filesystem::create_directories(home + "/.vornum");  // either old folder is enough
  dirs = get_linux_directories(fake.make(home));
  // Once either old folder exists, both old folders are used, even though XDG_DATA_HOME is set.
  EXPECT_EQ(dirs.data_dir, home + "/.vornnet");
  EXPECT_EQ(dirs.wallet_dir, home + "/.vornum");
}

TEST(DarwinDirectories, UnderTheHomeFolder) {
  PlatformInputs in;
  in.home = "/Users/u";
  // On macOS only home is used; the data folder is under Library/Application Support and the
  // wallet folder is a dot folder in home.
  auto dirs = get_darwin_directories(in);
  EXPECT_EQ(dirs.data_dir, "/Users/u/Library/Application Support/VORN");
  EXPECT_EQ(dirs.wallet_dir, "/Users/u/.vornum");
  EXPECT_EQ(dirs.download_dir, "/Users/u/Downloads");
  EXPECT_EQ(default_directories("darwin", in)->data_dir, dirs.data_dir);
}

TEST(WindowsDirectories, KnownFoldersAndFallbacks) {
  PlatformInputs in;
  in.home = "C:\\Users\\u";
  in.current_directory = "C:\\work";
  in.roaming_app_data = "C:\\Users\\u\\AppData\\Roaming";
  in.local_app_data = "C:\\Users\\u\\AppData\\Local";
  std::set<std::string> existing;
  in.is_directory = [&existing](const std::string& p) { return existing.contains(p); };

  auto dirs = get_windows_directories(in);
  // With no known Downloads folder, the current directory is used; the data folders go under vorn
  // in the local app-data folder.
  EXPECT_EQ(dirs.download_dir, "C:\\work");  // the Downloads lookup failed
  EXPECT_EQ(dirs.data_dir, "C:\\Users\\u\\AppData\\Local\\vorn\\vornnet");
  EXPECT_EQ(dirs.wallet_dir, "C:\\Users\\u\\AppData\\Local\\vorn\\vornum");

  in.downloads_folder = "D:\\Downloads";
  existing.insert("C:\\Users\\u\\AppData\\Roaming\\vornum");
  dirs = get_windows_directories(in);
  EXPECT_EQ(dirs.download_dir, "D:\\Downloads");
  // When the roaming vornum folder exists, both folders move directly under the roaming app-data
  // folder, without the vorn level.
  EXPECT_EQ(dirs.data_dir, "C:\\Users\\u\\AppData\\Roaming\\vornnet");
  EXPECT_EQ(dirs.wallet_dir, "C:\\Users\\u\\AppData\\Roaming\\vornum");
  EXPECT_EQ(default_directories("win32", in)->data_dir, dirs.data_dir);
}

TEST(PathExpansion, VariablesThenHome) {
  ScopedEnv env;
  env.set("HOME", "/home/t").set("VORN_X", "abc").set("VORN_UNSET_X", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$VORN_X/y", "abc/y"},
      {"${VORN_X}z", "abcz"},
      {"$VORN_UNSET_X/a", "$VORN_UNSET_X/a"},
      {"${VORN_UNSET_X}", "${VORN_UNSET_X}"},
      {"a$", "a$"},
      {"${open", "${open"},
  };
  // Both $NAME and ${NAME} are expanded, while unset variables, a trailing $ and an unclosed brace
  // are left as written.
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_vars(in), out) << in;

  EXPECT_EQ(expand_user("~"), "/home/t");
  EXPECT_EQ(expand_user("~/a"), "/home/t/a");
  EXPECT_EQ(expand_user("a/~"), "a/~");
  EXPECT_EQ(expand_user("~no_such_user_vorn/a"), "~no_such_user_vorn/a");
  // Only a leading ~ is expanded; ~name uses that user's home folder, and an unknown user is left
  // unchanged.
  EXPECT_EQ(expand_user("~root/x"), "/root/x");
  env.set("HOME", "/");
  // With HOME set to "/", no double slash is produced.
  EXPECT_EQ(expand_user("~/a"), "/a");
  EXPECT_EQ(expand_user("~"), "/");
}

}  // namespace
}  // namespace vorn::conf
