// Media types: the extension table, its conflicts, and files whose contents overrule their
// extension (magic-number fixtures written by the test).
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "schema/media_types.h"
#include "support/temp_dir.h"
#include "utils/hex.h"

namespace vorn::schema {
namespace {

using Pair = std::pair<std::string, std::string>;

// The fixtures are built with explicit lengths because they contain NUL bytes, where the plain
// C-string constructor would stop.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00", 29);
const std::string kMp4 = std::string("\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isomiso2", 24);
const std::string kMkv = std::string(
    "\x1a\x45\xdf\xa3\xa3\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82\x88matroska"
    "\x42\x87\x81\x04\x42\x85\x81\x02", 44);
const std::string kVorbis = std::string(
    "OggS\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x1e"
    "\x01vorbis\x00\x00\x00\x00\x02\x44\xac\x00\x00", 44);

// A stored zip holding a.txt ("hi").
std::string zip_bytes() {
  // The hex text is decoded at run time, so the fixture stays a readable single literal.
  const auto bytes = utils::hex_decode(
      "504b0304140000000000a53d8e5dac2a93d8020000000200000005000000612e7478746869504b0102140314000000"
      "0000a53d8e5dac2a93d80200000002000000050000000000000000000000800100000000612e747874504b05060000"
      "00000100010033000000250000000000");
  // The decoded bytes are copied into a std::string so they can be written the same way as the
  // other fixtures.
  return {bytes.begin(), bytes.end()};
}

// The table holds 156 entries with unique extensions. Each extension starts with a dot and maps to
// one of six stream types, and the first entry is ".a".
TEST(MediaTypes, TableShape) {
  const auto table = media_type_table();
  EXPECT_EQ(table.size(), 156u);
  std::set<std::string_view> extensions;
  const std::set<std::string_view> stream_types{"image", "audio", "video", "document", "model", "binary"};
  for (const auto& entry : table) {
    EXPECT_TRUE(extensions.insert(entry.extension).second) << entry.extension;
    EXPECT_TRUE(entry.extension.starts_with('.')) << entry.extension;
    EXPECT_TRUE(stream_types.contains(entry.stream_type)) << entry.extension;
  }
  EXPECT_EQ(table[0].extension, ".a");
}

// guess_stream_type takes a media type, not a path. When several extensions share a media type,
// the earliest table entry decides, as the trailing notes show, and an unknown media type falls
// back to "binary".
TEST(MediaTypes, StreamTypeOfAMediaTypeIsItsFirstEntry) {
  const struct {
    const char* media_type;
    const char* stream_type;
  } cases[] = {
      {"application/octet-stream", "binary"},  // also .obj, a model
      {"application/postscript", "image"},     // also .eps and .ps, documents
      {"application/x-mpegurl", "audio"},      // also .m3u8, video
      {"application/xml", "binary"},           // also .wsdl, .xpdl, .xsl, documents
      {"video/mp4", "video"},
      {"text/markdown", "document"},
      {"model/stl", "model"},
      {"application/x-unheard-of", "binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_stream_type(c.media_type), c.stream_type) << c.media_type;
}

// None of these paths exists, so the extension alone decides. Matching ignores case, and only the
// part after the last dot of the file name counts ("archive.tar.gz" gives gz). An unknown
// extension becomes "application/x-ext-" followed by it. A leading-dot name, a dot only in a
// directory name, and a trailing dot all count as no extension.
TEST(MediaTypes, ByExtensionWhenTheFileCannotBeRead) {
  const struct {
    const char* path;
    Pair expected;
  } cases[] = {
      {"movie.MKV", {"video/x-matroska", "video"}},
      {"/no/such/dir/song.mp3", {"audio/mpeg", "audio"}},
      {"file.xyz", {"application/x-ext-xyz", "binary"}},
      {"archive.tar.gz", {"application/x-ext-gz", "binary"}},
      {"noextension", {"application/octet-stream", "binary"}},
      {".bashrc", {"application/octet-stream", "binary"}},
      {"dir.d/file", {"application/octet-stream", "binary"}},
      {"trailing.", {"application/octet-stream", "binary"}},
      {"book.EPUB", {"application/epub+zip", "document"}},
      {"x.m3u8", {"application/x-mpegurl", "video"}},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_media_type(c.path), c.expected) << c.path;
}

// Each fixture's content disagrees with its extension or has none to agree with. Recognised
// content wins, but a zip named .cbz keeps the more specific type of its extension. Plain text is
// not recognised, and an empty file falls back to its extension.
TEST(MediaTypes, ContentsOverruleTheExtension) {
  test::TempDir dir;
  // The ofstream is a temporary destroyed at the end of its statement, so the file is flushed and
  // closed before the path is returned and read.
  const auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  const struct {
    std::string name;
    std::string content;
    Pair expected;
  } cases[] = {
      {"picture.jpg", kPng, {"image/png", "image"}},
      {"upload", kMp4, {"video/mp4", "video"}},
      {"movie.mp4", kMkv, {"video/x-matroska", "video"}},
      {"CLIP.MP4", kMp4, {"video/mp4", "video"}},
      {"song.ogg", kVorbis, {"audio/ogg", "audio"}},  // by what the Ogg file carries
      {"data.bin", zip_bytes(), {"application/zip", "binary"}},
      {"comic.cbz", zip_bytes(), {"application/vnd.comicbook+zip", "document"}},  // a synonym of .zip
      {"notes", "just some words\n", {"application/octet-stream", "binary"}},
      {"notes.md", "# not sniffed as text\n", {"text/markdown", "document"}},
      {"empty.png", "", {"image/png", "image"}},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_media_type(write(c.name, c.content)), c.expected) << c.name;

  // Sniffing can be turned off; a directory is never sniffed.
  EXPECT_EQ(guess_media_type(write("also.jpg", kPng), false), (Pair{"image/jpeg", "image"}));
  // A directory named like an audio file is classified by its name alone.
  std::filesystem::create_directory(dir / "folder.mp3");
  EXPECT_EQ(guess_media_type((dir / "folder.mp3").string()), (Pair{"audio/mpeg", "audio"}));

  // sniff_extension looks at bytes alone and yields no value when nothing matches.
  EXPECT_EQ(sniff_extension(kPng), ".png");
  EXPECT_EQ(sniff_extension("plain text"), std::nullopt);
}

}  // namespace
}  // namespace vorn::schema
