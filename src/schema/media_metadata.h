#pragma once
// What a stream claim records about a media file beyond its bytes: width, height and
// duration, read by an outside analyser (the ffprobe one lives with media analysis).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn::schema {

struct MediaMetadata {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::chrono::milliseconds> duration;
};

class MediaMetadataReader {
 public:
  virtual ~MediaMetadataReader() = default;
  // Blocking. Throws when the file cannot be analysed; a field it cannot find stays unset.
  virtual MediaMetadata read(const std::filesystem::path& file_path) const = 0;
};

// Finds nothing: streams published without an analyser get the dimensions they are given.
class NullMediaMetadataReader final : public MediaMetadataReader {
 public:
  MediaMetadata read(const std::filesystem::path&) const override { return {}; }
};

}  // namespace vorn::schema
