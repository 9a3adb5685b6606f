/*
 * Keeps the daemon's SQLite state: blobs, streams and their blob lists, file rows, torrents,
 * reflector upload records and DHT peers. Each public coroutine wraps its SQL in a lambda over a
 * Connection and awaits database().run, run_with_foreign_keys_disabled or execute, so the
 * statements of one call run together on the database's side. File-system checks go instead
 * through utils::run_blocking on the files_ executor. Names and folders are stored as hex of their
 * bytes. store_stream_rows and delete_stream_rows are shared by storing, deleting and recovering
 * streams.
 */
#include "storage/storage.h"

#include "storage/rows.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "conf/config.h"
#include "utils/hex.h"
#include "utils/run_blocking.h"

namespace vorn::storage {

namespace fs = std::filesystem;
using db::Connection;
using db::Params;
using db::Row;
using db::Value;

// Every statement uses "if not exists", so running the script on an existing database leaves its
// tables and rows as they are. A stream's blob list ends in a stream_blob row whose blob_hash is
// null. select rowid, * on file relies on the column order given here.
const char* const SQLiteStorage::CREATE_TABLES_QUERY = R"SQL(
create table if not exists blob (
    blob_hash char(96) primary key not null,
    blob_length integer not null,
    next_announce_time integer not null,
    should_announce integer not null default 0,
    status text not null,
    last_announced_time integer,
    single_announce integer,
    added_on integer not null,
    is_mine integer not null default 0
);

create table if not exists stream (
    stream_hash char(96) not null primary key,
    sd_hash char(96) not null references blob,
    stream_key text not null,
    stream_name text not null,
    suggested_filename text not null
);

create table if not exists stream_blob (
    stream_hash char(96) not null references stream,
    blob_hash char(96) references blob,
    position integer not null,
    iv char(32) not null,
    primary key (stream_hash, blob_hash)
);

create table if not exists claim (
    claim_outpoint text not null primary key,
    claim_id char(40) not null,
    claim_name text not null,
    amount integer not null,
    height integer not null,
    serialized_metadata blob not null,
    channel_claim_id text,
    address text not null,
    claim_sequence integer not null
);

create table if not exists torrent (
    bt_infohash char(20) not null primary key,
    tracker text,
    length integer not null,
    name text not null
);

create table if not exists torrent_node (
    bt_infohash char(20) not null references torrent,
    host text not null,
    port integer not null
);

create table if not exists torrent_tracker (
    bt_infohash char(20) not null references torrent,
    tracker text not null
);

create table if not exists torrent_http_seed (
    bt_infohash char(20) not null references torrent,
    http_seed text not null
);

create table if not exists file (
    stream_hash char(96) references stream,
    bt_infohash char(20) references torrent,
    file_name text,
    download_directory text,
    blob_data_rate real not null,
    status text not null,
    saved_file integer not null,
    content_fee text,
    added_on integer not null
);

create table if not exists content_claim (
    stream_hash char(96) references stream,
    bt_infohash char(20) references torrent,
    claim_outpoint text unique not null references claim
);

create table if not exists support (
    support_outpoint text not null primary key,
    claim_id text not null,
    amount integer not null,
    address text not null
);

create table if not exists reflected_stream (
    sd_hash text not null,
    reflector_address text not null,
    timestamp integer,
    primary key (sd_hash, reflector_address)
);

create table if not exists peer (
    node_id char(96) not null primary key,
    address text not null,
    udp_port integer not null,
    tcp_port integer,
    unique (address, udp_port)
);

create index if not exists blob_data on blob(blob_hash, blob_length, is_mine);
)SQL";

using namespace detail;

namespace {

// Collects the first column of each row as text, in row order.
std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row[0].as_text());
  return out;
}

// An absent fee becomes SQL null. Otherwise the raw bytes are stored as hex text, which
// file_record decodes back.
Value fee_value(const std::optional<std::vector<std::uint8_t>>& raw) {
  if (!raw) return nullptr;
  return utils::hex_encode(*raw);
}

// Content blobs are stored with should_announce 0 and the sd blob with 1. The terminator, with its
// null hash, gets no blob row. Insert or ignore leaves rows that already exist, including their
// status, untouched.
void store_stream_rows(Connection& c, const BlobRecord& sd_blob, const stream::StreamDescriptor& descriptor) {
  std::vector<Params> blob_rows;
  for (const auto& info : descriptor.blobs()) {
    if (!info.blob_hash) continue;
    blob_rows.push_back({*info.blob_hash, info.length, 0, 0, "pending", 0, 0, info.added_on, info.is_mine});
  }
  blob_rows.push_back({sd_blob.blob_hash, sd_blob.length, 0, 1, "pending", 0, 0, sd_blob.added_on, sd_blob.is_mine});
  c.execute_many(
      "insert or ignore into blob (blob_hash, blob_length, next_announce_time, should_announce, status, "
      "last_announced_time, single_announce, added_on, is_mine) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      blob_rows);
  c.execute("insert or ignore into stream values (?, ?, ?, ?, ?)",
            {descriptor.stream_hash(), sd_blob.blob_hash, descriptor.key(), hex_text(descriptor.stream_name()),
             hex_text(descriptor.suggested_file_name())});
  // A terminator's NULL hash never conflicts with the primary key: store it once only.
  const bool has_terminator =
      c.fetch_one("select 1 from stream_blob where stream_hash = ? and blob_hash is null", {descriptor.stream_hash()})
          .has_value();
  std::vector<Params> stream_blob_rows;
  for (const auto& info : descriptor.blobs()) {
    // A terminator row is added only when the stream has none yet, because a null blob_hash never
    // collides in the primary key and would otherwise be stored again on each call.
    if (!info.blob_hash && has_terminator) continue;
    stream_blob_rows.push_back({descriptor.stream_hash(), Value(info.blob_hash), info.blob_num, info.iv});
  }
  c.execute_many("insert or ignore into stream_blob values (?, ?, ?, ?)", stream_blob_rows);
  // This is needed because the insert above ignores an sd blob row that already existed, possibly
  // with should_announce 0.
  c.execute("update blob set should_announce = 1 where blob_hash = ?", {sd_blob.blob_hash});
}

// Collects every blob hash the stream may own, from both the stored rows and the descriptor,
// including both sd hashes. The hashes are sorted and deduplicated, then the rows that reference
// the stream are deleted before the stream row itself. Both callers run this with foreign keys
// disabled.
void delete_stream_rows(Connection& c, const stream::StreamDescriptor& descriptor) {
  std::vector<std::string> blob_hashes;
  for (const auto& row : c.fetch_all("select blob_hash from stream_blob where stream_hash = ? and blob_hash is not null",
                                     {descriptor.stream_hash()}))
    blob_hashes.push_back(row[0].as_text());
  for (const auto& info : descriptor.blobs())
    if (info.blob_hash) blob_hashes.push_back(*info.blob_hash);
  const auto sd_hash = c.fetch_one("select sd_hash from stream where stream_hash = ?", {descriptor.stream_hash()});
  if (sd_hash) blob_hashes.push_back((*sd_hash)[0].as_text());
  if (descriptor.sd_hash()) blob_hashes.push_back(*descriptor.sd_hash());
  std::sort(blob_hashes.begin(), blob_hashes.end());
  blob_hashes.erase(std::unique(blob_hashes.begin(), blob_hashes.end()), blob_hashes.end());
  c.execute("delete from content_claim where stream_hash = ?", {descriptor.stream_hash()});
  c.execute("delete from file where stream_hash = ?", {descriptor.stream_hash()});
  c.execute("delete from stream_blob where stream_hash = ?", {descriptor.stream_hash()});
  c.execute("delete from stream where stream_hash = ?", {descriptor.stream_hash()});
  // The blob deletes run in slices of at most db::MAX_QUERY_VARIABLES hashes. With 900, for
  // example, 2000 hashes take three statements of 900, 900 and 200.
  for_each_slice(blob_hashes, [&](const std::string& m, const Params& params) {
    c.execute(with_marks("delete from blob where blob_hash in ({})", m), params);
  });
}

}  // namespace

// files_ is the executor used for blocking file-system checks in save_file and
// update_manually_removed_files_since_last_run.
SQLiteStorage::SQLiteStorage(const conf::Config& conf, fs::path path, boost::asio::any_io_executor files,
                             utils::Clock& clock)
    : db::SQLiteMixin(std::move(path)), conf_(conf), files_(std::move(files)), clock_(clock) {}

std::vector<std::string> SQLiteStorage::pragmas() const {
  // Outside any transaction: inside one, SQLite ignores the first and refuses the second.
  return {"pragma foreign_keys = on", "pragma journal_mode = wal"};
}

std::string SQLiteStorage::create_tables_query() const { return CREATE_TABLES_QUERY; }

// Clock time is floored to whole seconds, so 1700.9 is stored as 1700.
std::int64_t SQLiteStorage::now() const { return static_cast<std::int64_t>(std::floor(clock_.time())); }

// ---------------------------------------------------------------------------------------------
// Blobs

Awaitable<void> SQLiteStorage::add_blobs(std::vector<BlobRecord> blobs, bool finished) {
  // New rows are inserted and existing ones are left alone. When finished is set, the second pass
  // moves existing rows, for example pending ones, to finished as well.
  std::function<void(Connection&)> work = [blobs = std::move(blobs), finished](Connection& c) {
    std::vector<Params> rows;
    std::vector<std::string> hashes;
    for (const auto& blob : blobs) {
      rows.push_back({blob.blob_hash, blob.length, 0, 0, finished ? "finished" : "pending", 0, 0, blob.added_on,
                      blob.is_mine});
      hashes.push_back(blob.blob_hash);
    }
    c.execute_many(
        "insert or ignore into blob (blob_hash, blob_length, next_announce_time, should_announce, status, "
        "last_announced_time, single_announce, added_on, is_mine) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        rows);
    if (finished) {
      for_each_slice(hashes, [&](const std::string& m, const Params& params) {
        c.execute(with_marks("update blob set status = 'finished' where blob.blob_hash in ({})", m), params);
      });
    }
  };
  co_await database().run(std::move(work));
}

Awaitable<std::optional<std::string>> SQLiteStorage::get_blob_status(std::string blob_hash) {
  std::function<std::optional<std::string>(Connection&)> work = [blob_hash](Connection& c) -> std::optional<std::string> {
    auto row = c.fetch_one("select status from blob where blob_hash = ?", {blob_hash});
    if (!row) return std::nullopt;
    return (*row)[0].as_text();
  };
  auto status = co_await database().run(std::move(work));
  co_return status;
}

Awaitable<void> SQLiteStorage::update_last_announced_blobs(std::vector<std::string> blob_hashes) {
  const auto current = now();
  std::function<void(Connection&)> work = [blob_hashes = std::move(blob_hashes), current](Connection& c) {
    std::vector<Params> rows;
    // Each announced blob becomes due again half of DATA_EXPIRATION later, and any one-off
    // announce request is cleared.
    for (const auto& hash : blob_hashes) rows.push_back({current + DATA_EXPIRATION / 2, current, hash});
    c.execute_many(
        "update blob set next_announce_time = ?, last_announced_time = ?, single_announce = 0 where blob_hash = ?",
        rows);
  };
  co_await database().run(std::move(work));
}

// Only finished blobs are flagged. With immediate, next_announce_time becomes the current second,
// and get_blobs_to_announce needs a strictly earlier time, so the blob is picked once now() has
// moved past it.
Awaitable<void> SQLiteStorage::should_single_announce_blobs(std::vector<std::string> blob_hashes, bool immediate) {
  const auto current = now();
  std::function<void(Connection&)> work = [blob_hashes = std::move(blob_hashes), immediate, current](Connection& c) {
    for (const auto& hash : blob_hashes) {
      if (immediate) {
        c.execute("update blob set single_announce = 1, next_announce_time = ? where blob_hash = ? and status = 'finished'",
                  {current, hash});
      } else {
        c.execute("update blob set single_announce = 1 where blob_hash = ? and status = 'finished'", {hash});
      }
    }
  };
  co_await database().run(std::move(work));
}

Awaitable<std::vector<std::string>> SQLiteStorage::get_blobs_to_announce() {
  const auto current = now();
  const bool head_and_sd_only = conf_.announce_head_and_sd_only();
  // Negative announcer counts are clamped to 0, which gives a limit of 0 and no blobs. For
  // example, 5 announcers fetch at most 50 due blobs, oldest due first.
  const std::int64_t limit = std::max<std::int64_t>(conf_.concurrent_blob_announcers(), 0) * 10;
  std::function<std::vector<std::string>(Connection&)> work = [current, head_and_sd_only, limit](Connection& c) {
    const char* sql = head_and_sd_only
                          ? "select blob_hash from blob where blob_hash is not null and "
                            "(should_announce = 1 or single_announce = 1) and next_announce_time < ? and "
                            "status = 'finished' order by next_announce_time asc limit ?"
                          : "select blob_hash from blob where blob_hash is not null and next_announce_time < ? and "
                            "status = 'finished' order by next_announce_time asc limit ?";
    return texts(c.fetch_all(sql, {current, limit}));
  };
  auto hashes = co_await database().run(std::move(work));
  co_return hashes;
}

Awaitable<void> SQLiteStorage::delete_blobs_from_db(std::vector<std::string> blob_hashes) {
  std::function<void(Connection&)> work = [blob_hashes = std::move(blob_hashes)](Connection& c) {
    for_each_slice(blob_hashes, [&](const std::string& m, const Params& params) {
      c.execute(with_marks("delete from blob where blob_hash in ({})", m), params);
    });
  };
  // Foreign keys are off because stream and stream_blob rows may still reference these blobs.
  co_await database().run_with_foreign_keys_disabled(std::move(work));
}

Awaitable<std::vector<std::string>> SQLiteStorage::get_all_blob_hashes() {
  std::function<std::vector<std::string>(Connection&)> work = [](Connection& c) {
    return texts(c.fetch_all("select blob_hash from blob"));
  };
  auto hashes = co_await database().run(std::move(work));
  co_return hashes;
}

Awaitable<std::vector<StoredBlob>> SQLiteStorage::get_stored_blobs(bool is_mine, bool is_network_blob) {
  std::function<std::vector<StoredBlob>(Connection&)> work = [is_mine, is_network_blob](Connection& c) {
    std::vector<Row> rows;
    // Network blobs are ordered largest first, then oldest first.
    if (is_network_blob) {
      // Blobs in no stream's list, but never a stream's sd blob: that is in no list either.
      rows = c.fetch_all(
          "select blob.blob_hash, blob.blob_length, blob.added_on from blob left join stream_blob using (blob_hash) "
          "where stream_blob.stream_hash is null and blob.is_mine = ? and blob.status = 'finished' "
          "and blob.blob_hash not in (select sd_hash from stream) "
          "order by blob.blob_length desc, blob.added_on asc",
          {is_mine});
    } else {
      // Only blobs in the list of a stream that has a file row are returned. The sd blobs of such
      // streams are appended after them, so the combined list is not sorted as one.
      rows = c.fetch_all(
          "select blob.blob_hash, blob.blob_length, blob.added_on from blob "
          "join stream_blob using (blob_hash) cross join stream using (stream_hash) cross join file using (stream_hash) "
          "where blob.is_mine = ? and blob.status = 'finished' order by blob.added_on asc, blob.blob_length asc",
          {is_mine});
      auto sd_rows = c.fetch_all(
          "select blob.blob_hash, blob.blob_length, blob.added_on from blob "
          "join stream on blob.blob_hash = stream.sd_hash join file using (stream_hash) "
          "where blob.is_mine = ? order by blob.added_on asc",
          {is_mine});
      rows.insert(rows.end(), sd_rows.begin(), sd_rows.end());
    }
    std::vector<StoredBlob> blobs;
    blobs.reserve(rows.size());
    for (const auto& row : rows) blobs.push_back({row[0].as_text(), row[1].as_int(), row[2].as_int()});
    return blobs;
  };
  auto blobs = co_await database().run(std::move(work));
  co_return blobs;
}

Awaitable<BlobDiskUsage> SQLiteStorage::get_stored_blob_disk_usage() {
  std::function<BlobDiskUsage(Connection&)> work = [](Connection& c) {
    // The four sums are: all finished non-sd blobs, those in no stream, those in a stream and not
    // mine, and those that are mine. Coalesce makes each sum 0 on an empty table instead of null.
    const auto row = c.fetch_one(
        "select coalesce(sum(blob_length), 0), "
        "coalesce(sum(case when stream_blob.stream_hash is null then blob_length else 0 end), 0), "
        "coalesce(sum(case when stream_blob.stream_hash is not null and blob.is_mine = 0 then blob_length else 0 end), 0), "
        "coalesce(sum(case when blob.is_mine = 1 then blob_length else 0 end), 0) "
        "from blob left join stream_blob using (blob_hash) "
        "where blob.blob_hash not in (select sd_hash from stream) and blob.status = 'finished'");
    return BlobDiskUsage{(*row)[0].as_int(), (*row)[1].as_int(), (*row)[2].as_int(), (*row)[3].as_int()};
  };
  auto usage = co_await database().run(std::move(work));
  co_return usage;
}

Awaitable<std::set<std::string>> SQLiteStorage::sync_missing_blobs(std::set<std::string> blob_files) {
  // Finished rows whose hash is not in blob_files drop back to pending. Only finished hashes
  // present on disk are returned, so files with no finished row are left out.
  std::function<std::set<std::string>(Connection&)> work = [files = std::move(blob_files)](Connection& c) {
    std::set<std::string> finished_and_present;
    std::vector<Params> missing;
    for (const auto& row : c.fetch_all("select blob_hash from blob where status = 'finished'")) {
      const auto& hash = row[0].as_text();
      if (files.contains(hash)) {
        finished_and_present.insert(hash);
      } else {
        missing.push_back({hash});
      }
    }
    c.execute_many("update blob set status = 'pending' where blob_hash = ?", missing);
    return finished_and_present;
  };
  auto present = co_await database().run(std::move(work));
  co_return present;
}

// ---------------------------------------------------------------------------------------------
// Streams and files

Awaitable<bool> SQLiteStorage::stream_exists(std::string sd_hash) {
  std::function<bool(Connection&)> work = [sd_hash](Connection& c) {
    return c.fetch_one("select stream_hash from stream where sd_hash = ? limit 1", {sd_hash}).has_value();
  };
  const bool exists = co_await database().run(std::move(work));
  co_return exists;
}

Awaitable<bool> SQLiteStorage::file_exists(std::string sd_hash) {
  std::function<bool(Connection&)> work = [sd_hash](Connection& c) {
    return c.fetch_one("select file.rowid from file inner join stream using (stream_hash) where stream.sd_hash = ? limit 1",
                       {sd_hash})
        .has_value();
  };
  const bool exists = co_await database().run(std::move(work));
  co_return exists;
}

Awaitable<void> SQLiteStorage::store_stream(BlobRecord sd_blob, stream::StreamDescriptor descriptor) {
  std::function<void(Connection&)> work = [sd_blob = std::move(sd_blob), descriptor = std::move(descriptor)](Connection& c) {
    store_stream_rows(c, sd_blob, descriptor);
  };
  co_await database().run(std::move(work));
}

Awaitable<std::vector<blob::BlobInfo>> SQLiteStorage::get_blobs_for_stream(std::string stream_hash, bool only_completed) {
  const auto current = now();
  std::function<std::vector<blob::BlobInfo>(Connection&)> work = [stream_hash, only_completed, current](Connection& c) {
    // The left join keeps list entries whose blob row is gone. Their added_on falls back to now
    // and their length to 0.
    const auto rows = c.fetch_all(
        "select s.blob_hash, s.position, s.iv, b.added_on, b.blob_length, b.status from stream_blob s "
        "left outer join blob b on b.blob_hash = s.blob_hash where s.stream_hash = ? order by s.position",
        {stream_hash});
    std::vector<blob::BlobInfo> blobs;
    for (const auto& row : rows) {
      blob::BlobInfo info;
      info.blob_hash = row[0].as_optional_text();
      info.blob_num = row[1].as_int();
      info.iv = row[2].as_text();
      info.added_on = row[3].is_null() ? current : row[3].as_int();
      // The length counts only when the blob row exists and, with only_completed, only when its
      // status is finished. For example, a pending blob reads as 0.
      const bool counted = !row[4].is_null() && (!only_completed || (!row[5].is_null() && row[5].as_text() == "finished"));
      info.length = counted ? row[4].as_int() : 0;
      if (!info.blob_hash) info.length = 0;
      blobs.push_back(std::move(info));
      if (!blobs.back().blob_hash) break;  // the terminator ends the list
    }
    return blobs;
  };
  auto blobs = co_await database().run(std::move(work));
  co_return blobs;
}

Awaitable<std::optional<std::string>> SQLiteStorage::get_sd_blob_hash_for_stream(std::string stream_hash) {
  std::function<std::optional<std::string>(Connection&)> work = [stream_hash](Connection& c) -> std::optional<std::string> {
    auto row = c.fetch_one("select sd_hash from stream where stream_hash = ?", {stream_hash});
    if (!row) return std::nullopt;
    return (*row)[0].as_text();
  };
  auto hash = co_await database().run(std::move(work));
  co_return hash;
}

Awaitable<std::optional<std::string>> SQLiteStorage::get_stream_hash_for_sd_hash(std::string sd_hash) {
  std::function<std::optional<std::string>(Connection&)> work = [sd_hash](Connection& c) -> std::optional<std::string> {
    auto row = c.fetch_one("select stream_hash from stream where sd_hash = ?", {sd_hash});
    if (!row) return std::nullopt;
    return (*row)[0].as_text();
  };
  auto hash = co_await database().run(std::move(work));
  co_return hash;
}

Awaitable<std::vector<std::string>> SQLiteStorage::get_all_stream_hashes() {
  std::function<std::vector<std::string>(Connection&)> work = [](Connection& c) {
    return texts(c.fetch_all("select stream_hash from stream"));
  };
  auto hashes = co_await database().run(std::move(work));
  co_return hashes;
}

Awaitable<void> SQLiteStorage::delete_stream(stream::StreamDescriptor descriptor) {
  // The hash is copied before the descriptor is moved into the lambda, so the callback can still
  // be removed afterwards.
  const auto stream_hash = descriptor.stream_hash();
  std::function<void(Connection&)> work = [descriptor = std::move(descriptor)](Connection& c) {
    delete_stream_rows(c, descriptor);
  };
  co_await database().run_with_foreign_keys_disabled(std::move(work));
  // A deleted stream's callback would call into a stream that is gone.
  remove_content_claim_callback(stream_hash);
}

Awaitable<void> SQLiteStorage::delete_torrent(std::string bt_infohash) {
  std::function<void(Connection&)> work = [bt_infohash](Connection& c) {
    static const char* const statements[] = {
        "delete from content_claim where bt_infohash = ?", "delete from torrent_tracker where bt_infohash = ?",
        "delete from torrent_node where bt_infohash = ?",  "delete from torrent_http_seed where bt_infohash = ?",
        "delete from file where bt_infohash = ?",          "delete from torrent where bt_infohash = ?"};
    // The rows that reference the torrent are deleted first and the torrent row last, because they
    // reference it while foreign keys are on.
    for (const char* sql : statements) c.execute(sql, {bt_infohash});
  };
  co_await database().run(std::move(work));
}

Awaitable<std::int64_t> SQLiteStorage::save_file(std::string stream_hash, std::optional<std::string> file_name,
                                                  std::optional<std::string> download_directory,
                                                  double data_payment_rate, std::string status,
                                                  std::optional<std::vector<std::uint8_t>> content_fee,
                                                  std::optional<std::int64_t> added_on) {
  // A name and a folder are stored only as a pair. If either is missing, both are stored as null
  // and the file counts as not saved.
  const bool located = file_name && download_directory;
  // Whether the file is there is a file-system question: asked off the loop.
  bool exists = false;
  if (located) {
    const auto path = fs::path(*download_directory) / *file_name;
    auto check = [path] {
      std::error_code ec;
      return fs::is_regular_file(path, ec);
    };
    exists = co_await utils::run_blocking(files_, std::move(check));
  }
  Params row{stream_hash,
             located ? Value(hex_text(*file_name)) : Value(),
             located ? Value(hex_text(*download_directory)) : Value(),
             data_payment_rate,
             status,
             located && exists,
             fee_value(content_fee),
             added_on.value_or(now())};
  std::function<std::int64_t(Connection&)> work = [row = std::move(row), stream_hash](Connection& c) {
    // The NULL fills bt_infohash, since a stream's file row has no torrent.
    c.execute("insert into file values (?, NULL, ?, ?, ?, ?, ?, ?, ?)", row);
    // Returns the lowest rowid among this stream's file rows, which is the new row only when the
    // stream had none before.
    return c.fetch_one("select rowid from file where stream_hash = ? order by rowid limit 1", {stream_hash})
        ->values()[0]
        .as_int();
  };
  const auto rowid = co_await database().run(std::move(work));
  co_return rowid;
}

Awaitable<std::int64_t> SQLiteStorage::save_published_file(std::string stream_hash, std::optional<std::string> file_name,
                                                           std::optional<std::string> download_directory,
                                                           double data_payment_rate, std::string status,
                                                           std::optional<std::vector<std::uint8_t>> content_fee,
                                                           std::optional<std::int64_t> added_on) {
  const auto rowid = co_await save_file(std::move(stream_hash), std::move(file_name), std::move(download_directory),
                                        data_payment_rate, std::move(status), std::move(content_fee), added_on);
  co_return rowid;
}

Awaitable<std::int64_t> SQLiteStorage::save_downloaded_file(std::string stream_hash, std::optional<std::string> file_name,
                                                            std::optional<std::string> download_directory,
                                                            double data_payment_rate,
                                                            std::optional<std::vector<std::uint8_t>> content_fee,
                                                            std::optional<std::int64_t> added_on) {
  // Downloads always start with status running. Published files pass their status through.
  const auto rowid = co_await save_file(std::move(stream_hash), std::move(file_name), std::move(download_directory),
                                        data_payment_rate, "running", std::move(content_fee), added_on);
  co_return rowid;
}

// Works in three phases: it reads the saved rows, checks the paths off the database on files_,
// then clears the missing ones in one batch. It writes nothing when every file is present.
Awaitable<void> SQLiteStorage::update_manually_removed_files_since_last_run() {
  std::function<std::vector<Row>(Connection&)> list = [](Connection& c) {
    return c.fetch_all(
        "select rowid, file_name, download_directory from file where saved_file = 1 and stream_hash is not null "
        "and file_name is not null and download_directory is not null");
  };
  const auto rows = co_await database().run(std::move(list));
  std::vector<std::pair<std::int64_t, fs::path>> saved;
  for (const auto& row : rows) {
    saved.emplace_back(row[0].as_int(), fs::path(text_of_hex(row[2].as_text())) / text_of_hex(row[1].as_text()));
  }
  auto find_missing = [saved] {
    std::vector<Params> gone;
    for (const auto& [rowid, path] : saved) {
      std::error_code ec;
      // If fs::exists reports an error, it returns false here, so an unreadable path counts as
      // gone and its row is cleared.
      if (!fs::exists(path, ec)) gone.push_back({rowid});
    }
    return gone;
  };
  auto gone = co_await utils::run_blocking(files_, std::move(find_missing));
  if (gone.empty()) co_return;
  std::function<void(Connection&)> clear = [gone = std::move(gone)](Connection& c) {
    c.execute_many("update file set file_name = null, download_directory = null, saved_file = 0 where rowid = ?", gone);
  };
  co_await database().run(std::move(clear));
}

Awaitable<std::vector<FileRecord>> SQLiteStorage::get_files() {
  std::function<std::vector<FileRecord>(Connection&)> work = [](Connection& c) {
    std::vector<FileRecord> files;
    // file_record reads columns by position, so this select must keep rowid first and the table's
    // column order.
    for (const auto& row : c.fetch_all("select rowid, * from file order by rowid")) files.push_back(file_record(row));
    return files;
  };
  auto files = co_await database().run(std::move(work));
  co_return files;
}

Awaitable<void> SQLiteStorage::change_file_status(std::string stream_hash, std::string status) {
  Params params{status, stream_hash};
  // Every file row of the stream is updated. stop_all_files below updates every row in the table.
  co_await database().execute("update file set status = ? where stream_hash = ?", std::move(params));
}

Awaitable<void> SQLiteStorage::stop_all_files() {
  Params params{"stopped"};
  co_await database().execute("update file set status = ?", std::move(params));
}

Awaitable<void> SQLiteStorage::change_file_download_dir_and_file_name(std::string stream_hash,
                                                                      std::optional<std::string> download_directory,
                                                                      std::optional<std::string> file_name) {
  const bool located = download_directory && file_name;
  // As in save_file, the folder and name are stored only together, and otherwise both become null.
  Params params{located ? Value(hex_text(*download_directory)) : Value(),
                               located ? Value(hex_text(*file_name)) : Value(), stream_hash};
  co_await database().execute("update file set download_directory = ?, file_name = ? where stream_hash = ?", std::move(params));
}

Awaitable<void> SQLiteStorage::save_content_fee(std::string stream_hash,
                                                std::optional<std::vector<std::uint8_t>> raw_transaction) {
  Params params{fee_value(raw_transaction), stream_hash};
  co_await database().execute("update file set content_fee = ? where stream_hash = ?", std::move(params));
}

Awaitable<void> SQLiteStorage::set_saved_file(std::string stream_hash) {
  Params params{stream_hash};
  co_await database().execute("update file set saved_file = 1 where stream_hash = ?", std::move(params));
}

Awaitable<void> SQLiteStorage::clear_saved_file(std::string stream_hash) {
  Params params{stream_hash};
  co_await database().execute("update file set saved_file = 0 where stream_hash = ?", std::move(params));
}

// Each stream's content_claim row and first file row are read before delete_stream_rows removes
// them. The stream is then stored again from the descriptor and its file row inserted anew,
// stopped and at rate 0.0. All of this runs with foreign keys disabled.
Awaitable<void> SQLiteStorage::recover_streams(std::vector<StreamToRecover> streams, std::string download_directory) {
  std::function<void(Connection&)> work = [streams = std::move(streams), directory = hex_text(download_directory)](Connection& c) {
    for (const auto& item : streams) {
      const auto& stream_hash = item.descriptor.stream_hash();
      const auto content_claim = c.fetch_one("select * from content_claim where stream_hash = ?", {stream_hash});
      const auto file = c.fetch_one("select * from file where stream_hash = ? order by rowid limit 1", {stream_hash});
      delete_stream_rows(c, item.descriptor);
      store_stream_rows(c, item.sd_blob, item.descriptor);
      if (file) {
        // The file keeps its name, folder and saved state: a name derived again could
        // belong to another download by now.
        c.execute("insert into file values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {stream_hash, (*file)["bt_infohash"], (*file)["file_name"], (*file)["download_directory"], 0.0,
                   "stopped", (*file)["saved_file"], item.content_fee ? fee_value(item.content_fee) : (*file)["content_fee"],
                   (*file)["added_on"]});
      } else {
        // filename() drops any folders in the suggested name, so "a/b.mp4" is saved as "b.mp4" in
        // the given download directory. added_on here comes from std::time, not from clock_.
        const auto file_name = fs::path(item.descriptor.suggested_file_name()).filename().string();
        c.execute("insert into file values (?, NULL, ?, ?, 0.0, 'stopped', 0, ?, ?)",
                  {stream_hash, hex_text(file_name), directory, fee_value(item.content_fee),
                   static_cast<std::int64_t>(std::time(nullptr))});
      }
      // The claim link is restored last, after the stream and file rows it belongs with exist
      // again.
      if (content_claim) c.execute("insert or ignore into content_claim values (?, ?, ?)", content_claim->values());
    }
  };
  co_await database().run_with_foreign_keys_disabled(std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Reflector uploads and DHT contacts

Awaitable<void> SQLiteStorage::update_reflected_stream(std::string sd_hash, std::string reflector_address, bool success) {
  // A success records the current time for this reflector. A failure deletes the record, so the
  // stream counts as unreflected.
  if (success) {
    Params params{sd_hash, reflector_address, now()};
  co_await database().execute("insert or replace into reflected_stream values (?, ?, ?)", std::move(params));
  } else {
    Params params{sd_hash, reflector_address};
  co_await database().execute("delete from reflected_stream where sd_hash = ? and reflector_address = ?", std::move(params));
  }
}

Awaitable<std::vector<std::string>> SQLiteStorage::get_streams_to_re_reflect() {
  // Streams with no record, or whose newest record is older than DATA_EXPIRATION seconds, are
  // listed.
  const auto cutoff = now() - DATA_EXPIRATION;
  std::function<std::vector<std::string>(Connection&)> work = [cutoff](Connection& c) {
    return texts(c.fetch_all(
        "select s.sd_hash from stream s left outer join reflected_stream r on s.sd_hash = r.sd_hash "
        "where r.timestamp is null or r.timestamp < ?",
        {cutoff}));
  };
  auto hashes = co_await database().run(std::move(work));
  co_return hashes;
}

Awaitable<std::vector<KademliaPeerRecord>> SQLiteStorage::get_persisted_kademlia_peers() {
  std::function<std::vector<KademliaPeerRecord>(Connection&)> work = [](Connection& c) {
    std::vector<KademliaPeerRecord> peers;
    for (const auto& row : c.fetch_all("select node_id, address, udp_port, tcp_port from peer")) {
      KademliaPeerRecord peer;
      // Node ids are stored as hex and decoded back to raw bytes here.
      peer.node_id = utils::hex_decode(row[0].as_text());
      peer.address = row[1].as_text();
      peer.udp_port = row[2].as_int();
      peer.tcp_port = row[3].as_optional_int();
      peers.push_back(std::move(peer));
    }
    return peers;
  };
  auto peers = co_await database().run(std::move(work));
  co_return peers;
}

Awaitable<void> SQLiteStorage::save_kademlia_peers(std::vector<KademliaPeerRecord> peers) {
  std::function<void(Connection&)> work = [peers = std::move(peers)](Connection& c) {
    std::set<std::string> node_ids;
    std::set<std::pair<std::string, std::int64_t>> endpoints;
    std::vector<Params> rows;
    for (const auto& peer : peers) {
      const auto node_id = utils::hex_encode(peer.node_id);
      // Duplicates of the node_id primary key or of the unique (address, udp_port) pair are
      // skipped, and the first peer wins. For example, peers (id1, h:1), (id2, h:1) and (id1, h:2)
      // keep only the first.
      if (!node_ids.insert(node_id).second || !endpoints.insert({peer.address, peer.udp_port}).second) continue;
      rows.push_back({node_id, peer.address, peer.udp_port, Value(peer.tcp_port)});
    }
    // Clearing the table first replaces the whole stored peer set with this list.
    c.execute("delete from peer");
    c.execute_many("insert into peer (node_id, address, udp_port, tcp_port) values (?, ?, ?, ?)", rows);
  };
  co_await database().run(std::move(work));
}

}  // namespace vorn::storage
