#pragma once
// Channel signing keys derived from the account's root: m/2/i. The manager offers the first
// key no channel of the account uses yet, and learns of channels that take keys as they
// are synchronised.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "crypto/keys.h"
#include "utils/async_fwd.h"

namespace vorn::wallet {

class Account;
class Output;

class DeterministicChannelKeyManager {
 public:
  explicit DeterministicChannelKeyManager(Account& account) : account_(account) {}

  // The key at last_known, or the first after it that no channel of the account carries.
  // The index is not advanced on return: the same key is offered until a channel takes it.
  // error::ValueError while the account has no private key.
  utils::Awaitable<crypto::PrivateKey> generate_next_key();
  // Caches the next key when the account has its private key.
  utils::Awaitable<void> ensure_cache_primed();
  // A channel claim seen while synchronising: when it carries the key at last_known, that
  // key is cached and the next index becomes the one to offer.
  void maybe_generate_deterministic_key_for_channel(const Output& txo);
  std::optional<crypto::PrivateKey> get_private_key_from_cache(const std::string& address) const;

  std::int64_t last_known() const { return last_known_; }

 private:
  std::optional<crypto::PrivateKey> root() const;

  Account& account_;
  std::int64_t last_known_ = 0;
  std::map<std::string, crypto::PrivateKey> cache_;
};

}  // namespace vorn::wallet
