/*
 * Finds the built-in network whose ledger id matches exactly, trying main, test and regression
 * networks in turn; any other id throws.
 */
#include "crypto/network.h"

#include <string>

#include "error/errors.h"

namespace vorn::crypto {

const Network& network_for_ledger(std::string_view ledger_id) {
  for (const Network* network : {&kMainNet, &kTestNet, &kRegTest})
    if (network->ledger_id == ledger_id) return *network;
  throw error::ValueError("unknown ledger: " + std::string(ledger_id));
}

}  // namespace vorn::crypto
