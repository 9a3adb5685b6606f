/*
 * Makes 48-byte identifiers by hashing decimal text with SHA-384, and keeps two of them across
 * runs as base58 text in files under a data directory. Both loaders read at most 1 KiB of their
 * file and trim it. The installation id accepts any non-empty text as it stands, while the node id
 * must decode to exactly 48 bytes. When nothing usable is read, a fresh identifier is encoded and
 * written atomically before it is returned, so later calls return the same value. Write failures
 * surface as std::runtime_error carrying the system error's message.
 */
#include "daemon/identifiers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/atomic_file.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/random.h"

namespace vorn::daemon {

namespace {
const auto& logger() {
  static const auto instance = log::get("vorn.daemon");
  return instance;
}

std::string random_512_bit_decimal() {
  auto bytes = utils::random_bytes(64);
  boost::multiprecision::cpp_int value;
  // The 64 bytes are imported most significant first, 8 bits each, so the decimal text runs up to
  // 155 digits.
  boost::multiprecision::import_bits(value, bytes.begin(), bytes.end(), 8);
  return value.str();
}

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  // Empty or all-whitespace text gives an empty string, which callers treat as a missing file.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The trimmed text of a small identifier file; empty when missing. An identifier is ~66
// characters: anything beyond 1 KiB is ignored.
std::string read_identifier_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount shrinks the buffer to the bytes actually read, so a short file leaves no trailing NULs.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return trimmed(std::move(text));
}

void write_identifier(const std::filesystem::path& path, const std::string& text) {
  try {
    utils::write_file_atomically(path, text);
  } catch (const std::system_error& e) {
    throw std::runtime_error(e.what());
  }
}
}  // namespace

Identifier generate_id(std::optional<std::uint64_t> number) {
  // A given number, such as 7, hashes the text "7", so the same number always yields the same
  // identifier.
  std::string text = number ? std::to_string(*number) : random_512_bit_decimal();
  return utils::sha384(std::string_view(text));
}

std::string load_or_create_installation_id(const std::string& data_dir) {
  auto path = std::filesystem::path(data_dir) / "install_id";
  if (auto id = read_identifier_text(path); !id.empty()) return id;
  std::string id = utils::base58_encode(generate_id());
  write_identifier(path, id);
  return id;
}

Identifier load_or_create_node_id(const std::string& data_dir) {
  auto path = std::filesystem::path(data_dir) / "node_id";
  if (auto text = read_identifier_text(path); !text.empty()) {
    std::vector<std::uint8_t> bytes;
    try {
      // A decode exception leaves bytes empty, so bad text fails the size check below and is
      // replaced like a wrong-length value.
      bytes = utils::base58_decode(text);
    } catch (const std::exception&) {
    }
    if (bytes.size() == std::tuple_size_v<Identifier>) {
      Identifier id{};
      std::copy(bytes.begin(), bytes.end(), id.begin());
      return id;
    }
    VLOG_WARNING(logger(), "node_id file {} does not hold a 48-byte identifier; making a new one", path.string());
  }
  Identifier id = generate_id();
  write_identifier(path, utils::base58_encode(id));
  return id;
}

}  // namespace vorn::daemon
