#pragma once
// The service's own database, "vornnet.sqlite": blobs and their announce schedule, streams and
// their blob lists, files, claims and supports, torrents, reflector uploads and DHT contacts.
// Every operation is one transaction on the access layer's writer; the loop only waits.
// Names and paths are stored as lowercase hex of their UTF-8 bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blob/blob_info.h"
#include "db/sqlite_mixin.h"
#include "stream/descriptor/stream_descriptor.h"
#include "utils/clock.h"

namespace vorn::conf {
class Config;
}
namespace vorn::schema {
class Claim;
}

namespace vorn::crypto {
struct Network;
}
namespace vorn::wallet {
class Output;
}

namespace vorn::storage {

using utils::Awaitable;

// A blob row's identity as the blob manager knows it.
struct BlobRecord {
  std::string blob_hash;
  std::int64_t length = 0;
  std::int64_t added_on = 0;
  bool is_mine = false;
};

// (hash, length, added_on): the disk space manager's deletion candidates.
struct StoredBlob {
  std::string blob_hash;
  std::int64_t length = 0;
  std::int64_t added_on = 0;
  bool operator==(const StoredBlob&) const = default;
};

struct BlobDiskUsage {
  std::int64_t total = 0;
  std::int64_t network_storage = 0;
  std::int64_t content_storage = 0;
  std::int64_t private_storage = 0;
};

// A saved DHT contact.
struct KademliaPeerRecord {
  std::vector<std::uint8_t> node_id;  // 48 bytes
  std::string address;
  std::int64_t udp_port = 0;
  std::optional<std::int64_t> tcp_port;
  bool operator==(const KademliaPeerRecord&) const = default;
};

// One stream to rebuild at start-up: its descriptor, its sd blob and the purchase that paid
// for it (raw transaction bytes), if any.
struct StreamToRecover {
  stream::StreamDescriptor descriptor;
  BlobRecord sd_blob;
  std::optional<std::vector<std::uint8_t>> content_fee;
};

// Where and how a file row says a stream's output is.
struct FileRecord {
  std::int64_t rowid = 0;
  std::optional<std::string> stream_hash;
  std::optional<std::string> bt_infohash;
  std::optional<std::string> file_name;           // decoded from hex
  std::optional<std::string> download_directory;  // decoded from hex
  double blob_data_rate = 0;
  std::string status;
  bool saved_file = false;
  std::optional<std::vector<std::uint8_t>> content_fee;  // raw transaction
  std::int64_t added_on = 0;
};

inline constexpr std::int64_t DATA_EXPIRATION = 86400;  // seconds a DHT value lives

// A support of a claim, amounts as VRC decimal text.
struct SupportInfo {
  std::string txid;
  std::int64_t nout = 0;
  std::string claim_id;
  std::string amount;
  std::string address;  // empty when unknown
  bool operator==(const SupportInfo&) const = default;
};

// A claim as saved: from a transaction output, a resolve answer or the API.
struct ClaimInfo {
  std::string txid;
  std::int64_t nout = 0;
  std::string claim_id;
  std::string name;
  std::string amount;  // VRC decimal text
  std::int64_t height = 0;
  std::string address;
  std::int64_t claim_sequence = 0;
  std::shared_ptr<const schema::Claim> value;                 // absent: nothing to save
  std::optional<std::vector<SupportInfo>> supports;
  std::shared_ptr<const ClaimInfo> certificate;               // a resolve answer's channel
  std::shared_ptr<const ClaimInfo> claim;                     // a resolve answer's claim
};

// A claim row with its channel's name: what a stream was downloaded or published under.
struct StoredContentClaim {
  std::string claim_id;
  std::string outpoint;  // "txid:nout"
  std::string claim_name;
  std::int64_t amount = 0;  // dewies
  std::int64_t height = 0;
  std::shared_ptr<const schema::Claim> claim;  // absent when the bytes do not decode
  std::string claim_address;
  std::int64_t claim_sequence = 0;
  std::optional<std::string> channel_claim_id;
  std::optional<std::string> channel_name;

  std::string txid() const;
  std::int64_t nout() const;
  // name, claim_id, address, claim_sequence, value, height, amount (VRC), nout, txid,
  // channel_claim_id, channel_name.
  nlohmann::json as_dict() const;
};

// A file of a stream that has a content claim, as listed at start-up.
struct ManagedFileRecord {
  FileRecord file;
  std::string sd_hash;
  std::string key;
  std::string stream_name;          // decoded from hex
  std::string suggested_file_name;  // decoded from hex
  StoredContentClaim claim;
  bool fully_reflected = false;
};

// Refreshes a stream's (or torrent's) in-memory claim after the database linked a new one.
using ContentClaimCallback = std::function<Awaitable<void>()>;

class SQLiteStorage : public db::SQLiteMixin {
 public:
  // `files` runs the file-system checks (a worker pool).
  SQLiteStorage(const conf::Config& conf, std::filesystem::path path, boost::asio::any_io_executor files,
                utils::Clock& clock = utils::system_clock());

  // Blobs.
  Awaitable<void> add_blobs(std::vector<BlobRecord> blobs, bool finished = false);
  Awaitable<std::optional<std::string>> get_blob_status(std::string blob_hash);
  Awaitable<void> update_last_announced_blobs(std::vector<std::string> blob_hashes);
  Awaitable<void> should_single_announce_blobs(std::vector<std::string> blob_hashes, bool immediate = false);
  Awaitable<std::vector<std::string>> get_blobs_to_announce();
  Awaitable<void> delete_blobs_from_db(std::vector<std::string> blob_hashes);
  Awaitable<std::vector<std::string>> get_all_blob_hashes();
  // Network: finished blobs in no stream (sd blobs excepted), largest first. Content: the
  // content blobs of streams with a file, oldest first, then their sd blobs.
  Awaitable<std::vector<StoredBlob>> get_stored_blobs(bool is_mine, bool is_network_blob = false);
  Awaitable<BlobDiskUsage> get_stored_blob_disk_usage();
  // Marks finished blobs that are not among `blob_files` pending; returns the members of
  // `blob_files` that are finished.
  Awaitable<std::set<std::string>> sync_missing_blobs(std::set<std::string> blob_files);

  // Streams and files.
  Awaitable<bool> stream_exists(std::string sd_hash);
  Awaitable<bool> file_exists(std::string sd_hash);
  Awaitable<void> store_stream(BlobRecord sd_blob, stream::StreamDescriptor descriptor);
  // Ordered by position, ending with the terminator (no hash, length 0).
  Awaitable<std::vector<blob::BlobInfo>> get_blobs_for_stream(std::string stream_hash, bool only_completed = false);
  Awaitable<std::optional<std::string>> get_sd_blob_hash_for_stream(std::string stream_hash);
  Awaitable<std::optional<std::string>> get_stream_hash_for_sd_hash(std::string sd_hash);
  Awaitable<std::vector<std::string>> get_all_stream_hashes();
  Awaitable<void> delete_stream(stream::StreamDescriptor descriptor);
  Awaitable<void> delete_torrent(std::string bt_infohash);
  Awaitable<std::int64_t> save_published_file(std::string stream_hash, std::optional<std::string> file_name,
                                               std::optional<std::string> download_directory,
                                               double data_payment_rate, std::string status = "finished",
                                               std::optional<std::vector<std::uint8_t>> content_fee = {},
                                               std::optional<std::int64_t> added_on = {});
  Awaitable<std::int64_t> save_downloaded_file(std::string stream_hash, std::optional<std::string> file_name,
                                                std::optional<std::string> download_directory,
                                                double data_payment_rate,
                                                std::optional<std::vector<std::uint8_t>> content_fee = {},
                                                std::optional<std::int64_t> added_on = {});
  Awaitable<void> update_manually_removed_files_since_last_run();
  Awaitable<std::vector<FileRecord>> get_files();
  Awaitable<void> change_file_status(std::string stream_hash, std::string status);
  Awaitable<void> stop_all_files();
  Awaitable<void> change_file_download_dir_and_file_name(std::string stream_hash,
                                                         std::optional<std::string> download_directory,
                                                         std::optional<std::string> file_name);
  Awaitable<void> save_content_fee(std::string stream_hash, std::optional<std::vector<std::uint8_t>> raw_transaction);
  Awaitable<void> set_saved_file(std::string stream_hash);
  Awaitable<void> clear_saved_file(std::string stream_hash);
  // Rebuilds streams whose rows went missing or stale, keeping each file's existing name,
  // folder and saved state (a file row is only made, in the download folder, when none
  // existed) and its content claim.
  Awaitable<void> recover_streams(std::vector<StreamToRecover> streams, std::string download_directory);

  // Reflector uploads.
  Awaitable<void> update_reflected_stream(std::string sd_hash, std::string reflector_address, bool success = true);
  Awaitable<std::vector<std::string>> get_streams_to_re_reflect();

  // DHT contacts.
  Awaitable<std::vector<KademliaPeerRecord>> get_persisted_kademlia_peers();
  // Replaces every saved contact; duplicates (same node id, or same address and port) keep
  // their first occurrence.
  Awaitable<void> save_kademlia_peers(std::vector<KademliaPeerRecord> peers);

  // Claims and supports.
  Awaitable<void> save_claims(std::vector<ClaimInfo> claim_infos);
  Awaitable<void> save_claims_for_resolve(std::vector<ClaimInfo> claim_infos);
  // save_claims from claim outputs of transactions: amount from dewies, address from the
  // output's script, height from its transaction, claim_sequence -1. Outputs that are no
  // claim, or whose payload does not decode, are left out.
  Awaitable<void> save_claim_from_output(const crypto::Network& network,
                                         std::vector<std::shared_ptr<const wallet::Output>> outputs);
  Awaitable<void> save_supports(std::map<std::string, std::vector<SupportInfo>> supports_by_claim_id);
  Awaitable<std::vector<SupportInfo>> get_supports(std::vector<std::string> claim_ids);
  // Links a stream to a claim outpoint (the claim must be a stream claim of the stream's sd
  // hash, and the stream may only move to another outpoint of the same claim), then runs the
  // stream's callback.
  Awaitable<void> save_content_claim(std::string stream_hash, std::string claim_outpoint);
  Awaitable<void> save_torrent_content_claim(std::string bt_infohash, std::string claim_outpoint, std::int64_t length,
                                             std::string name);
  // The map form with "supports" and "effective_amount" when supports are included; null
  // when the stream has no content claim.
  Awaitable<std::optional<nlohmann::json>> get_content_claim(std::string stream_hash, bool include_supports = true);
  Awaitable<std::optional<nlohmann::json>> get_content_claim_for_torrent(std::string bt_infohash);
  // The same claim as a record (what a managed stream keeps).
  Awaitable<std::optional<StoredContentClaim>> get_stored_content_claim(std::string stream_hash);
  Awaitable<std::vector<ManagedFileRecord>> get_all_vorn_files();

  // Held until removed: a managed stream removes its callback when it goes away.
  void set_content_claim_callback(std::string stream_hash_or_infohash, ContentClaimCallback callback);
  void remove_content_claim_callback(const std::string& stream_hash_or_infohash);

  static const char* const CREATE_TABLES_QUERY;

 protected:
  std::vector<std::string> pragmas() const override;
  std::string create_tables_query() const override;

 private:
  std::int64_t now() const;
  Awaitable<std::int64_t> save_file(std::string stream_hash, std::optional<std::string> file_name,
                                    std::optional<std::string> download_directory, double data_payment_rate,
                                    std::string status, std::optional<std::vector<std::uint8_t>> content_fee,
                                    std::optional<std::int64_t> added_on);

  Awaitable<void> run_content_claim_callback(std::string key);

  const conf::Config& conf_;
  std::map<std::string, ContentClaimCallback> content_claim_callbacks_;
  boost::asio::any_io_executor files_;
  utils::Clock& clock_;
};

}  // namespace vorn::storage
