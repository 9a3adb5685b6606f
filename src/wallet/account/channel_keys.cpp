/*
 * Derives channel signing keys as children of the account key's channel branch. It keeps two
 * pieces of state: the index of the next key to offer in last_known_, and every key derived so far
 * in cache_, keyed by address. generate_next_key walks forward from that index and asks the ledger
 * database whether each public key is already used by a channel of the account.
 * maybe_generate_deterministic_key_for_channel advances the index when a synchronised channel
 * claim carries the key at it.
 */
#include "wallet/account/channel_keys.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/errors.h"
#include "schema/claim.h"
#include "wallet/account/account.h"

namespace vorn::wallet {

std::optional<crypto::PrivateKey> DeterministicChannelKeyManager::root() const {
  const auto& key = account_.private_key();
  // An account without its private key yields no root, so both derivation paths either throw or do
  // nothing.
  if (!key) return std::nullopt;
  return key->child(crypto::KeyPath::CHANNEL);
}

utils::Awaitable<crypto::PrivateKey> DeterministicChannelKeyManager::generate_next_key() {
  const auto base = root();
  if (!base) throw error::ValueError("Cannot derive channel keys on an encrypted or watch-only account.");
  for (;;) {
    crypto::PrivateKey key = base->child(last_known_);
    // The key is cached before the used-check, so keys skipped as used can still be found by
    // address later.
    cache_.insert_or_assign(key.address(), key);
    const auto& pubkey = key.public_key().pubkey_bytes();
    if (!co_await account_.ledger()->db().is_channel_key_used(account_.id(), Bytes(pubkey.begin(), pubkey.end())))
      co_return key;
    ++last_known_;
  }
}

utils::Awaitable<void> DeterministicChannelKeyManager::ensure_cache_primed() {
  if (account_.private_key()) co_await generate_next_key();
}

void DeterministicChannelKeyManager::maybe_generate_deterministic_key_for_channel(const Output& txo) {
  const auto base = root();
  if (!base || !txo.is_claim()) return;
  const schema::Claim* decoded = txo.can_decode_claim();
  if (!decoded || !decoded->is_channel()) return;
  schema::Claim claim = *decoded;  // the kind accessors are not const
  Bytes public_key;
  try {
    public_key = claim.channel().public_key_bytes();
  } catch (const std::exception&) {
    return;  // a key we cannot read is not ours
  }
  crypto::PrivateKey next = base->child(last_known_);
  const auto& ours = next.public_key().pubkey_bytes();
  // Only the key at exactly last_known_ counts; a claim carrying a later index's key leaves the
  // index where it is.
  if (public_key.size() != ours.size() || !std::equal(ours.begin(), ours.end(), public_key.begin())) return;
  cache_.insert_or_assign(next.address(), next);
  ++last_known_;
}

std::optional<crypto::PrivateKey> DeterministicChannelKeyManager::get_private_key_from_cache(
    const std::string& address) const {
  const auto found = cache_.find(address);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vorn::wallet
