#pragma once
// A chain of our own for header tests: an easy target keeps mining to a few tries per
// block; chunks are served the way a wallet server sends them (raw deflate, base64).

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/hex.h"
#include "wallet/headers.h"

namespace vorn::wallet::testing {

using Chain = std::vector<RawHeader>;

// Difficulty on, no checkpoints, the genesis hash set by mine_chain. The maximum target is
// as easy as retargeting allows: a target times 225 must stay below 2^256, where the
// product wraps. About one hash in 256 meets it.
inline HeaderNetwork easy_network() {
  HeaderNetwork network = HeaderNetwork::testnet();
  network.name = "easy";
  network.max_target = ArithUint256::low_bits(248);
  network.genesis_hash.reset();
  return network;
}

inline std::string display_hash(const RawHeader& header) {
  return Headers::hash_header(std::span<const std::uint8_t>(header));
}

// The next header on top of `chain`: the right bits, a proof of work that meets them. Each
// `salt` gives a different branch; `spacing` seconds after its parent.
inline RawHeader mine_next(const HeaderNetwork& network, const Chain& chain, std::uint32_t salt = 0,
                           std::uint32_t spacing = 1000) {
  const std::uint8_t* current = chain.empty() ? nullptr : chain.back().data();
  const std::uint8_t* previous = chain.size() < 2 ? nullptr : chain[chain.size() - 2].data();
  const ArithUint256 target = Headers::block_target(network, previous, current);
  Header header;
  header.version = 1;
  header.prev_block_hash = chain.empty() ? std::string(64, '0') : display_hash(chain.back());
  char root[65];
  std::snprintf(root, sizeof root, "%056x%08x", 0u, salt * 1000003u + static_cast<std::uint32_t>(chain.size()));
  header.merkle_root = root;
  header.claim_trie_root = std::string(64, 'c');
  header.timestamp = chain.empty() ? 1466646588u : Headers::deserialize(0, chain.back()).timestamp + spacing;
  header.bits = target.to_compact();
  RawHeader raw = Headers::serialize(header);
  for (std::uint32_t nonce = 0;; ++nonce) {
    for (int i = 0; i < 4; ++i) raw[108 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    if (Headers::get_proof_of_work(Headers::block_hash(raw)) <= target) return raw;
  }
}

// Extends `chain` to `length` headers.
inline void mine_to(const HeaderNetwork& network, Chain& chain, std::size_t length, std::uint32_t salt = 0) {
  while (chain.size() < length) chain.push_back(mine_next(network, chain, salt));
}

// A fresh chain and a network whose genesis is its first header.
inline Chain mine_chain(HeaderNetwork& network, std::size_t length) {
  Chain chain;
  mine_to(network, chain, length);
  network.genesis_hash = display_hash(chain.front());
  return chain;
}

// One chain of `length` headers (and its network) shared by every test of the process:
// mining is the slow part of these tests.
inline Chain shared_chain(HeaderNetwork& network, std::size_t length) {
  static HeaderNetwork shared = easy_network();
  static Chain chain;
  mine_to(shared, chain, length);
  shared.genesis_hash = display_hash(chain.front());
  network = shared;
  return Chain(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(length));
}

inline std::vector<std::uint8_t> concat(const Chain& chain, std::size_t from, std::size_t to) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < to && i < chain.size(); ++i) out.insert(out.end(), chain[i].begin(), chain[i].end());
  return out;
}

inline std::string hex_of(const Chain& chain, std::size_t from, std::size_t to) {
  return utils::hex_encode(concat(chain, from, to));
}

// Checkpoint-style hash of 1000 headers from start.
inline std::string chunk_hash_of(const Chain& chain, int start) {
  const auto bytes = concat(chain, static_cast<std::size_t>(start), static_cast<std::size_t>(start + CHUNK_HEADERS));
  return Headers::hash_header(std::span<const std::uint8_t>(bytes));
}

inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

inline std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::vector<std::uint8_t> out(deflateBound(&stream, bytes.size()));
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// What a wallet server answers for a chunk request.
inline std::string chunk_answer(const std::vector<std::uint8_t>& bytes) { return base64_encode(raw_deflate(bytes)); }

}  // namespace vorn::wallet::testing
