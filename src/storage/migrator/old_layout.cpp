// Steps 1 -> 2 to 4 -> 5: the older three-file layout (blockchainname.db, blobs.db,
// vornfile_info.db).

#include <set>

#include "storage/migrator/steps.h"

namespace vorn::storage::migrator::detail {

namespace {

// The error_code overload turns a path that cannot be inspected into "not a file" instead of
// throwing, so each step treats it like a missing database and does nothing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Claim names and ids gain the output index n, unknown (-1) for every existing row.
void migrate_1_to_2(const StepContext& context) {
  const auto path = context.path("blockchainname.db");
  // No database file means there is nothing to migrate, and the step ends as a no-op.
  if (!is_file(path)) return;
  auto c = open_existing(path);
  // The hook runs before commit, so a throw from it stops the step before its changes are
  // committed.
  db::Transaction transaction(*c);
  for (const std::string table : {"name_metadata", "claim_ids"}) {
    // Skipping a missing table or one that already has n lets the step run again over a partly
    // migrated file without failing on a duplicate column.
    if (!table_exists(*c, table) || has_column(*c, table, "n")) continue;
    c->execute("alter table " + table + " add column n integer");
    // Without this the new column would hold null, and -1 is the value kept for an unknown output
    // index.
    c->execute("update " + table + " set n = -1");
  }
  context.hook(StepPoint::before_commit);
  transaction.commit();
}

// One row per name, every column required; the first row of a name is the one kept.
void migrate_2_to_3(const StepContext& context) {
  const auto path = context.path("blockchainname.db");
  if (!is_file(path)) return;
  auto c = open_existing(path);
  db::Transaction transaction(*c);
  const bool table = table_exists(*c, "name_metadata");
  const bool temporary = table_exists(*c, "name_metadata_temp");
  if (!table && temporary) {
    // An earlier run stopped between dropping the table and renaming its replacement.
    c->execute("alter table name_metadata_temp rename to name_metadata");
  } else if (table) {
    // A temporary table left by an earlier stopped run is dropped so the create below cannot
    // collide with it.
    c->execute("drop table if exists name_metadata_temp");
    c->execute(
        "create table name_metadata_temp (name text unique not null, txid text not null, n integer not null, "
        "sd_hash text not null)");
    // The unique, not-null columns with insert or ignore in rowid order keep the lowest-rowid row
    // of each name and skip rows with a null value. For example, rows (a, t1), (a, t2) and (b with
    // a null sd_hash) keep only (a, t1), and 2 is logged.
    c->execute(
        "insert or ignore into name_metadata_temp (name, txid, n, sd_hash) "
        "select name, txid, n, sd_hash from name_metadata order by rowid");
    const auto kept = c->fetch_one("select count(*) from name_metadata_temp");
    const auto all = c->fetch_one("select count(*) from name_metadata");
    if ((*kept)[0].as_int() != (*all)[0].as_int())
      VLOG_INFO(logger(), "dropped {} claim name rows (repeated names or missing values)",
                (*all)[0].as_int() - (*kept)[0].as_int());
    // The old table is dropped before the rename, and the branch above recovers a run that stopped
    // between the two.
    c->execute("drop table name_metadata");
    c->execute("alter table name_metadata_temp rename to name_metadata");
  }
  context.hook(StepPoint::before_commit);
  transaction.commit();
}

// Blobs learn whether they are announced repeatedly: sd blobs and the first blob of a stream.
void migrate_3_to_4(const StepContext& context) {
  const auto blobs_path = context.path("blobs.db");
  const auto files_path = context.path("vornfile_info.db");
  const bool has_blobs = is_file(blobs_path);
  const bool has_files = is_file(files_path);
  // With neither file there is nothing to migrate.
  if (!has_blobs && !has_files) return;
  if (!has_blobs) {
    VLOG_INFO(logger(), "blobs.db was not found but vornfile_info.db was found, skipping migration");
    return;
  }
  auto c = open_existing(blobs_path);
  db::Transaction transaction(*c);
  // An existing column is reused, so the add below never runs twice.
  if (has_column(*c, "blobs", "should_announce")) {
    VLOG_INFO(logger(), "should_announce already exists somehow, proceeding anyways");
  } else {
    // The default 0 marks every existing blob as not announced repeatedly until the check below.
    c->execute("alter table blobs add column should_announce integer not null default 0");
  }
  if (!has_files) {
    VLOG_INFO(logger(), "vornfile_info.db was not found, skipping check for should_announce");
  } else {
    // The set removes repeated hashes, so each hash is updated once and the count below can be
    // compared with its size.
    std::set<std::string> hashes;
    {
      auto files = open_existing(files_path);
      for (const auto& row : files->fetch_all("select sd_blob_hash from vorn_file_descriptors"))
        if (auto hash = text_of(row[0])) hashes.insert(*hash);
      for (const auto& row : files->fetch_all("select blob_hash from vorn_file_blobs where position = 0"))
        if (auto hash = text_of(row[0])) hashes.insert(*hash);
    }
    std::int64_t marked = 0;
    for (const auto& hash : hashes) {
      c->execute("update blobs set should_announce = 1 where blob_hash = ?", {hash});
      // changes() counts the rows the last update touched, so a hash with no blobs row adds 0.
      marked += c->changes();
    }
    // This only logs: the marks that were made still commit.
    if (marked != static_cast<std::int64_t>(hashes.size()))
      VLOG_WARNING(logger(), "Some how not all blobs were marked as announceable");
  }
  context.hook(StepPoint::before_commit);
  transaction.commit();
}

// Each stream descriptor remembers the claim outpoint its sd hash was named under.
void migrate_4_to_5(const StepContext& context) {
  const auto files_path = context.path("vornfile_info.db");
  if (!is_file(files_path)) return;
  auto c = open_existing(files_path);
  std::unique_ptr<db::Connection> names;
  // The names database is optional. Without it, every stream gets null txid and n.
  if (is_file(context.path("blockchainname.db"))) names = open_existing(context.path("blockchainname.db"));
  const bool has_names = names && table_exists(*names, "name_metadata");
  db::Transaction transaction(*c);
  // vorn_file is the row id of the stream's vorn_files row.
  c->execute("create table if not exists vorn_file_metadata (vorn_file integer primary key, txid text, n integer)");
  // The inner join lists only descriptors that have a vorn_files row, so other streams get no
  // metadata row.
  for (const auto& row : c->fetch_all(
           "select f.rowid, d.sd_blob_hash from vorn_file_descriptors d join vorn_files f on f.stream_hash = d.stream_hash "
           "order by f.rowid")) {
    db::Value txid, n;
    if (has_names) {
      // The first name row with a matching sd_hash supplies the outpoint. When there is none, both
      // values stay null.
      if (auto found = names->fetch_one("select txid, n from name_metadata where sd_hash = ?", {row[1]})) {
        txid = (*found)[0];
        n = (*found)[1];
      }
    }
    // Keyed by vorn_file, insert or replace overwrites rows from an earlier run instead of failing
    // on the primary key.
    c->execute("insert or replace into vorn_file_metadata (vorn_file, txid, n) values (?, ?, ?)", {row[0], txid, n});
  }
  context.hook(StepPoint::before_commit);
  transaction.commit();
}

}  // namespace vorn::storage::migrator::detail
