#pragma once
// The hashes of the blobs this node holds verified: one object, owned by the blob manager and
// handed to whoever must answer for them (the DHT's data store), so that all see the same set.
// Loop-only.
//
// Kept as 48 raw bytes a hash (a node may hold hundreds of thousands); callers speak the
// lowercase hex names blobs go by. Text that is not such a name is never a member.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::blob {

class CompletedBlobs {
 public:
  using Key = std::array<std::uint8_t, 48>;

  bool contains(std::string_view blob_hash) const {
    const auto key = to_key(blob_hash);
    return key && hashes_.contains(*key);
  }
  void insert(std::string_view blob_hash) {
    if (const auto key = to_key(blob_hash)) hashes_.insert(*key);
  }
  void erase(std::string_view blob_hash) {
    if (const auto key = to_key(blob_hash)) hashes_.erase(*key);
  }
  void clear() noexcept { hashes_.clear(); }
  std::size_t size() const noexcept { return hashes_.size(); }
  bool empty() const noexcept { return hashes_.empty(); }
  // Every member's hex name, in no particular order.
  std::vector<std::string> hex_names() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(hashes_.size());
    for (const auto& key : hashes_) {
      std::string name(96, '0');
      for (std::size_t i = 0; i < key.size(); ++i) {
        name[2 * i] = digits[key[i] >> 4];
        name[2 * i + 1] = digits[key[i] & 0xf];
      }
      out.push_back(std::move(name));
    }
    return out;
  }

 private:
  // The hash is a SHA-384: any eight of its bytes are as good a bucket index as any.
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::size_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return h;
    }
  };
  static std::optional<Key> to_key(std::string_view hex) {
    if (hex.size() != 96) return std::nullopt;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    Key key;
    for (std::size_t i = 0; i < key.size(); ++i) {
      const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
  }

  std::unordered_set<Key, KeyHash> hashes_;
};

}  // namespace vorn::blob
