// Steps 6 -> 7 to 14 -> 15, each on vornnet.sqlite in one transaction.

#include <map>
#include <set>

#include "blob/blob_hash.h"
#include "storage/migrator/steps.h"
#include "storage/storage.h"
#include "stream/descriptor/stream_descriptor.h"

namespace vorn::storage::migrator::detail {

namespace {

using db::Value;

// Opens vornnet.sqlite under the step's directory and holds one transaction for the whole step. A
// step that throws before commit never reaches transaction->commit().
struct Database {
  explicit Database(const StepContext& context) : connection(open_existing(context.path("vornnet.sqlite"))) {
    connection->execute("pragma foreign_keys = off");
    transaction.emplace(*connection);
  }
  // The before_commit hook runs first; a HookAbort thrown there skips the commit.
  void commit(const StepContext& context) {
    context.hook(StepPoint::before_commit);
    transaction->commit();
  }
  db::Connection& operator*() { return *connection; }
  db::Connection* operator->() { return connection.get(); }

  std::unique_ptr<db::Connection> connection;
  std::optional<db::Transaction> transaction;
};

// Checks the column first so a step can run again on a database that already has the column. The
// table and column names are spliced in unquoted.
void add_column_unless_present(db::Connection& c, const std::string& table, const std::string& column,
                               const std::string& definition) {
  if (!has_column(c, table, column)) c.execute("alter table " + table + " add column " + column + " " + definition);
}

}  // namespace

// Blobs remember their last announcement; all are announced again soon.
void migrate_6_to_7(const StepContext& context) {
  Database c(context);
  add_column_unless_present(*c, "blob", "last_announced_time", "integer");
  add_column_unless_present(*c, "blob", "single_announce", "integer");
  // Setting next_announce_time to 0 makes every blob due for announcement at once.
  c->execute("update blob set next_announce_time = 0");
  c.commit(context);
}

void migrate_7_to_8(const StepContext& context) {
  Database c(context);
  // The current statement starts with "if not exists", so running it when the table exists does
  // nothing.
  c->execute_script(current_table_sql("reflected_stream"));
  c.commit(context);
}

// Streams whose records no longer give back their sd hash, in either key order, are removed.
void migrate_8_to_9(const StepContext& context) {
  // Rebuilds each stream's descriptor from its stored rows and keeps the stream only if the
  // computed sd hash matches. Blob rows are read in position order. A stream_blob with no blob row
  // still gets a BlobInfo, just without hash or length. A name or suggested filename that is not
  // valid hex makes the stream invalid.
  Database c(context);
  std::vector<std::string> doomed_files;
  const auto streams = c->fetch_all("select stream_hash, sd_hash, stream_key, stream_name, suggested_filename from stream");
  for (const auto& stream : streams) {
    std::vector<blob::BlobInfo> blobs;
    std::vector<Value> content_hashes;
    for (const auto& row : c->fetch_all(
             "select s.position, s.iv, b.blob_hash, b.blob_length, s.blob_hash from stream_blob s "
             "left join blob b on b.blob_hash = s.blob_hash where s.stream_hash = ? order by s.position",
             {stream[0]})) {
      blob::BlobInfo info;
      info.blob_num = row[0].is_int() ? row[0].as_int() : 0;
      info.iv = text_or_empty(row[1]);
      if (!row[2].is_null()) {
        info.blob_hash = text_or_empty(row[2]);
        info.length = row[3].is_int() ? row[3].as_int() : 0;
      }
      if (!row[4].is_null()) content_hashes.push_back(row[4]);
      blobs.push_back(std::move(info));
    }
    const auto sd_hash = text_or_empty(stream[1]);
    const auto name = unhex(stream[3]);
    const auto suggested = unhex(stream[4]);
    bool valid = false;
    if (name && suggested) {
      const stream::StreamDescriptor descriptor(context.blob_dir(), *name, text_or_empty(stream[2]), *suggested,
                                                std::move(blobs), text_or_empty(stream[0]));
      valid = descriptor.calculate_sd_hash() == sd_hash || descriptor.calculate_old_sort_sd_hash() == sd_hash;
    }
    if (valid) continue;
    VLOG_INFO(logger(), "Stream for descriptor {} is invalid, cleaning it up", sd_hash);
    // Rows that reference the stream are deleted before the stream itself, followed by the sd blob
    // row and each content blob row.
    c->execute("delete from content_claim where stream_hash = ?", {stream[0]});
    c->execute("delete from file where stream_hash = ?", {stream[0]});
    c->execute("delete from stream_blob where stream_hash = ?", {stream[0]});
    c->execute("delete from stream where stream_hash = ?", {stream[0]});
    c->execute("delete from blob where blob_hash = ?", {stream[1]});
    for (const auto& hash : content_hashes) {
      c->execute("delete from blob where blob_hash = ?", {hash});
      const auto text = text_or_empty(hash);
      // Only values passing is_valid_blobhash are later used as file names under blob_dir.
      if (blob::is_valid_blobhash(text)) doomed_files.push_back(text);
    }
  }
  c.commit(context);
  // Only once the rows are gone for good: a crash before the commit keeps both.
  for (const auto& hash : doomed_files) {
    std::error_code ec;
    // The error-code overload is used, so a file that cannot be removed is silently left in place.
    fs::remove(context.blob_dir() / hash, ec);
  }
}

// The sd blob and the first content blob of every stream are announced repeatedly.
void migrate_9_to_10(const StepContext& context) {
  Database c(context);
  // Marks the sd blob of each stream whose first content blob (position 0) is known, together with
  // those first content blobs themselves.
  c->execute(
      "update blob set should_announce = 1 where blob_hash in ("
      "select s.sd_hash from stream s join stream_blob b on b.stream_hash = s.stream_hash "
      "where b.position = 0 and b.blob_hash is not null "
      "union select blob_hash from stream_blob where position = 0 and blob_hash is not null)");
  c.commit(context);
}

// Files record whether their output was written; names that lead nowhere are cleared.
void migrate_10_to_11(const StepContext& context) {
  Database c(context);
  // Either column means the step already ran. The empty transaction is still committed through the
  // hook, so the hook sees every step.
  if (has_column(*c, "file", "content_fee") || has_column(*c, "file", "saved_file")) {
    VLOG_INFO(logger(), "already migrated");
    c.commit(context);
    return;
  }
  struct Saved {
    Value rowid;
    bool saved;
  };
  std::vector<Saved> rows;
  for (const auto& row : c->fetch_all("select rowid, file_name, download_directory from file")) {
    const auto name = text_of(row[1]);
    const auto directory = text_of(row[2]);
    bool saved = false;
    // A raw name or directory that is literally "{stream}", or that is null, counts as not saved.
    if (name && directory && *name != "{stream}" && *directory != "{stream}") {
      const auto decoded_name = unhex(row[1]);
      const auto decoded_directory = unhex(row[2]);
      std::error_code ec;
      // Both values are stored as hex. They are decoded and joined into a path, and a failed
      // existence check counts as not saved.
      saved = decoded_name && decoded_directory && !decoded_name->empty() &&
              fs::exists(fs::path(*decoded_directory) / *decoded_name, ec);
    }
    // Rowids are recorded before the rebuild; rebuild_table copies rowid, so the updates below
    // find the same rows.
    rows.push_back(Saved{row[0], saved});
  }
  // Existing rows get saved_file 0 and content_fee null; saved rows are set to 1 afterwards.
  rebuild_table(*c, "file",
                "create table file (stream_hash text primary key not null references stream, file_name text, "
                "download_directory text, blob_data_rate real not null, status text not null, "
                "saved_file integer not null, content_fee text)",
                {"stream_hash", "file_name", "download_directory", "blob_data_rate", "status", "saved_file", "content_fee"},
                {"stream_hash", "file_name", "download_directory", "blob_data_rate", "status", "0", "null"});
  for (const auto& row : rows) {
    if (row.saved) {
      c->execute("update file set saved_file = 1 where rowid = ?", {row.rowid});
    } else {
      c->execute("update file set file_name = null, download_directory = null where rowid = ?", {row.rowid});
    }
  }
  c.commit(context);
}

void migrate_11_to_12(const StepContext& context) {
  Database c(context);
  // Every existing file gets added_on equal to context.now, spliced into the select as a numeric
  // literal.
  if (has_column(*c, "file", "added_on")) {
    VLOG_INFO(logger(), "already migrated");
    c.commit(context);
    return;
  }
  rebuild_table(*c, "file",
                "create table file (stream_hash text primary key not null references stream, file_name text, "
                "download_directory text, blob_data_rate real not null, status text not null, "
                "saved_file integer not null, content_fee text, added_on integer not null)",
                {"stream_hash", "file_name", "download_directory", "blob_data_rate", "status", "saved_file",
                 "content_fee", "added_on"},
                {"stream_hash", "file_name", "download_directory", "blob_data_rate", "status", "saved_file",
                 "content_fee", std::to_string(context.now)});
  c.commit(context);
}

// Torrents join streams as the source of a file.
void migrate_12_to_13(const StepContext& context) {
  // Only the file table is checked. If file already has bt_infohash, content_claim is not rebuilt
  // either.
  Database c(context);
  if (has_column(*c, "file", "bt_infohash")) {
    VLOG_INFO(logger(), "already migrated");
    c.commit(context);
    return;
  }
  for (const std::string table : {"torrent", "torrent_node", "torrent_tracker", "torrent_http_seed"})
    c->execute_script(current_table_sql(table));
  rebuild_table(*c, "file", current_table_sql("file"),
                {"stream_hash", "bt_infohash", "file_name", "download_directory", "blob_data_rate", "status",
                 "saved_file", "content_fee", "added_on"},
                {"stream_hash", "null", "file_name", "download_directory", "blob_data_rate", "status", "saved_file",
                 "content_fee", "added_on"});
  // Existing links are all stream links, so bt_infohash is null for every copied row.
  rebuild_table(*c, "content_claim", current_table_sql("content_claim"),
                {"stream_hash", "bt_infohash", "claim_outpoint"}, {"stream_hash", "null", "claim_outpoint"});
  c.commit(context);
}

void migrate_13_to_14(const StepContext& context) {
  Database c(context);
  c->execute_script(current_table_sql("peer"));
  c.commit(context);
}

// Blobs gain added_on (0) and is_mine (1: everything known before is the user's own, so the
// disk space manager never removes it). Every table is then rebuilt from the current schema
// text, in its order, so that the result is the very schema a new installation gets.
void migrate_14_to_15(const StepContext& context) {
  // Every current table that exists is renamed, and the whole script then creates every table and
  // index afresh. Tables present only in the script start empty, and tables absent from the script
  // are left alone. Rows are copied in table-name order, because old_columns is a std::map.
  Database c(context);
  c->execute("pragma legacy_alter_table = on");
  const auto tables = current_tables();
  std::map<std::string, std::vector<std::string>> old_columns;
  for (const auto& table : tables) {
    if (!table_exists(*c, table)) continue;
    old_columns[table] = columns_of(*c, table);
    const auto old_name = table + "__migrating";
    c->execute("drop table if exists " + quoted(old_name));
    c->execute("alter table " + quoted(table) + " rename to " + quoted(old_name));
    for (const auto& row : c->fetch_all(
             "select name from sqlite_master where type = 'index' and tbl_name = ? and sql is not null", {old_name}))
      c->execute("drop index " + quoted(text_or_empty(row[0])));
  }
  c->execute_script(SQLiteStorage::CREATE_TABLES_QUERY);
  for (const auto& [table, old] : old_columns) {
    const std::set<std::string> present(old.begin(), old.end());
    std::string into = "rowid", from = "rowid";
    for (const auto& row : c->fetch_all("select name, \"notnull\", dflt_value from pragma_table_info(?)", {table})) {
      const auto column = text_or_empty(row[0]);
      std::string value;
      if (present.contains(column)) {
        value = quoted(column);
      } else if (table == "blob" && column == "added_on") {
        value = "0";
      } else if (table == "blob" && column == "is_mine") {
        value = "1";
      } else if (!row[2].is_null()) {
        continue;  // its default
      } else if (row[1].is_int() && row[1].as_int() == 0) {
        value = "null";
      } else {
        // A not-null column with no default and no old data cannot be filled, so the step throws
        // before commit.
        fail("table " + table + " has no column " + column + " to migrate");
      }
      into += ", " + quoted(column);
      from += ", " + value;
    }
    // rowid is copied along with the data, so rows keep their rowids across the rebuild.
    c->execute("insert into " + quoted(table) + " (" + into + ") select " + from + " from " + quoted(table + "__migrating"));
    c->execute("drop table " + quoted(table + "__migrating"));
  }
  c.commit(context);
}

}  // namespace vorn::storage::migrator::detail
