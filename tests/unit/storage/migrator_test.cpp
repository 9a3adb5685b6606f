// Upgrading daemon databases of every older revision, against data folders built by an
// independent Python script (fixtures/build_migration_fixtures.py), which also says what each
// must hold afterwards.

#include "storage/migrator/migrator.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blob/blob_hash.h"
#include "conf/config.h"
#include "db/sqlite.h"
#include "error/errors.h"
#include "storage/storage.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/async_support.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace vorn::storage::migrator {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed "current time", passed both to the fixture script on its command line and to
// MigrationSettings::now, so the rows the script predicts and the rows the migrator writes use the
// same clock.
constexpr std::int64_t NOW = 1700009999;
// Both external programs are required; if either is missing, SetUpTestSuite builds no fixtures and
// SetUp skips every MigrationTest.
const std::string SQLITE3 = "/usr/bin/sqlite3";
const std::string PYTHON = "/usr/bin/python3";

// Finds the Python fixture builder in the fixtures folder next to this source file, so the test
// does not depend on the working directory.
fs::path fixture_script() {
  fs::path here = fs::path(__FILE__).parent_path();
  // A relative __FILE__ is relative to the build folder, three levels above this program.
  if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / here;
  return (here / "fixtures" / "build_migration_fixtures.py").lexically_normal();
}

// Reads the whole file as raw bytes; binary mode keeps CR/LF and non-UTF-8 bytes exactly as
// stored. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes the exact bytes given. It plants db_revision texts and corrupt or
// placeholder files for the tests below.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Checks only the bit patterns of lead and continuation bytes: each lead byte fixes how many
// 10xxxxxx bytes must follow, and none may run past the end.
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // n is the count of continuation bytes. For example, 0xC3 >> 5 == 6 gives 1, 0xE6 >> 4 == 14
    // gives 2, 0xF0 >> 3 == 30 gives 3. A stray continuation such as 0x80 (>> 5 == 4) or a byte of
    // 0xF8 or more falls through to 9, which means invalid.
    const std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // For multi-byte sequences the last continuation must sit at i + n < size. For "\xe6\x97", i =
    // 0, n = 2 and 2 >= 2, so it is rejected. For ASCII the extra 1 makes the test always false.
    if (n == 9 || i + n >= text.size() + (n == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    // Skips the lead byte and its n continuations in one step.
    i += n + 1;
  }
  return true;
}

// Turns one SQLite value into the JSON form used by the rows in expected.json, so rows can be
// compared directly. Text that is not UTF-8 becomes {"text_hex": ...}, because nlohmann's dump(),
// used in sorted(), throws on invalid UTF-8 by default.
json value_json(const db::Value& value) {
  const auto& v = value.variant();
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* r = std::get_if<double>(&v)) return *r;
  if (const auto* t = std::get_if<std::string>(&v)) return is_utf8(*t) ? json(*t) : json{{"text_hex", utils::hex_encode(*t)}};
  if (const auto* b = std::get_if<db::Blob>(&v)) return json{{"blob_hex", utils::hex_encode(b->bytes)}};
  // Any other variant alternative, such as an SQL NULL, compares as JSON null.
  return nullptr;
}

// Orders rows by their serialised text. The queries have no ORDER BY, so both sides are sorted the
// same way before EXPECT_EQ.
std::vector<json> sorted(std::vector<json> rows) {
  std::sort(rows.begin(), rows.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return rows;
}

// Builds "select <columns> from <table>" from a JSON array of column names. For example, ["rowid",
// "stream_hash"] on file gives "select rowid, stream_hash from file". Each row becomes a JSON
// array in that column order.
std::vector<json> dump_table(const fs::path& database, const std::string& table, const json& columns) {
  auto c = db::Connection::open(database);
  std::string sql = "select ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].get<std::string>();
  std::vector<json> rows;
  for (const auto& row : c->fetch_all(sql + " from " + table)) {
    json out = json::array();
    for (const auto& value : row.values()) out.push_back(value_json(value));
    rows.push_back(out);
  }
  return sorted(rows);
}

// Scrapes table names out of the storage layer's creation script. Each lowercase "create table if
// not exists " is followed up to the next space, so "create table if not exists blob (" yields
// "blob". A table written any other way would not be listed or described.
std::vector<std::string> current_tables() {
  std::vector<std::string> tables;
  const std::string script = SQLiteStorage::CREATE_TABLES_QUERY;
  const std::string prefix = "create table if not exists ";
  // Searching again from at + 1 moves past the match just handled, so every occurrence is found
  // once.
  for (auto at = script.find(prefix); at != std::string::npos; at = script.find(prefix, at + 1)) {
    const auto start = at + prefix.size();
    tables.push_back(script.substr(start, script.find(' ', start) - start));
  }
  return tables;
}

// The schema as the sqlite3 program shows it.
std::string describe(const fs::path& database) {
  std::string commands = ".schema\n";
  for (const auto& table : current_tables()) {
    commands += ".print -- " + table + "\n";
    commands += "pragma table_info(" + table + ");\npragma foreign_key_list(" + table + ");\npragma index_list(" +
                table + ");\n";
  }
  // The integrity check result becomes part of the text, so a damaged file cannot match the fresh
  // schema.
  commands += "pragma integrity_check;\n";
  const auto result = test::run_process({SQLITE3, database.string()}, commands);
  EXPECT_EQ(result.status, 0);
  return result.output;
}

// The reference schema is computed once per process (a function-local static). It comes from a new
// database built with the storage layer's own creation script and described in the same way as
// migrated databases.
const std::string& fresh_schema() {
  static const std::string text = [] {
    test::TempDir dir{"vorn_fresh_db"};
    {
      auto c = db::Connection::open(dir / "vornnet.sqlite");
      c->execute_script(std::string("pragma foreign_keys = on; pragma journal_mode = wal;") +
                        SQLiteStorage::CREATE_TABLES_QUERY);
    }
    return describe(dir / "vornnet.sqlite");
  }();
  return text;
}

// Copies a whole folder tree, replacing files that already exist at the target.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Fixtures are built once for the whole suite into a shared temp folder. Each test works on copies
// placed in its own work_ folder, so a migration run in place never alters the fixtures other
// tests read.
class MigrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::program_exists(SQLITE3) || !test::program_exists(PYTHON)) return;
    fixtures_ = new test::TempDir("vorn_migration_fixtures");
    // The script receives the output folder and NOW. For each revision N it writes rev_N/data,
    // rev_N/downloads and rev_N/expected.json, as used by fixture(), settings_for() and
    // expected().
    const auto result = test::run_process({PYTHON, fixture_script().string(), fixtures_->path().string(), std::to_string(NOW)});
    ASSERT_EQ(result.status, 0) << result.output;
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    if (!fixtures_) GTEST_SKIP() << "needs " << SQLITE3 << " and " << PYTHON;
  }

  static fs::path fixture(int revision) { return fixtures_->path() / ("rev_" + std::to_string(revision)); }
  static json expected(int revision) { return json::parse(read_file(fixture(revision) / "expected.json")); }

  // A copy of a fixture's data folder, migrated in place by the test.
  fs::path copy_of(int revision) {
    // The counter keeps several copies in one test apart. For example, two copies of revision 1
    // become data_1_0 and data_1_1.
    const auto data = work_ / ("data_" + std::to_string(revision) + "_" + std::to_string(copies_++));
    copy_tree(fixture(revision) / "data", data);
    return data;
  }

  static MigrationSettings settings_for(int revision) {
    MigrationSettings settings;
    // Downloads point at the shared fixture folder, not a copy. Only the data folder is migrated
    // in place.
    settings.download_directory = fixture(revision) / "downloads";
    settings.now = NOW;
    return settings;
  }

  // What every upgrade to 15 must give: the fresh schema, the expected rows, revision 15.
  static void check_upgraded(const fs::path& data, int revision) {
    const auto want = expected(revision);
    EXPECT_EQ(read_file(data / "db_revision"), "15");
    EXPECT_EQ(describe(data / "vornnet.sqlite"), fresh_schema());
    // expected.json maps each database file in the data folder to its tables, and each table to
    // the columns to select and the rows they must hold.
    for (const auto& [file, tables] : want["tables"].items()) {
      for (const auto& [table, check] : tables.items()) {
        EXPECT_EQ(dump_table(data / file, table, check["columns"]), sorted(check["rows"].get<std::vector<json>>()))
            << file << " table " << table;
      }
    }
    for (const auto& hash : want["blob_files_present"]) EXPECT_TRUE(fs::exists(data / "blobfiles" / hash.get<std::string>()));
    for (const auto& hash : want["blob_files_absent"]) EXPECT_FALSE(fs::exists(data / "blobfiles" / hash.get<std::string>()));
    // Backup names start with "rev_" (as in rev_12_unmigrated_database.sqlite), so any such entry
    // means the migrator set the database aside instead of upgrading it.
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_FALSE(entry.path().filename().string().starts_with("rev_")) << entry.path() << " was set aside";
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It stays null
  // when a required program is missing, which SetUp turns into a skip.
  static test::TempDir* fixtures_;
  test::TempDir work_{"vorn_migration"};
  int copies_ = 0;
};

test::TempDir* MigrationTest::fixtures_ = nullptr;

TEST_F(MigrationTest, EveryRevisionUpgradesToTheCurrentSchemaKeepingItsRows) {
  // Covers every older revision, 1 up to CURRENT_DB_REVISION - 1, each from its own fresh copy.
  // The stored revision must first agree with the fixture's number.
  for (int revision = 1; revision < CURRENT_DB_REVISION; ++revision) {
    SCOPED_TRACE("from revision " + std::to_string(revision));
    const auto data = copy_of(revision);
    ASSERT_EQ(read_db_revision(data), revision);
    EXPECT_EQ(migrate_db(data, revision, CURRENT_DB_REVISION, settings_for(revision)), MigrationOutcome::migrated);
    check_upgraded(data, revision);
  }
}

// The service opens the upgraded database as its own: files with their claims, channel ids
// and supports read back through the storage layer.
TEST_F(MigrationTest, TheUpgradedDatabaseServesTheStorageLayer) {
  const auto data = copy_of(1);
  ASSERT_EQ(migrate_db(data, 1, CURRENT_DB_REVISION, settings_for(1)), MigrationOutcome::migrated);
  // Expected rows for vornnet.sqlite. In claim rows, column 0 is the outpoint "txid:nout" and
  // column 6 the channel claim id. In content_claim rows, column 0 is the stream hash and column 2
  // the outpoint.
  const auto want = expected(1)["tables"]["vornnet.sqlite"];
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  conf::Config conf;
  utils::ManualClock clock{0, 1'700'000'000};
  {
    SQLiteStorage storage(conf, data / "vornnet.sqlite", pool.get_executor(), clock);
    test::run(io, storage.open());
    EXPECT_EQ(test::run(io, storage.get_all_vorn_files()).size(), 2u);
    for (const auto& claim_row : want["claim"]["rows"]) {
      const auto outpoint = claim_row[0].get<std::string>();
      std::string stream_hash;
      // Finds the stream that the claim's outpoint is attached to, so the claim can be read back
      // through its stream hash.
      for (const auto& link : want["content_claim"]["rows"])
        if (link[2] == outpoint) stream_hash = link[0].get<std::string>();
      const auto claim = test::run(io, storage.get_content_claim(stream_hash));
      ASSERT_TRUE(claim.has_value()) << outpoint;
      EXPECT_EQ((*claim)["txid"].get<std::string>() + ":" + std::to_string((*claim)["nout"].get<int>()), outpoint);
      EXPECT_EQ((*claim)["channel_claim_id"], claim_row[6]);
      EXPECT_TRUE((*claim)["value"].contains("source"))
          << claim->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    test::run(io, storage.close());
  }
  pool.join();
  EXPECT_EQ(describe(data / "vornnet.sqlite"), fresh_schema());  // opening added nothing
}

// Whatever stops a run (a crash, a kill) before or after a step's commit, the next run
// starts at the revision db_revision holds and ends where an uninterrupted one does.
TEST_F(MigrationTest, AnInterruptedRunResumesFromTheStepReached) {
  // A type of its own, so EXPECT_THROW catches only the throw raised by the hook.
  struct Crash {};
  // Every step, 1→2 through 14→15, is interrupted once just before its commit and once just after
  // it.
  for (int to = 2; to <= CURRENT_DB_REVISION; ++to) {
    for (const auto point : {StepPoint::before_commit, StepPoint::committed}) {
      const bool committed = point == StepPoint::committed;
      SCOPED_TRACE("crash in step to " + std::to_string(to) + (committed ? " after its commit" : " before its commit"));
      const auto data = copy_of(1);
      auto settings = settings_for(1);
      std::vector<int> steps_run;
      settings.step_hook = [&](int reached, StepPoint at) {
        if (at == StepPoint::committed) steps_run.push_back(reached);
        if (reached == to && at == point) throw Crash{};
      };
      EXPECT_THROW(migrate_db(data, 1, CURRENT_DB_REVISION, settings), Crash);
      const int stored = static_cast<int>(*read_db_revision(data));
      // A crash before the commit leaves the previous revision recorded, one after it leaves the
      // new one. For example, stopping the step to 9 before its commit leaves 8.
      EXPECT_EQ(stored, committed ? to : to - 1);
      if (to == 9 && !committed) {
        // The rows of the stream being dropped are still there, so are its blob files.
        const auto dropped = expected(1)["blob_files_absent"];
        ASSERT_FALSE(dropped.empty());
        for (const auto& hash : dropped)
          EXPECT_TRUE(fs::exists(data / "blobfiles" / hash.get<std::string>()));
      }
      std::vector<int> resumed;
      settings.step_hook = [&](int reached, StepPoint at) {
        if (at == StepPoint::committed) resumed.push_back(reached);
      };
      EXPECT_EQ(migrate_db(data, stored, CURRENT_DB_REVISION, settings), MigrationOutcome::migrated);
      // If steps remained, the resumed run must have committed at least one. A crash after
      // committing 15 leaves nothing to run.
      ASSERT_FALSE(resumed.empty() && stored < CURRENT_DB_REVISION);
      if (!resumed.empty()) {
        // The resumed run begins exactly one past the stored revision, so no committed step runs
        // again.
        EXPECT_EQ(resumed.front(), stored + 1);
      }  // no step runs twice after its commit
      check_upgraded(data, 1);
    }
  }
}

// A step that fails sets the database aside under the first free backup name, together with
// its -wal and -shm files (rows still in the write-ahead log go with it), and nothing is left
// for a fresh database to trip over.
TEST_F(MigrationTest, AFailedStepSetsTheDatabaseAsideWithItsLog) {
  const auto data = copy_of(12);
  // Another connection keeps the database open, so its changes stay in the -wal file.
  auto holder = db::Connection::open(data / "vornnet.sqlite");
  // With automatic checkpoints off, the changes below live only in the -wal file. The backup is
  // therefore complete only if the log is moved along with the database.
  holder->execute("pragma wal_autocheckpoint = 0");
  holder->execute("drop table content_claim");  // 12 -> 13 cannot rebuild it
  // A marker row that exists only in the write-ahead log, later used to prove the log travelled
  // with the backup.
  holder->execute("insert into support values ('marker:0', 'x', 1, '')");
  ASSERT_TRUE(fs::exists(data / "vornnet.sqlite-wal"));
  // Occupies the first backup name, so the migrator must choose the next free one, the name ending
  // in _1, and leave this file untouched.
  write_file(data / "rev_12_unmigrated_database.sqlite", "an earlier backup");

  EXPECT_EQ(migrate_db(data, 12, CURRENT_DB_REVISION, settings_for(12)), MigrationOutcome::set_aside);

  for (const char* gone : {"vornnet.sqlite", "vornnet.sqlite-wal", "vornnet.sqlite-shm", "db_revision"})
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  EXPECT_EQ(read_file(data / "rev_12_unmigrated_database.sqlite"), "an earlier backup");
  const auto backup = data / "rev_12_unmigrated_database_1.sqlite";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(data / "rev_12_unmigrated_database_1.sqlite-wal"));
  auto c = db::Connection::open(backup);
  // Opening the backup next to its moved -wal shows the holder's last state: the marker row
  // present and content_claim dropped.
  EXPECT_TRUE(c->fetch_one("select 1 from support where support_outpoint = 'marker:0'").has_value());
  EXPECT_FALSE(c->fetch_one("select 1 from sqlite_master where name = 'content_claim'").has_value());
}

// A -wal file whose database is gone would be replayed into the fresh one: it is set aside too.
TEST_F(MigrationTest, AnOrphanedLogIsSetAsideToo) {
  const auto data = copy_of(9);
  // Moves the database away so only a log remains under the live name.
  fs::rename(data / "vornnet.sqlite", data / "elsewhere.sqlite");
  write_file(data / "vornnet.sqlite-wal", "frames of a database that is gone");
  EXPECT_EQ(migrate_db(data, 9, CURRENT_DB_REVISION, settings_for(9)), MigrationOutcome::set_aside);
  EXPECT_FALSE(fs::exists(data / "vornnet.sqlite"));
  EXPECT_FALSE(fs::exists(data / "vornnet.sqlite-wal"));
  EXPECT_EQ(read_file(data / "rev_9_unmigrated_database.sqlite-wal"), "frames of a database that is gone");
}

// A merge that fails leaves the old files as they were and no half-built database.
TEST_F(MigrationTest, AFailedMergeLeavesTheOldFilesAlone) {
  const auto data = copy_of(5);
  // A corrupt input for the revision 5 merge of separate database files into vornnet.sqlite, which
  // makes that merge fail.
  write_file(data / "blobs.db", "not a database");
  const auto names = read_file(data / "blockchainname.db");
  EXPECT_EQ(migrate_db(data, 5, CURRENT_DB_REVISION, settings_for(5)), MigrationOutcome::set_aside);
  EXPECT_EQ(read_file(data / "blobs.db"), "not a database");
  EXPECT_EQ(read_file(data / "blockchainname.db"), names);
  // No partial vornnet.sqlite, backup or db_revision may be left behind.
  for (const auto& entry : fs::directory_iterator(data)) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("vornnet.sqlite") || name.starts_with("rev_") || name == "db_revision") << name;
  }
}

// A vornnet.sqlite left by an earlier failed 5 -> 6 is set aside, not deleted, once the new
// database is complete.
TEST_F(MigrationTest, ARepairedMergeKeepsTheLeftoverDatabase) {
  const auto data = copy_of(5);
  {
    auto c = db::Connection::open(data / "vornnet.sqlite");
    // Imitates a half-built database left by an earlier failed 5→6 merge, with one row that can be
    // recognised afterwards.
    c->execute("create table blob (a, b, c, d, e, f, g)");
    c->execute("insert into blob values (1, 2, 3, 4, 5, 6, 7)");
  }
  const auto log_file = work_ / "migration.log";
  // Sends the migrator's log to a file so the messages about the repair and the counts can be
  // checked.
  log::configure({.file_path = log_file.string(), .console = false});
  EXPECT_EQ(migrate_db(data, 5, CURRENT_DB_REVISION, settings_for(5)), MigrationOutcome::migrated);
  log::configure({.file_path = "", .console = false});
  const auto leftover = data / "rev_5_unmigrated_database.sqlite";
  ASSERT_TRUE(fs::exists(leftover));
  const auto logged = read_file(log_file);
  // The counts are those of the revision 5 fixture.
  for (const std::string& line : std::vector<std::string>{"detected a failed previous migration to revision 6, repairing it",
                                 "the database left by the failed migration was moved to " + leftover.string(),
                                 "migrated 10 blobs", "migrated 2 claims", "migrated 5 files", "migrated 2 content claims",
                                 "successfully migrated the database from revision 14 to 15"})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  // The leftover was moved intact: its planted row still holds 7 in column g.
  EXPECT_EQ(db::Connection::open(leftover)->fetch_one("select g from blob")->values()[0], db::Value(7));
  // Removed before check_upgraded, which fails on any entry starting with "rev_".
  fs::remove(leftover);
  check_upgraded(data, 5);
}

TEST_F(MigrationTest, FileRebuildRunTwiceLeavesTheTableAlone) {
  // Runs the 10→11 step twice on the same folder. rowid is among the columns, so a rebuild that
  // renumbered or duplicated rows would show up.
  const auto data = copy_of(10);
  const json columns = {"rowid", "stream_hash", "file_name", "download_directory", "saved_file", "content_fee"};
  migrate_db(data, 10, 11, settings_for(10));
  const auto once = dump_table(data / "vornnet.sqlite", "file", columns);
  const auto schema = describe(data / "vornnet.sqlite");
  migrate_db(data, 10, 11, settings_for(10));
  EXPECT_EQ(dump_table(data / "vornnet.sqlite", "file", columns), once);
  EXPECT_EQ(describe(data / "vornnet.sqlite"), schema);
}

TEST_F(MigrationTest, PrepareDatabaseUpgradesAndRecordsTheRevision) {
  const auto data = copy_of(14);
  // Returns the revision found on disk: 14 before it upgrades, then 15 on the second call.
  EXPECT_EQ(prepare_database(data, settings_for(14)), 14);
  check_upgraded(data, 14);
  EXPECT_EQ(prepare_database(data, settings_for(14)), 15);  // nothing left to do
}

// Without a db_revision file, read reports nothing. Load treats the folder as a new installation
// at 15 and writes that revision.
TEST(DbRevisionFile, MissingIsANewInstallation) {
  test::TempDir dir{"vorn_db_revision"};
  EXPECT_EQ(read_db_revision(dir.path()), std::nullopt);
  EXPECT_EQ(load_db_revision(dir.path()), 15);
  EXPECT_EQ(read_file(dir / "db_revision"), "15");
}

TEST(DbRevisionFile, ReadsADecimalRevisionAroundWhiteSpace) {
  for (const auto& [text, revision] : std::vector<std::pair<std::string, int>>{
           {"14", 14}, {" 7\n", 7}, {"\t1\r\n", 1}, {"015", 15}, {"+3", 3}}) {
    test::TempDir dir{"vorn_db_revision"};
    write_file(dir / "db_revision", text);
    EXPECT_EQ(load_db_revision(dir.path()), revision) << text;
  }
}

TEST(DbRevisionFile, RefusesWhatIsNotARevisionTouchingNothing) {
  // Rejected inputs: blank text, non-digits, fractions, zero however written, negatives, hex, two
  // numbers, trailing text, non-text bytes, an embedded NUL and an 80-digit number.
  for (const std::string& text : std::vector<std::string>{"", "  \n", "abc", "1.5", "0", "000", "-3", "0x10", "1 2", "14abc", "\xff\xfe",
                                 std::string("1\0", 2), std::string(80, '1')}) {
    SCOPED_TRACE(utils::hex_encode(text));
    test::TempDir dir{"vorn_db_revision"};
    write_file(dir / "db_revision", text);
    try {
      load_db_revision(dir.path());
      ADD_FAILURE() << "accepted";
    } catch (const error::RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("not a database revision"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "db_revision"), text);
    // Only db_revision is in the folder, so a refusal creates nothing besides it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(DbRevisionFile, ANewerRevisionIsIncompatible) {
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"16", "16"}, {"99999999999999999999999", "beyond any known"}}) {
    test::TempDir dir{"vorn_db_revision"};
    write_file(dir / "db_revision", text);
    try {
      load_db_revision(dir.path());
      ADD_FAILURE() << "accepted " << text;
    } catch (const error::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "This version of vornnet is not compatible with the database\nYour database is revision " +
                                           shown + ", expected 15");
    }
    EXPECT_EQ(read_file(dir / "db_revision"), text);
  }
}

TEST(DbRevisionFile, WritesAtomicallyWithoutNewline) {
  test::TempDir dir{"vorn_db_revision"};
  write_db_revision(dir.path(), 9);
  EXPECT_EQ(read_file(dir / "db_revision"), "9");
  write_db_revision(dir.path(), 10);
  EXPECT_EQ(read_file(dir / "db_revision"), "10");
  // Each write replaces the contents, and nothing else is left in the folder afterwards.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MigrateDb, RefusesStepsThatDoNotExist) {
  test::TempDir dir{"vorn_db_revision"};
  // The error names the first step that does not exist. For {14, 16} that is 15→16. For a start
  // below 1 it is start→start+1, such as -2→-1.
  for (const auto& [start, end] : std::vector<std::pair<int, int>>{{0, 15}, {-2, 3}, {14, 16}}) {
    try {
      migrate_db(dir.path(), start, end, {});
      ADD_FAILURE() << start << " to " << end;
    } catch (const error::ValueError& e) {
      const int bad = start < 1 ? start : 15;
      EXPECT_EQ(std::string(e.what()), "DB migration of version " + std::to_string(bad) + " to " +
                                           std::to_string(bad + 1) + " is not available");
    }
  }
  // An empty range succeeds and touches nothing, so the folder stays empty.
  EXPECT_EQ(migrate_db(dir.path(), 15, 15, {}), MigrationOutcome::migrated);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vorn::storage::migrator
