/*
 * Builds the service's command table once, on the first call to api_commands. Groups are
 * registered before the command sets, since CommandTable::add throws for a command whose group is
 * unknown.
 */
#include "daemon/api_command.h"
#include "daemon/commands/commands.h"

namespace vorn::daemon {

namespace {
CommandTable build_table() {
  CommandTable table;
  table.add_group({"account", "Create, modify and inspect wallet accounts."});
  table.add_group({"address", "List, generate and verify addresses."});
  table.add_group({"blob", "Blob management."});
  table.add_group({"channel", "Create, update, abandon and list your channel claims."});
  table.add_group({"claim", "List and search all types of claims."});
  table.add_group({"collection", "Create, update, list, resolve, and abandon collections."});
  table.add_group({"file", "File management."});
  table.add_group({"memtrace", "Control and query memory allocation tracing, for troubleshooting."});
  table.add_group({"peer", "DHT / Blob Exchange peer commands."});
  table.add_group({"preference", "Preferences management."});
  table.add_group({"purchase", "List and make purchases of claims."});
  table.add_group({"settings", "Settings management."});
  table.add_group({"stream", "Create, update, abandon, list and inspect your stream claims."});
  table.add_group({"support", "Create, list and abandon all types of supports."});
  table.add_group({"sync", "Wallet synchronization."});
  table.add_group({"transaction", "Transaction management."});
  table.add_group({"txo", "List and sum transaction outputs."});
  table.add_group({"utxo", "Unspent transaction management."});
  table.add_group({"wallet", "Create, modify and inspect wallets."});
  // Later additions replace commands of the same name, so settings commands win any clash with
  // service commands.
  commands::add_service_commands(table);
  commands::add_settings_commands(table);
  return table;
}
}  // namespace

const CommandTable& api_commands() {
  // A function-local static is initialised once even with concurrent callers; if build_table
  // throws, the exception reaches the caller and the next call tries again.
  static const CommandTable table = build_table();
  return table;
}

}  // namespace vorn::daemon
