#pragma once
// Reads a stream back: every content blob is checked against its name, decrypted, and the
// plaintext written to a file that appears complete or not at all.

#include <filesystem>

#include "blob/blob.h"
#include "stream/descriptor/stream_descriptor.h"

namespace vorn::stream {

// Blocking. Two threads hash and decrypt alternate blobs while this one writes them out in
// order; at most a few blobs are in memory. Throws CorruptBlobError when a blob file does not
// match its name, IOError when a blob is missing or the output cannot be written; the output
// file is then not created.
void decrypt_stream_to_file(const StreamDescriptor& descriptor, const std::filesystem::path& output_path);

// The same, off the loop.
Awaitable<void> read_stream_to_file(blob::BlobExecutors executors, StreamDescriptor descriptor,
                                    std::filesystem::path output_path);

}  // namespace vorn::stream
