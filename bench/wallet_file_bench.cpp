// The wallet file with 1,000 channel keys: an encrypted save beside a bare write, fsync and
// rename of the same bytes, and packing and unpacking beside one scrypt plus zlib (the work
// they cannot avoid).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "crypto/keys.h"
#include "crypto/network.h"
#include "wallet/wallet_crypto.h"
#include "wallet/wallet_storage.h"

namespace {

using json = nlohmann::ordered_json;
using namespace vorn;

// A fixed password, so every round of every benchmark derives from the same input.
constexpr const char* kPassword = "correct horse battery staple";

// n fills the first two seed bytes, giving distinct seeds for n up to 65,535; the document uses 0
// to 1,000.
crypto::PrivateKey key_from(int n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  seed[31] = 1;
  return crypto::PrivateKey::from_seed(crypto::kMainNet, seed);
}

const json& document() {
  // Built once; key 0 is the account root and keys 1 to 1,000 become certificates keyed by their
  // address.
  static const json doc = [] {
    const auto root = key_from(0);
    json certificates = json::object();
    for (int i = 1; i <= 1000; ++i) {
      const auto key = key_from(i);
      certificates[key.address()] = key.to_pem();
    }
    json entry = json::object();
    entry["ledger"] = "vrc_mainnet";
    entry["name"] = "Account #1";
    entry["seed"] = "abandon ability able about above absent absorb abstract absurd abuse access accident";
    entry["encrypted"] = false;
    entry["private_key"] = root.extended_key_string();
    entry["public_key"] = root.public_key().extended_key_string();
    entry["address_generator"] = {{"name", "deterministic-chain"}};
    entry["modified_on"] = 1700000000;
    entry["certificates"] = certificates;
    json d = wallet::default_wallet_document();
    d["accounts"].push_back(entry);
    return d;
  }();
  return doc;
}

// What a save of an encrypted wallet does: encrypt the two secrets, write the file.
void BM_EncryptedSave(benchmark::State& state) {
  const auto path = bench::bench_dir("vorn_wallet_bench") / "encrypted_wallet";
  const wallet::WalletStorage storage(path);
  // Fixed IVs, so every round encrypts the same plaintext to the same bytes.
  const wallet::InitVector seed_iv{1}, key_iv{2};
  for (auto _ : state) {
    // Copied each round so the secrets are never encrypted twice; the copy's cost is part of the
    // timing, and BM_DocumentCopy measures it alone.
    json doc = document();
    auto& entry = doc["accounts"][0];
    entry["seed"] = wallet::aes_encrypt(kPassword, entry["seed"].get<std::string>(), seed_iv);
    entry["private_key"] = wallet::aes_encrypt(kPassword, entry["private_key"].get<std::string>(), key_iv);
    entry["encrypted"] = true;
    storage.write(doc);
  }
  // Counted from the plain document's text, not the encrypted one that was written.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wallet::wallet_file_text(document()).size()));
}
BENCHMARK(BM_EncryptedSave)->Unit(benchmark::kMillisecond);

// The floor: the same number of bytes written, synced and renamed into place.
void BM_BareWriteSyncRename(benchmark::State& state) {
  const auto dir = bench::bench_dir("vorn_wallet_bench");
  const std::string path = (dir / "bare_wallet").string(), tmp = path + ".tmp";
  const std::string text = wallet::wallet_file_text(document());
  for (auto _ : state) {
    // O_TRUNC makes each round rewrite the temporary file from empty.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    // The folder is synced after the rename so that the rename itself reaches the disk.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareWriteSyncRename)->Unit(benchmark::kMillisecond);

void BM_Pack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wallet::pack_wallet(kPassword, document()));
}
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond);

void BM_Unpack(benchmark::State& state) {
  // Packed once outside the loop, so only unpacking is timed.
  const std::string packed = wallet::pack_wallet(kPassword, document());
  for (auto _ : state) benchmark::DoNotOptimize(wallet::unpack_wallet(kPassword, packed));
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);

std::array<std::uint8_t, 32> scrypt_once() {
  std::array<std::uint8_t, 32> key{};
  const std::array<std::uint8_t, 16> salt{7};
  // N 8192, r 16, p 1; the 64 MiB memory cap must cover about 128 * r * N = 16 MiB or the
  // derivation is refused.
  EVP_PBE_scrypt(kPassword, std::char_traits<char>::length(kPassword), salt.data(), salt.size(), 8192, 16, 1,
                 64 << 20, key.data(), key.size());
  return key;
}

// The floor of packing: one scrypt and compressing the document's text.
void BM_ScryptPlusCompress(benchmark::State& state) {
  const std::string text = wallet::wallet_json(document());
  // compressBound is zlib's worst-case output size, so compress2 never runs out of room.
  std::vector<std::uint8_t> out(compressBound(text.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrypt_once());
    // Reset each round because compress2 overwrites it with the compressed length.
    uLongf size = out.size();
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ScryptPlusCompress)->Unit(benchmark::kMillisecond);

// The floor of unpacking: one scrypt and inflating the compressed text.
void BM_ScryptPlusDecompress(benchmark::State& state) {
  const std::string text = wallet::wallet_json(document());
  std::vector<std::uint8_t> compressed(compressBound(text.size()));
  uLongf size = compressed.size();
  // Compressed once outside the loop; size keeps the compressed length that uncompress reads.
  compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_DEFAULT_COMPRESSION);
  std::vector<std::uint8_t> out(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(scrypt_once());
    // Reset each round because uncompress overwrites it with the inflated length.
    uLongf out_size = out.size();
    uncompress(out.data(), &out_size, compressed.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ScryptPlusDecompress)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The file text alone, the part of a save that is neither encryption nor the disk.
void BM_FileText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorn::wallet::wallet_file_text(document()));
}
BENCHMARK(BM_FileText)->Unit(benchmark::kMillisecond);

void BM_DocumentCopy(benchmark::State& state) {
  // The cost of copying the document, which each BM_EncryptedSave round includes.
  for (auto _ : state) benchmark::DoNotOptimize(json(document()));
}
BENCHMARK(BM_DocumentCopy)->Unit(benchmark::kMillisecond);
}  // namespace
