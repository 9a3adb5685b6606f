#pragma once
// Media types and stream types of published files: by extension from a fixed table, with the
// file's magic numbers overriding an extension that does not match its contents.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::schema {

struct MediaTypeEntry {
  std::string_view extension;    // with its dot: ".mp4"
  std::string_view media_type;   // "video/mp4"
  std::string_view stream_type;  // "video"; one of image, audio, video, document, model, binary
};

// The table in the order that settles media types listed under several stream types.
std::span<const MediaTypeEntry> media_type_table();

// (media type, stream type) of a file: from its extension, unless its contents say otherwise.
// A file that cannot be read, or any path when sniff is false, is judged by its extension.
std::pair<std::string, std::string> guess_media_type(std::string_view path, bool sniff = true);
// The stream type of the first table entry with this media type, else "binary".
std::string guess_stream_type(std::string_view media_type);

// The usual extension (with its dot) of the kind the bytes' magic numbers identify, or
// nullopt when they identify none we know. Exposed for tests and callers that hold bytes.
std::optional<std::string> sniff_extension(std::string_view head);

}  // namespace vorn::schema
