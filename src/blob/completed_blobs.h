#pragma once
// The hashes of the blobs this node holds verified: one object, owned by the blob manager and
// handed to whoever must answer for them (the DHT's data store), so that all see the same set.
// Loop-only.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorn::blob {

class CompletedBlobs {
 public:
  bool contains(std::string_view blob_hash) const { return hashes_.contains(std::string(blob_hash)); }
  void insert(std::string blob_hash) { hashes_.insert(std::move(blob_hash)); }
  void erase(std::string_view blob_hash) { hashes_.erase(std::string(blob_hash)); }
  void clear() noexcept { hashes_.clear(); }
  std::size_t size() const noexcept { return hashes_.size(); }
  bool empty() const noexcept { return hashes_.empty(); }
  const std::unordered_set<std::string>& hashes() const noexcept { return hashes_; }

 private:
  std::unordered_set<std::string> hashes_;
};

}  // namespace vorn::blob
