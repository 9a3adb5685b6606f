/*
 * Reads, validates and rewrites the db_revision text file and drives the chain of numbered step
 * functions. read_db_revision parses the file strictly. load_db_revision adds creation when the
 * file is missing and refusal when it is too new. migrate_db validates the whole range before
 * running anything, then runs each step with one shared StepContext and writes the revision
 * reached after each. A failing step leads to vornnet.sqlite being set aside and db_revision
 * deleted. prepare_database chains these in start-up order.
 */
#include "storage/migrator/migrator.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>

#include "conf/yaml_file.h"
#include "error/errors.h"
#include "storage/migrator/steps.h"

namespace vorn::storage::migrator {

using namespace detail;

namespace {

// One byte beyond this is read, so an oversized file can be told apart from one exactly at the
// cap.
constexpr std::size_t MAX_REVISION_FILE_BYTES = 64;

fs::path revision_path(const fs::path& data_dir) { return data_dir / "db_revision"; }

// The file's text for a message: printable ASCII as it is, the rest escaped.
std::string shown(const std::string& text) {
  // Quote and backslash are escaped too, so the quoted text stays unambiguous. A newline, byte
  // 0x0a, shows as \x0a.
  static const char* digits = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out + "'";
}

[[noreturn]] void not_a_revision(const fs::path& path, const std::string& text) {
  throw error::RuntimeError("The database revision file " + path.string() + " holds " + shown(text) +
                            ", which is not a database revision (a whole number from 1 to " +
                            std::to_string(CURRENT_DB_REVISION) + "); fix or remove it");
}

using StepFunction = void (*)(const StepContext&);

// Indexed by the revision a step starts from, so STEPS[5] is migrate_5_to_6. Slot 0 is null, and
// migrate_db's range check keeps the index within 1 to 14.
constexpr StepFunction STEPS[CURRENT_DB_REVISION] = {
    nullptr,          migrate_1_to_2,   migrate_2_to_3,   migrate_3_to_4,   migrate_4_to_5,
    migrate_5_to_6,   migrate_6_to_7,   migrate_7_to_8,   migrate_8_to_9,   migrate_9_to_10,
    migrate_10_to_11, migrate_11_to_12, migrate_12_to_13, migrate_13_to_14, migrate_14_to_15,
};

}  // namespace

std::optional<std::int64_t> read_db_revision(const fs::path& data_dir) {
  const auto path = revision_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error::RuntimeError("Cannot read the database revision file " + path.string());
  std::string text(MAX_REVISION_FILE_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Only the first 16 bytes of an oversized file are shown in the message.
  if (text.size() > MAX_REVISION_FILE_BYTES) not_a_revision(path, text.substr(0, 16) + "...");

  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  // An empty or all-whitespace file trims to an empty string, which the next check rejects.
  const auto trimmed = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(space) - first + 1);
  std::size_t digits_from = trimmed.starts_with('-') || trimmed.starts_with('+') ? 1 : 0;
  // Rejects empty text, a lone sign, or any non-digit. For example, " +7\n" trims to "+7", digits
  // start at 1, and it passes.
  if (trimmed.size() == digits_from || trimmed.find_first_not_of("0123456789", digits_from) != std::string::npos)
    not_a_revision(path, text);
  // A negative value is refused only after its format is checked, so "-3" and "-x" give the same
  // message.
  if (trimmed[0] == '-') not_a_revision(path, text);
  const auto digits = trimmed.substr(digits_from);
  const auto significant = digits.find_first_not_of('0');
  if (significant == std::string::npos) not_a_revision(path, text);  // zero
  // Anything longer than 18 digits is far above any revision: report it as such.
  if (digits.size() - significant > 18) return std::numeric_limits<std::int64_t>::max();
  return std::stoll(digits.substr(significant));
}

void write_db_revision(const fs::path& data_dir, int revision) {
  conf::write_file_atomically(revision_path(data_dir).string(), std::to_string(revision));
}

int load_db_revision(const fs::path& data_dir) {
  auto stored = read_db_revision(data_dir);
  // A missing file is taken as a new installation and recorded as already current.
  if (!stored) {
    VLOG_INFO(logger(), "db_revision file not found. Creating it");
    write_db_revision(data_dir, CURRENT_DB_REVISION);
    return CURRENT_DB_REVISION;
  }
  if (*stored > CURRENT_DB_REVISION) {
    throw error::RuntimeError(
        "This version of vornnet is not compatible with the database\nYour database is revision " +
        (*stored == std::numeric_limits<std::int64_t>::max() ? std::string("beyond any known")
                                                              : std::to_string(*stored)) +
        ", expected " + std::to_string(CURRENT_DB_REVISION));
  }
  // The value is between 1 and CURRENT_DB_REVISION here, so the narrowing cast is exact.
  return static_cast<int>(*stored);
}

MigrationOutcome migrate_db(const fs::path& data_dir, int start_revision, int end_revision,
                            const MigrationSettings& settings) {
  // The whole range is checked before any step runs. An empty range (start not below end) runs
  // nothing and reports migrated.
  for (int current = start_revision; current < end_revision; ++current) {
    if (current < 1 || current >= CURRENT_DB_REVISION) {
      throw error::ValueError("DB migration of version " + std::to_string(current) + " to " +
                              std::to_string(current + 1) + " is not available");
    }
  }
  StepContext context;
  context.data_dir = data_dir;
  context.settings = &settings;
  // One timestamp is shared by every step of the run.
  context.now = settings.now ? *settings.now : static_cast<std::int64_t>(std::time(nullptr));
  for (int current = start_revision; current < end_revision; ++current) {
    context.to_revision = current + 1;
    try {
      STEPS[current](context);
      // The revision is recorded only after the step returns, so an interrupted step is redone
      // next time.
      write_db_revision(data_dir, current + 1);
    } catch (const HookAbort& abort) {
      // The hook's original error escapes with nothing set aside, as a crash would leave it.
      std::rethrow_exception(abort.error);
    } catch (const std::exception& e) {
      VLOG_ERROR(logger(), "failed to migrate database: {}", e.what());
      const auto database = data_dir / "vornnet.sqlite";
      try {
        const auto moved = set_aside(database, current);
        if (!moved.empty()) VLOG_INFO(logger(), "made a backup of the unmigrated database: {}", moved.string());
      } catch (const std::exception& move_error) {
        // The database stays where it is; the revision file keeps the step to retry.
        VLOG_ERROR(logger(), "could not set the unmigrated database aside: {}", move_error.what());
        // db_revision is left unchanged here, so the next start retries this same step.
        throw;
      }
      std::error_code ec;
      // With db_revision gone, the caller writes the current revision, and a fresh database
      // starts.
      fs::remove(revision_path(data_dir), ec);
      return MigrationOutcome::set_aside;
    }
    VLOG_INFO(logger(), "successfully migrated the database from revision {} to {}", current, current + 1);
    try {
      context.hook(StepPoint::committed);
    } catch (const HookAbort& abort) {
      std::rethrow_exception(abort.error);
    }
  }
  return MigrationOutcome::migrated;
}

// migrate_db's outcome is ignored: both outcomes end with the current revision written. The
// revision returned is the one found, not the one reached.
int prepare_database(const fs::path& data_dir, const MigrationSettings& settings) {
  VLOG_INFO(logger(), "Loading databases");
  const int stored = load_db_revision(data_dir);
  if (stored < CURRENT_DB_REVISION) {
    VLOG_INFO(logger(), "Upgrading your databases (revision {} to {})", stored, CURRENT_DB_REVISION);
    migrate_db(data_dir, stored, CURRENT_DB_REVISION, settings);
    write_db_revision(data_dir, CURRENT_DB_REVISION);
    VLOG_INFO(logger(), "Finished upgrading the databases.");
  }
  return stored;
}

}  // namespace vorn::storage::migrator
