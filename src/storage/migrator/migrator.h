#pragma once
// Upgrades an older daemon database, one revision at a time, to the current schema. The
// revision lives outside the database, in the text file "db_revision" in the data folder.
// Revisions 1 to 5 are the older three-file layout (blockchainname.db, blobs.db,
// vornfile_info.db); 5 to 6 merges them into vornnet.sqlite.
//
// How the database component uses this, on a worker thread (everything here blocks and
// touches no loop-owned state), before it opens vornnet.sqlite:
//
//   log "Loading databases"
//   const int stored = load_db_revision(data_dir);       // creates the file with 15 when missing;
//                                                        // throws when too new or not a revision
//   if (stored < CURRENT_DB_REVISION) {
//     log "Upgrading your databases (revision {stored} to 15)"
//     migrate_db(data_dir, stored, CURRENT_DB_REVISION, {.download_directory = <download_dir setting>});
//     write_db_revision(data_dir, CURRENT_DB_REVISION);
//     log "Finished upgrading the databases."
//   }
//   open vornnet.sqlite as usual (its creation script adds what is still missing)
//
// prepare_database(data_dir, settings) does exactly that sequence, log lines included.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn::storage::migrator {

inline constexpr int CURRENT_DB_REVISION = 15;

// Where a step stands when the test hook is called.
enum class StepPoint {
  before_commit,  // the step's changes are made but not committed
  committed,      // committed, and the revision it reached written to db_revision
};

struct MigrationSettings {
  // The download_dir setting: the folder recorded for files imported from the old layout.
  std::filesystem::path download_directory;
  // The time of the migration (Unix seconds) for rows that get it; now when absent.
  std::optional<std::int64_t> now;
  // Test seam: called inside each step r -> r + 1 (with r + 1) at each point. Whatever it
  // throws leaves migrate_db as it is, as a crash there would: nothing is set aside.
  std::function<void(int to_revision, StepPoint point)> step_hook;
};

// The stored revision. Returns CURRENT_DB_REVISION after writing it when the file is missing
// (a new installation). Throws error::RuntimeError, touching nothing, when the text is not a
// decimal integer, is below 1, or is above CURRENT_DB_REVISION (the incompatibility message).
int load_db_revision(const std::filesystem::path& data_dir);

// The parsed revision, or nullopt when there is no file; same errors as above, but a revision
// above CURRENT_DB_REVISION is returned rather than refused.
std::optional<std::int64_t> read_db_revision(const std::filesystem::path& data_dir);

// Replaces db_revision atomically (temporary file, fsync, rename).
void write_db_revision(const std::filesystem::path& data_dir, int revision);

enum class MigrationOutcome {
  migrated,   // every step ran; db_revision holds end_revision
  set_aside,  // a step failed: vornnet.sqlite (if any) was renamed to
              // rev_{n}_unmigrated_database[_{count}].sqlite with its -wal and -shm files,
              // db_revision deleted; the caller then writes 15 and starts a fresh database
};

// Runs the steps start_revision -> ... -> end_revision in data_dir, blocking. Each step
// commits and then writes the revision it reached to db_revision, so an interrupted run
// resumes where it stopped. Throws error::ValueError, touching nothing, when the range asks
// for a step that does not exist (below 1 or above CURRENT_DB_REVISION). A failing step does
// not throw: it is logged and reported as set_aside. Throws only when the failed database
// cannot be moved aside (it then stays where it is, with db_revision at the failed step).
MigrationOutcome migrate_db(const std::filesystem::path& data_dir, int start_revision, int end_revision,
                            const MigrationSettings& settings);

// The start-up sequence above: load_db_revision, migrate_db when older, write 15, with the
// log lines. Returns the revision found.
int prepare_database(const std::filesystem::path& data_dir, const MigrationSettings& settings);

}  // namespace vorn::storage::migrator
