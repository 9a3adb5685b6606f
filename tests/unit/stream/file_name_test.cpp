/*
 * Checks two helpers by tables of cases. split_extension cuts a path at the last dot of its base
 * name. sanitize_file_name turns any claim or caller name into one plain base name, cut to
 * MAX_FILE_NAME_BYTES. A last loop checks that no sanitised result has a slash or is "..".
 */
#include "stream/descriptor/file_name.h"

#include <gtest/gtest.h>

namespace vorn::stream {
namespace {

TEST(FileName, SplitsAtTheLastDotOfTheBaseName) {
  const struct {
    const char* name;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"a.tar.gz", "a.tar", ".gz"}, {".profile", ".profile", ""}, {"..a", "..a", ""},    {"a..b", "a.", ".b"},
      {"name.", "name", "."},       {"noext", "noext", ""},       {"dir.d/file", "dir.d/file", ""},
      {"dir/.x.y", "dir/.x", ".y"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [stem, extension] = split_extension(c.name);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

TEST(FileName, SanitisesToASafeBaseName) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"CON.txt", "vorn_download.txt"},
      {"con.txt", "con.txt"},  // the device names are matched case-sensitively
      {"COM1", "vorn_download"},
      {"COM10.mp4", "COM10.mp4"},
      {"a<b>c.mp4", "abc.mp4"},
      {"name.", "name"},
      {" x ", "x"},
      {"\tvideo .mp4", "video.mp4"},
      {"a:b|c?d*e\"f.mkv", "abcdef.mkv"},
      {"../../etc/passwd", "....etcpasswd"},
      {"..", "vorn_download"},
      {"...", "vorn_download"},
      {"", "vorn_download"},
      {"photo.", "photo"},  // a bare dot is no extension
      {"photo.a", "photo.a"},
      {"bell\x07\x01.wav", "bell.wav"},
      {"movie ... .mp4", "movie.mp4"},
      {"clip\\name.webm", "clipname.webm"},
      {"Ünïcödé 名前.mkv", "Ünïcödé 名前.mkv"},
      {"trail. \n", "trail"},
      // Too long: cut to the limit, a short extension kept, never inside a character.
      {std::string(300, 'n') + ".mp4", std::string(MAX_FILE_NAME_BYTES - 4, 'n') + ".mp4"},
      {"a." + std::string(300, 'x'), "a." + std::string(MAX_FILE_NAME_BYTES - 2, 'x')},
      {"n" + std::string(150, 'x') + "." + std::string(100, 'e'), "n" + std::string(150, 'x') + "." + std::string(88, 'e')},
      {std::string(1, 'a') + [] {
         std::string s;
         // Each 名 is three bytes in UTF-8, so the expected result keeps whole characters only,
         // with no partial one at the cut.
         for (int i = 0; i < 100; ++i) s += "名";
         return s;
       }(), "a" + [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "名";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.name), c.expected) << c.name;
  // When a fallback is given, a name with nothing usable left becomes the fallback instead of the
  // default name.
  EXPECT_EQ(sanitize_file_name("***", "fallback"), "fallback");
  // This holds for every case, including those cut for length.
  for (const auto& c : cases) {
    const auto clean = sanitize_file_name(c.name);
    EXPECT_EQ(clean.find('/'), std::string::npos);
    EXPECT_NE(clean, "..");
  }
}

}  // namespace
}  // namespace vorn::stream
