// Step 5 -> 6: the three files of the older layout become vornnet.sqlite. The new file is
// built under a temporary name and renamed into place once complete, so that whatever sits
// at vornnet.sqlite (a failed earlier attempt) is set aside only when a good one replaces it.

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "storage/migrator/steps.h"
#include "utils/hex.h"

namespace vorn::storage::migrator::detail {

namespace {

using db::Value;

// Any filesystem error is swallowed into false, so an absent or unreadable old file is treated
// exactly like a missing one.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Every table the importer writes to is created here in its revision-6 shape. The file and
// content_claim tables carry references to stream and claim, so with foreign keys on, rows must go
// in parent first.
void create_revision_6_schema(db::Connection& c) {
  c.execute_script(
      "create table if not exists blob (blob_hash char(96) primary key not null, blob_length integer not null, "
      "next_announce_time integer not null, should_announce integer not null default 0, status text not null);");
  // These four tables take their SQL from current_table_sql rather than being spelled out here.
  for (const std::string table : {"stream", "stream_blob", "claim", "support"}) c.execute_script(current_table_sql(table));
  c.execute_script(
      "create table if not exists file (stream_hash text primary key not null references stream, "
      "file_name text not null, download_directory text not null, blob_data_rate real not null, "
      "status text not null);"
      "create table if not exists content_claim (stream_hash text unique not null references file, "
      "claim_outpoint text not null references claim, primary key (stream_hash, claim_outpoint));");
}

// One row of the vorn_files/descriptors/options join, kept as raw db::Value so each column is
// written back unconverted. outpoint is filled by the claim pass and read again when content_claim
// rows are written.
struct OldFile {
  Value rowid, stream_hash, key, stream_name, suggested_file_name, sd_hash, blob_data_rate, status;
  std::optional<std::string> outpoint;  // set when its claim row exists
};

// One vorn_file_blobs row. The stream's final entry, like the terminator in an sd descriptor, may
// have a null blob_hash. It then gets no blob row but still gets its stream_blob row.
struct OldBlob {
  Value blob_hash, position, iv, length;
};

// A blob listed in a valid sd blob.
struct ListedBlob {
  std::string blob_hash;
  std::int64_t length = 0;
};

// True only for a JSON object holding these keys and no others. For example, {"a":1,"b":2} passes
// for {a, b}, but fails for {a} because the size check finds 2 keys against 1.
bool has_exactly(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// The sd blob file of a damaged stream, when it is a well-formed descriptor: its length and
// the blobs it lists.
std::optional<std::pair<std::int64_t, std::vector<ListedBlob>>> read_sd_file(const fs::path& blob_dir,
                                                                          const std::string& sd_hash) {
  // Only a well-formed hash is joined to blob_dir as a file name.
  if (!blob::is_valid_blobhash(sd_hash)) return std::nullopt;
  const auto path = blob_dir / sd_hash;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file or one above MAX_BLOB_SIZE yields nothing. The size also bounds the buffer
  // allocated below.
  if (ec || size > blob::MAX_BLOB_SIZE) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  // A short read means the file changed or is unreadable; it is treated as no descriptor.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  nlohmann::json sd;
  // A parse error only means this stream cannot be repaired, so it is reduced to nullopt rather
  // than thrown.
  try {
    sd = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!has_exactly(sd, {"blobs", "key", "stream_hash", "stream_name", "stream_type", "suggested_file_name"}))
    return std::nullopt;
  const auto& blobs = sd["blobs"];
  if (!blobs.is_array() || blobs.empty()) return std::nullopt;
  std::vector<ListedBlob> listed;
  // Every entry but the last must carry a valid blob_hash and a positive length. The last must
  // have no blob_hash and length 0. With three entries, two ListedBlobs come back, and the third
  // is checked and then dropped by the break.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto& entry = blobs[i];
    const bool last = i + 1 == blobs.size();
    if (last ? !has_exactly(entry, {"length", "blob_num", "iv"})
             : !has_exactly(entry, {"blob_hash", "length", "blob_num", "iv"}))
      return std::nullopt;
    if (!entry["length"].is_number_integer()) return std::nullopt;
    const auto length = entry["length"].get<std::int64_t>();
    if (last ? length != 0 : length <= 0) return std::nullopt;
    if (last) break;
    if (!entry["blob_hash"].is_string()) return std::nullopt;
    const auto hash = entry["blob_hash"].get<std::string>();
    if (!blob::is_valid_blobhash(hash)) return std::nullopt;
    listed.push_back(ListedBlob{hash, length});
  }
  // The file's own size is returned as the sd blob's blob_length.
  return std::make_pair(static_cast<std::int64_t>(size), std::move(listed));
}

// The claim outpoint a file was downloaded under, from the file's own record or else from the
// name its sd hash was claimed with.
std::optional<std::pair<Value, Value>> outpoint_of(db::Connection* files, db::Connection* names, const OldFile& file) {
  // Either old database may be absent (null) or lack the table. The file's own record is keyed by
  // the vorn_files rowid, and both txid and n must be non-null for a match.
  if (files && table_exists(*files, "vorn_file_metadata")) {
    if (auto row = files->fetch_one("select txid, n from vorn_file_metadata where vorn_file = ?", {file.rowid});
        row && !(*row)[0].is_null() && !(*row)[1].is_null())
      return std::make_pair((*row)[0], (*row)[1]);
  }
  // Fallback: the earliest name_metadata row, by rowid, that claimed this sd hash.
  if (names && table_exists(*names, "name_metadata")) {
    if (auto row = names->fetch_one("select txid, n from name_metadata where sd_hash = ? order by rowid", {file.sd_hash});
        row && !(*row)[0].is_null() && !(*row)[1].is_null())
      return std::make_pair((*row)[0], (*row)[1]);
  }
  return std::nullopt;
}

// Inserts the claim row of the outpoint; false when the claim cannot be imported.
bool import_claim(db::Connection& c, db::Connection& names, const std::string& outpoint, const Value& txid,
                  const Value& n) {
  // When several files share an outpoint, the row inserted for the first is kept and the claim
  // cache is not read again.
  if (c.fetch_one("select 1 from claim where claim_outpoint = ?", {outpoint})) return true;  // the first entry wins
  std::optional<db::Row> cached;
  // The lookup needs both cache tables. When several rows match, the lowest rowids are taken.
  if (table_exists(names, "claim_ids") && table_exists(names, "claim_cache")) {
    cached = names.fetch_one(
        "select i.claimId, i.name, c.amount, c.height, c.claim_pb, c.claim_address, c.claim_sequence "
        "from claim_ids i join claim_cache c on c.claim_id = i.claimId where i.txid = ? and i.n = ? "
        "order by i.rowid, c.rowid limit 1",
        {txid, n});
  }
  // On false the caller leaves file.outpoint unset, so the file is still imported but gets no
  // content_claim row.
  if (!cached) {
    VLOG_WARNING(logger(), "claim {} is not in the claim cache; its file is imported without a claim", outpoint);
    return false;
  }
  // The claim protobuf is parsed only to find its signing channel. Any std::exception while
  // parsing drops the claim instead of failing the step.
  const auto bytes = text_or_empty((*cached)[4]);
  std::optional<std::string> channel;
  try {
    channel = schema::Claim::from_bytes(bytes).signing_channel_id();
  } catch (const std::exception& e) {
    VLOG_WARNING(logger(), "claim {} does not parse ({}); its file is imported without a claim", outpoint, e.what());
    return false;
  }
  // Column order: outpoint, claim id, name, amount, height, the protobuf hex-encoded, signing
  // channel, address, sequence.
  c.execute("insert into claim values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {outpoint, (*cached)[0], (*cached)[1], (*cached)[2], (*cached)[3], utils::hex_encode(bytes), Value(channel),
             (*cached)[5], (*cached)[6]});
  return true;
}

// Blob rows go first with insert or ignore. Blobs already copied from blobs.db therefore keep
// their 'finished' status and announce values, and only unknown ones are added as pending. The
// stream row then precedes the stream_blob and file rows that reference it.
void import_file(db::Connection& c, const OldFile& file, const std::vector<OldBlob>& blobs,
                 const std::string& download_directory) {
  for (const auto& blob : blobs) {
    if (blob.blob_hash.is_null()) continue;
    c.execute("insert or ignore into blob values (?, ?, 0, 0, 'pending')", {blob.blob_hash, blob.length});
  }
  c.execute("insert into stream values (?, ?, ?, ?, ?)",
            {file.stream_hash, file.sd_hash, file.key, file.stream_name, file.suggested_file_name});
  for (const auto& blob : blobs)
    c.execute("insert into stream_blob values (?, ?, ?, ?)", {file.stream_hash, blob.blob_hash, blob.position, blob.iv});
  // The file_name column takes stream_name. A null blob_data_rate becomes 0.0 because the column
  // is not null.
  c.execute("insert into file values (?, ?, ?, ?, ?)",
            {file.stream_hash, file.stream_name, download_directory,
             file.blob_data_rate.is_null() ? Value(0.0) : file.blob_data_rate, file.status});
}

// One file inside a savepoint: a failed import leaves nothing behind.
template <typename Fn>
bool in_savepoint(db::Connection& c, Fn&& fn, std::string* failure) {
  // A savepoint nested in the step's transaction. Only a db::SqliteError is rolled back here; any
  // other exception leaves the savepoint open and propagates to migrate_5_to_6's catch-all, which
  // deletes the whole copy.
  c.execute("savepoint import_file");
  try {
    fn();
    c.execute("release import_file");
    return true;
  } catch (const db::SqliteError& e) {
    c.execute("rollback to import_file");
    // The release is still needed after the rollback, because "rollback to" keeps the savepoint on
    // the stack.
    c.execute("release import_file");
    *failure = e.what();
    return false;
  }
}

}  // namespace

void migrate_5_to_6(const StepContext& context) {
  const auto target = context.path("vornnet.sqlite");
  auto building = target;
  building += ".migrating";
  // The copy is always rebuilt from scratch. vornnet.sqlite itself is untouched until the final
  // rename.
  remove_database(building);  // a half-built copy from an interrupted run

  std::unique_ptr<db::Connection> blobs_db, files_db, names_db;
  // Each of the three old files is optional; a missing one simply contributes no rows.
  if (is_file(context.path("blobs.db"))) blobs_db = open_existing(context.path("blobs.db"));
  if (is_file(context.path("vornfile_info.db"))) files_db = open_existing(context.path("vornfile_info.db"));
  if (is_file(context.path("blockchainname.db"))) names_db = open_existing(context.path("blockchainname.db"));
  // The download folder is stored hex-encoded in every imported file row.
  const auto download_directory = utils::hex_encode(context.settings->download_directory.string());

  try {
    auto c = db::Connection::open(building);
    c->execute("pragma foreign_keys = on");
    // Everything below commits together, so a copy that reaches the rename is complete.
    db::Transaction transaction(*c);
    create_revision_6_schema(*c);

    std::int64_t blob_count = 0;
    // Older blobs tables may lack should_announce, which then becomes 0. A null next_announce_time
    // becomes 0. Every copied blob is marked 'finished'.
    if (blobs_db && table_exists(*blobs_db, "blobs")) {
      const bool announce = has_column(*blobs_db, "blobs", "should_announce");
      const auto rows = blobs_db->fetch_all(
          std::string("select blob_hash, blob_length, cast(coalesce(next_announce_time, 0) as integer), ") +
          (announce ? "should_announce" : "0") + " from blobs order by rowid");
      for (const auto& row : rows) {
        c->execute("insert into blob values (?, ?, ?, ?, 'finished')", {row[0], row[1], row[2], row[3]});
        ++blob_count;
      }
    }
    VLOG_INFO(logger(), "migrated {} blobs", blob_count);

    std::vector<OldFile> files;
    // The inner joins skip any vorn_files row lacking its descriptor or options row.
    if (files_db && table_exists(*files_db, "vorn_files")) {
      for (const auto& row : files_db->fetch_all(
               "select f.rowid, f.stream_hash, f.key, f.stream_name, f.suggested_file_name, d.sd_blob_hash, "
               "o.blob_data_rate, o.status from vorn_files f "
               "join vorn_file_descriptors d on d.stream_hash = f.stream_hash "
               "join vorn_file_options o on o.stream_hash = f.stream_hash order by f.rowid")) {
        files.push_back(OldFile{row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7], std::nullopt});
      }
    }

    // The claim pass runs before any file is imported. Each outpoint is counted once: with two
    // files on the same outpoint, the first inserts and counts 1, and the second sees existed,
    // records the outpoint, and adds nothing.
    std::int64_t claim_count = 0;
    for (auto& file : files) {
      auto found = outpoint_of(files_db.get(), names_db.get(), file);
      // Claims are read from the name cache, so without names_db no claim is imported.
      if (!found || !names_db) continue;
      // The outpoint text is txid, a colon, then n.
      const auto outpoint = text_or_empty(found->first) + ":" + text_or_empty(found->second);
      const bool existed = c->fetch_one("select 1 from claim where claim_outpoint = ?", {outpoint}).has_value();
      if (!import_claim(*c, *names_db, outpoint, found->first, found->second)) continue;
      file.outpoint = outpoint;
      if (!existed) ++claim_count;
    }
    VLOG_INFO(logger(), "migrated {} claims", claim_count);

    // Pointers into files stay valid because the vector is not resized after this point.
    std::vector<const OldFile*> imported;
    for (const auto& file : files) {
      std::vector<OldBlob> blobs;
      // files is non-empty only when files_db was opened, so files_db is not null here.
      for (const auto& row : files_db->fetch_all(
               "select blob_hash, position, iv, length from vorn_file_blobs where stream_hash = ? order by position",
               {file.stream_hash}))
        blobs.push_back(OldBlob{row[0], row[1], row[2], row[3]});
      // A file with no blob rows is skipped without a warning and is not counted.
      if (blobs.empty()) continue;
      std::string failure;
      bool ok = in_savepoint(*c, [&] { import_file(*c, file, blobs, download_directory); }, &failure);
      if (!ok) {
        // A damaged stream: its sd blob file, when sound, supplies the rows it lacked.
        const auto sd_hash = text_or_empty(file.sd_hash);
        // The retry runs in a fresh savepoint. The sd blob is inserted as finished with
        // should_announce 1 and its file size as length; its listed blobs go in as pending. If the
        // retry also fails, these repair rows are rolled back with it.
        if (const auto sd = read_sd_file(context.blob_dir(), sd_hash)) {
          ok = in_savepoint(
              *c,
              [&] {
                c->execute("insert or ignore into blob values (?, ?, 0, 1, 'finished')", {sd_hash, sd->first});
                for (const auto& listed : sd->second)
                  c->execute("insert or ignore into blob values (?, ?, 0, 0, 'pending')", {listed.blob_hash, listed.length});
                import_file(*c, file, blobs, download_directory);
              },
              &failure);
        }
      }
      // One unimportable stream is logged and skipped; the rest of the migration continues.
      if (!ok) {
        VLOG_WARNING(logger(), "could not import the stream with sd hash {}: {}", text_or_empty(file.sd_hash), failure);
        continue;
      }
      imported.push_back(&file);
    }
    VLOG_INFO(logger(), "migrated {} files", imported.size());

    std::int64_t content_claims = 0;
    // Written last, so the file and claim rows each content_claim references already exist.
    for (const auto* file : imported) {
      if (!file->outpoint) continue;
      c->execute("insert into content_claim values (?, ?)", {file->stream_hash, *file->outpoint});
      ++content_claims;
    }
    VLOG_INFO(logger(), "migrated {} content claims", content_claims);

    context.hook(StepPoint::before_commit);
    transaction.commit();
  } catch (const HookAbort&) {
    throw;  // as a crash would, it leaves the half-built copy for the next run to discard
  } catch (...) {
    // Only the copy this run was building goes: the old files it came from are untouched.
    std::error_code ec;
    // Errors are ignored so the original exception is the one rethrown.
    for (const auto& companion : companions(building)) fs::remove(companion, ec);
    fs::remove(building, ec);
    throw;
  }

  // The connection went out of scope with the try block, so the finished copy is closed before
  // being renamed.
  std::error_code ec;
  bool leftover = fs::exists(target, ec);
  // A target or any companion file counts as a leftover.
  for (const auto& companion : companions(target)) leftover = leftover || fs::exists(companion, ec);
  if (leftover) {
    VLOG_WARNING(logger(), "detected a failed previous migration to revision 6, repairing it");
    const auto moved = set_aside(target, 5);
    VLOG_WARNING(logger(), "the database left by the failed migration was moved to {}", moved.string());
  }
  // Without an error_code argument, a failed rename throws, leaving the finished copy under its
  // temporary name.
  fs::rename(building, target);
}

}  // namespace vorn::storage::migrator::detail
