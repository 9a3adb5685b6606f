#pragma once
// Converting the wallet file of the old format (one document with "master_public_keys") into
// the current one, keeping the old file beside it.

#include <filesystem>
#include <optional>
#include <set>

#include "wallet/transaction.h"
#include "wallet/wallet_storage.h"

namespace vorn::wallet {

// The public keys the old file listed, each as its 33 compressed bytes.
struct MigratedKeys {
  std::set<Bytes> receiving;
  std::set<Bytes> change;
};

// Nothing to do (nullopt) when there is no file or it is not in the old format. Otherwise
// the old file is renamed to "old_vornum_wallet_<n>" in the same folder (the first n from 1
// that is free), the new document is written to the path with the old file's permission
// bits, and the keys it listed are returned. If the new document cannot be written the old
// file is moved back and the failure rethrown; if even that fails, the error names where the
// old file now is. Blocking: file reads and writes. `rename` as in write_file_atomically.
std::optional<MigratedKeys> migrate_vornum_to_tumix(const std::filesystem::path& path,
                                                    RenameFunction rename = nullptr);

// The file name the old file is kept under: "old_vornum_wallet_<n>", the first free n from 1.
std::filesystem::path old_wallet_backup_path(const std::filesystem::path& folder);

}  // namespace vorn::wallet
