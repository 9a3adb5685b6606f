#include "daemon/identifiers.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/random.h"

namespace vorn::daemon {

namespace {
std::string random_512_bit_decimal() {
  auto bytes = utils::random_bytes(64);
  boost::multiprecision::cpp_int value;
  boost::multiprecision::import_bits(value, bytes.begin(), bytes.end(), 8);
  return value.str();
}

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

void write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  auto temporary = path;
  temporary += ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + temporary.string());
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::filesystem::remove(temporary);
    throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::rename(temporary, path);
}
}  // namespace

Identifier generate_id(std::optional<std::uint64_t> number) {
  std::string text = number ? std::to_string(*number) : random_512_bit_decimal();
  return utils::sha384(std::string_view(text));
}

std::string load_or_create_installation_id(const std::string& data_dir) {
  auto path = std::filesystem::path(data_dir) / "install_id";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string text(1024, '\0');  // an identifier is ~66 characters; ignore anything huge
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (auto id = trimmed(std::move(text)); !id.empty()) return id;
  }
  std::string id = utils::base58_encode(generate_id());
  write_file_atomically(path, id);
  return id;
}

}  // namespace vorn::daemon
