// The wallet file, its two ciphers, the packed form, the sync hash and merging: checked
// against Python's json, hashlib, zlib and python3-cryptography, and against failures of the
// file system in the middle of a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "error/errors.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "wallet/wallet_crypto.h"
#include "wallet/wallet_storage.h"

namespace vorn::wallet {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_plain(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Files in the folder besides the wallet: a failed save must leave no temporary file.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

crypto::PrivateKey key_from(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::PrivateKey::from_seed(crypto::kMainNet, seed);
}

json account_entry(std::uint8_t n, const std::string& name, json certificates) {
  const auto root = key_from(n);
  json generator = json::object();
  generator["name"] = "deterministic-chain";
  generator["receiving"] = {{"gap", 20}, {"maximum_uses_per_address", 1}};
  generator["change"] = {{"gap", 6}, {"maximum_uses_per_address", 1}};
  json entry = json::object();
  entry["ledger"] = "vrc_mainnet";
  entry["name"] = name;
  entry["seed"] = "";
  entry["encrypted"] = false;
  entry["private_key"] = root.extended_key_string();
  entry["public_key"] = root.public_key().extended_key_string();
  entry["address_generator"] = generator;
  entry["modified_on"] = 1700000000 + n;
  if (!certificates.is_null()) entry["certificates"] = std::move(certificates);
  return entry;
}

json channel_keys(std::initializer_list<std::uint8_t> ns) {
  json keys = json::object();
  for (const auto n : ns) {
    const auto key = key_from(n);
    keys[key.address()] = key.to_pem();
  }
  return keys;
}

// Two accounts, given in descending id order so the hash has to sort them; text beyond ASCII;
// a float, empty containers and nested lists among the preferences.
json sample_document() {
  json document = default_wallet_document();
  document["name"] = "Wall\u00e9t \u2603 \U0001D11E";
  TimestampedPreferences preferences(json::object(), [] { return std::int64_t{1700000123}; });
  preferences.set(std::string(ENCRYPT_ON_DISK), false);
  preferences.set("theme", "d\u00e4rk");
  preferences.set("ratios", json::array({0.1, 1e-05, 1e16, 2.0, -0.0}));
  preferences.set("nothing", json::object());
  preferences.set("lists", json::array({json::array(), json::array({1, json::array({"a"})}), nullptr, true}));
  document["preferences"] = preferences.data();
  json a = account_entry(1, "Account \u00fcne", channel_keys({40, 41}));
  json b = account_entry(2, "second", json::object());
  std::string id_a = key_from(1).address(), id_b = key_from(2).address();
  document["accounts"] = id_a > id_b ? json::array({a, b}) : json::array({b, a});
  return document;
}

std::filesystem::path oracle_script() {
  return (fs::path(__FILE__).parent_path() / "wallet_file_oracle.py").lexically_normal();
}

TEST(WalletFile, PythonReadsWhatWeWriteAndWeReadWhatPythonWrites) {
  if (test::run_process({"/usr/bin/python3", "-c", "import cryptography, bitcoin.base58"}).status != 0)
    GTEST_SKIP() << "needs python3-cryptography and python3-bitcoinlib";
  test::TempDir dir("vorn_wallet_file");
  const json document = sample_document();
  const WalletStorage storage(dir / "default_wallet");
  ::umask(022);
  storage.write(document);

  const std::string password = "p\u00e4ss w\u00f6rd";
  const std::vector<std::string> texts = {"abandon ability able about above absent absorb abstract absurd abuse",
                                          key_from(3).extended_key_string(), "\u00fc"};
  json fields = json::array();
  for (const auto& text : texts) fields.push_back({{"password", password}, {"value", aes_encrypt(password, text)}});
  const std::string packed = pack_wallet(password, document);

  json request = json::object();
  request["file"] = (dir / "default_wallet").string();
  request["fields"] = fields;
  request["packed"] = {{"password", password}, {"value", packed}};
  request["sync"] = {{"document", document}, {"password", password}};
  request["write"] = {{"path", (dir / "python_wallet").string()}, {"document", document}, {"password", password},
                      {"texts", texts}};
  const auto result = test::run_process({"/usr/bin/python3", oracle_script().string()}, request.dump());
  ASSERT_EQ(result.status, 0) << result.output;
  const auto answer = json::parse(result.output);

  EXPECT_EQ(answer["file_as_python_writes_it"], true);
  EXPECT_EQ(answer["file_mode"], "0o600");  // a new wallet file is the owner's alone
  EXPECT_EQ(answer["fields"], json(texts));
  EXPECT_EQ(answer["packed_text"], wallet_json(document));
  EXPECT_EQ(answer["sync_hash"], utils::hex_encode(wallet_sync_hash(document, password)));

  // And back: Python's file, field texts and packed wallet read as the document and texts.
  // (Read in the file's sorted order.)
  EXPECT_EQ(wallet_file_text(WalletStorage(dir / "python_wallet").read()), wallet_file_text(document));
  EXPECT_EQ(read_file(dir / "python_wallet"), wallet_file_text(document));
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(aes_decrypt(password, answer["written_fields"][i].get<std::string>()).text, texts[i]);
  EXPECT_EQ(unpack_wallet(password, answer["written_packed"].get<std::string>()), document);
}

TEST(WalletFile, SyncHashFollowsPasswordPreferencesAndAccounts) {
  const json document = sample_document();
  const auto base = wallet_sync_hash(document, std::nullopt);
  EXPECT_NE(wallet_sync_hash(document, "one"), base);
  EXPECT_NE(wallet_sync_hash(document, "one"), wallet_sync_hash(document, "two"));
  auto renamed = document;
  renamed["accounts"][0]["name"] = "other";
  EXPECT_NE(wallet_sync_hash(renamed, std::nullopt), base);
  auto gap = document;
  gap["accounts"][1]["address_generator"]["receiving"]["gap"] = 21;
  EXPECT_NE(wallet_sync_hash(gap, std::nullopt), base);
  auto preference = document;
  preference["preferences"]["theme"]["ts"] = 1700000124;
  EXPECT_NE(wallet_sync_hash(preference, std::nullopt), base);
  // Account order in the document does not matter; an encrypted account cannot be hashed.
  auto reordered = document;
  std::swap(reordered["accounts"][0], reordered["accounts"][1]);
  EXPECT_EQ(wallet_sync_hash(reordered, std::nullopt), base);
  auto encrypted = document;
  encrypted["accounts"][0]["encrypted"] = true;
  EXPECT_THROW(wallet_sync_hash(encrypted, std::nullopt), error::ValueError);
}

TEST(WalletFile, ReadingMissingOtherAndBrokenFiles) {
  test::TempDir dir("vorn_wallet_read");
  EXPECT_EQ(WalletStorage(dir / "absent").read(), default_wallet_document());
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(WalletStorage().read(), default_wallet_document());

  // Another version, or other keys: the defaults overlaid with the file's keys, version 1.
  write_plain(dir / "old", R"({"version": 0, "name": "Old", "extra": [1]})");
  const json old = WalletStorage(dir / "old").read();
  EXPECT_EQ(old.dump(), R"({"version":1,"name":"Old","preferences":{},"accounts":[],"extra":[1]})");
  write_plain(dir / "current", R"({"accounts": [], "preferences": {"a": 1}, "name": "N", "version": 1})");
  EXPECT_EQ(WalletStorage(dir / "current").read().dump(),
            R"({"accounts":[],"preferences":{"a":1},"name":"N","version":1})");

  // A file that is not a JSON object fails and stays as it was.
  for (const char* text : {"[1, 2]", "\"wallet\"", "null", "{\"version\": 1,", "", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    write_plain(dir / "broken", text, 0640);
    EXPECT_THROW(WalletStorage(dir / "broken").read(), error::ValueError);
    EXPECT_EQ(read_file(dir / "broken"), text);
    EXPECT_EQ(mode_of(dir / "broken"), 0640u);
  }
}

// ---- saving: the old file survives every failure ----

int failing_rename_calls = 0;
// Fails the first rename and lets later ones through, so a writer that deletes the old file
// and tries again would "succeed" with the old file gone in between.
int fail_first_rename(const char* from, const char* to) {
  if (failing_rename_calls++ == 0) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

mode_t mode_at_rename = 0;
int record_mode_then_rename(const char* from, const char* to) {
  struct stat st {};
  ::stat(from, &st);
  mode_at_rename = st.st_mode & 07777;
  return ::rename(from, to);
}

TEST(WalletFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporaryOne) {
  test::TempDir dir("vorn_wallet_rename");
  const auto path = dir / "default_wallet";
  write_plain(path, "old wallet bytes", 0640);
  failing_rename_calls = 0;
  EXPECT_THROW(write_file_atomically(path, "new wallet bytes", fail_first_rename), error::IOError);
  EXPECT_EQ(failing_rename_calls, 1);  // no second attempt
  EXPECT_EQ(read_file(path), "old wallet bytes");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"default_wallet"});
}

TEST(WalletFile, TemporaryFileHasItsFinalPermissionsBeforeTheRename) {
  test::TempDir dir("vorn_wallet_mode");
  const auto path = dir / "default_wallet";
  const mode_t saved_umask = ::umask(077);  // must not narrow an existing file's bits
  write_plain(path, "old", 0644);
  write_file_atomically(path, "new", record_mode_then_rename);
  EXPECT_EQ(mode_at_rename, 0644u);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(read_file(path), "new");

  ::umask(0);  // nor widen a new file's
  const auto fresh = dir / "fresh_wallet";
  write_file_atomically(fresh, "new", record_mode_then_rename);
  EXPECT_EQ(mode_at_rename, 0600u);
  EXPECT_EQ(mode_of(fresh), 0600u);
  ::umask(saved_umask);
}

TEST(WalletFile, SaveThatRunsOutOfFileSizeLeavesTheOldFileWhole) {
  test::TempDir dir("vorn_wallet_fsize");
  const auto path = dir / "default_wallet";
  const std::string old_text = wallet_file_text(default_wallet_document());
  write_plain(path, old_text);
  json big = sample_document();
  big["name"] = std::string(100000, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      WalletStorage(path).write(big);
    } catch (const error::IOError&) {
      ::_exit(3);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the save failed, as an I/O error
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"default_wallet"});
  // Without the limit the same save goes through.
  WalletStorage(path).write(big);
  EXPECT_EQ(wallet_file_text(WalletStorage(path).read()), wallet_file_text(big));
}

// ---- ciphers ----

TEST(WalletCrypto, FieldCipherRoundTripsAndKeepsItsVector) {
  const InitVector iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto once = aes_encrypt("password", "abc", iv);
  EXPECT_EQ(aes_encrypt("password", "abc", iv), once);
  EXPECT_NE(aes_encrypt("password", "abc"), once);
  EXPECT_NE(aes_encrypt("password", "abc"), aes_encrypt("password", "abc"));
  const auto decrypted = aes_decrypt("password", once);
  EXPECT_EQ(decrypted.text, "abc");
  EXPECT_EQ(decrypted.init_vector, iv);
  EXPECT_EQ(utils::base64_decode(once).size(), 32u);
  EXPECT_EQ(aes_decrypt("", aes_encrypt("", "")).text, "");
}

TEST(WalletCrypto, WrongPasswordsAndMalformedFieldTexts) {
  // A wrong key gives bad padding, or now and then padding that passes and a text that is
  // not UTF-8: either way the password is wrong.
  for (int i = 0; i < 64; ++i)
    EXPECT_THROW(aes_decrypt("wrong", aes_encrypt("right", "seed words " + std::to_string(i))),
                 error::InvalidPasswordError);
  EXPECT_THROW(aes_decrypt("pw", aes_encrypt("pw", "\xff\xfe not text")), error::InvalidPasswordError);
  EXPECT_THROW(aes_decrypt("pw", aes_encrypt("pw", "\xed\xa0\x80")), error::InvalidPasswordError);  // a surrogate
  const auto good = utils::base64_decode(aes_encrypt("pw", "abcdefghijklmnopqrstuvwxyz"));  // 16 + 32 bytes
  auto text_of = [&](std::size_t size) {
    return utils::base64_encode(std::span<const std::uint8_t>(good.data(), size));
  };
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{16}, std::size_t{31}, std::size_t{33},
                                 std::size_t{47}}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(aes_decrypt("pw", text_of(size)), error::ValueError);
  }
  EXPECT_EQ(aes_decrypt("pw", text_of(48)).text, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_THROW(aes_decrypt("pw", "not base64!"), error::ValueError);
}

std::string packed_with_header(const std::string& header, std::size_t body = 32) {
  std::string bytes = header + std::string(16 + body, 'k');
  return utils::base64_encode(bytes);
}

TEST(WalletCrypto, PackedWalletHeaderPasswordAndBounds) {
  const json document = sample_document();
  const auto packed = pack_wallet("secret", document);
  const auto raw = utils::base64_decode(packed);
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 12), "s:8192:16:1:");
  EXPECT_EQ(unpack_wallet("secret", packed), document);
  EXPECT_THROW(unpack_wallet("Secret", packed), error::InvalidPasswordError);

  // Other parameters are honoured when they are within bounds.
  const auto small = better_aes_encrypt("pw", std::vector<std::uint8_t>{1, 2, 3}, {1024, 8, 2});
  EXPECT_EQ(better_aes_decrypt("pw", small), (crypto::SecureBytes{1, 2, 3}));

  for (const char* header : {"s:2097152:16:1:", "s:8000:16:1:", "s:0:16:1:", "s:1:16:1:", "s:8192:0:1:",
                             "s:8192:33:1:", "s:8192:16:0:", "s:8192:16:17:", "s:1048576:32:1:",
                             "s:99999999999:16:1:", "s:8192:16:1", "s:-8192:16:1:", "s:81 92:16:1:", "nothing"}) {
    SCOPED_TRACE(header);
    EXPECT_THROW(better_aes_decrypt("pw", packed_with_header(header)), error::ValueError);
  }
  EXPECT_THROW(better_aes_decrypt("pw", packed_with_header("s:8192:16:1:", 0)), error::ValueError);
  EXPECT_THROW(better_aes_decrypt("pw", packed_with_header("s:8192:16:1:", 17)), error::ValueError);
}

TEST(WalletCrypto, UnpackingBoundsTheInflatedSize) {
  // Zeros compress a thousandfold: past the bound, unpacking stops instead of inflating on.
  std::vector<std::uint8_t> zeros(kMaxUnpackedWalletSize + 1, ' ');
  zeros.front() = '{';
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<std::uint8_t> compressed(size);
  ASSERT_EQ(compress2(compressed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  compressed.resize(size);
  const auto packed = better_aes_encrypt("pw", compressed, {1024, 8, 1});
  EXPECT_THROW(unpack_wallet("pw", packed), error::ValueError);
  // Packed text that is no JSON object.
  std::vector<std::uint8_t> list{'[', ']'};
  size = compressBound(2);
  compressed.assign(size, 0);
  ASSERT_EQ(compress2(compressed.data(), &size, list.data(), 2, 6), Z_OK);
  compressed.resize(size);
  EXPECT_THROW(unpack_wallet("pw", better_aes_encrypt("pw", compressed, {1024, 8, 1})), error::ValueError);
}

// ---- preferences and merging ----

TEST(WalletPreferences, LatestSetWinsAndMergeTakesNewerOrEqualTimestamps) {
  std::int64_t now = 100;
  TimestampedPreferences preferences(json::object(), [&] { return now; });
  preferences.set("a", 1);
  now = 105;
  preferences.set("a", 2);
  EXPECT_EQ(preferences.data().dump(), R"({"a":{"value":2,"ts":105}})");
  preferences.set("b", "local");
  preferences.set("c", "local");

  json received = json::parse(R"({"a": {"ts": 104, "value": "older"}, "b": {"ts": 105, "value": "same"},
                                  "c": {"ts": 106, "value": "newer"}, "d": {"ts": 1, "value": "new"}})");
  preferences.merge(received);
  EXPECT_EQ(preferences.to_dict_without_ts().dump(), R"({"a":2,"b":"same","c":"newer","d":"new"})");
  EXPECT_EQ(preferences.get("a"), 2);
  EXPECT_EQ(preferences.get("missing", false), false);
  EXPECT_THROW(preferences.get("missing"), error::KeyError);

  const auto before = preferences.data();
  for (const char* bad : {R"([])", R"({"a": {"value": 3}, "z": {"value": 1, "ts": 999}})",
                          R"({"z": {"value": 1, "ts": "999"}})", R"({"z": 5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(preferences.merge(json::parse(bad)), error::ValueError);
    EXPECT_EQ(preferences.data(), before);  // nothing merged
  }
}

TEST(WalletChannelKeys, MergeKeepsEveryKeyAndReplacesOnlyWithAKeyOfThatAddress) {
  const auto k1 = key_from(51), k2 = key_from(52), k3 = key_from(53), k4 = key_from(54);
  json local = json::object();
  local[k1.address()] = k1.to_pem();
  local[k2.address()] = k2.to_pem();
  local[k3.address()] = "an older PEM text we cannot read";
  json received = json::object();
  received[k1.address()] = "garbage";      // must not replace a good key
  received[k2.address()] = k4.to_pem();    // a key of another address
  received[k3.address()] = k3.to_pem();    // a readable key of that address: replaces
  received[k4.address()] = k4.to_pem();    // new to us
  EXPECT_TRUE(merge_channel_keys(local, received, crypto::kMainNet));
  EXPECT_EQ(local.size(), 4u);
  EXPECT_EQ(local[k1.address()], k1.to_pem());
  EXPECT_EQ(local[k2.address()], k2.to_pem());
  EXPECT_EQ(local[k3.address()], k3.to_pem());
  EXPECT_EQ(local[k4.address()], k4.to_pem());
  EXPECT_FALSE(merge_channel_keys(local, received, crypto::kMainNet));  // nothing new the second time
}

TEST(WalletChannelKeys, MigrationReKeysReadableKeysAndKeepsTheRestWithALogLine) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  log::Options options;
  options.console = false;
  options.sinks = {sink};
  log::configure(options);

  const auto k1 = key_from(61), k2 = key_from(62);
  json keys = json::object();
  keys["claim-id-named"] = k1.to_pem();  // an old entry named otherwise: re-keyed
  keys[k2.address()] = k2.to_pem();
  keys["broken"] = "-----BEGIN EC PRIVATE KEY-----\nnot base64\n-----END EC PRIVATE KEY-----\n";
  keys["number"] = 7;
  const json migrated = migrate_channel_keys(keys, crypto::kMainNet);
  log::configure(log::Options{});

  json expected = json::object();
  expected[k1.address()] = k1.to_pem();
  expected[k2.address()] = k2.to_pem();
  expected["broken"] = keys["broken"];
  expected["number"] = 7;
  EXPECT_EQ(migrated, expected);
  EXPECT_NE(lines.str().find("broken"), std::string::npos) << lines.str();
  EXPECT_NE(lines.str().find("number"), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("not base64"), std::string::npos);  // never the text itself
  // Already migrated keys stay as they are.
  EXPECT_EQ(migrate_channel_keys(migrated, crypto::kMainNet), migrated);
}

}  // namespace
}  // namespace vorn::wallet
