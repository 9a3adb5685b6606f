#pragma once
// Buffers for key material that wipe themselves when they go away.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn::crypto {

// Overwrites memory in a way the optimiser keeps (OPENSSL_cleanse).
void secure_wipe(void* data, std::size_t size) noexcept;
// Comparison in time independent of where the bytes differ (CRYPTO_memcmp).
bool secure_equal(const void* a, const void* b, std::size_t size) noexcept;

// An allocator whose memory is wiped before it is released, so a vector that grows
// or dies leaves no copy of its bytes behind.
template <typename T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <typename U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

// A fixed-size secret (a private key, a seed, a chain code) wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }
  bool operator==(const SecretArray& other) const noexcept { return secure_equal(data(), other.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vorn::crypto
