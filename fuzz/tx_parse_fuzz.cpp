// Transactions as wallet servers send them: parse (plain and witness forms), id, re-serialise,
// and classify every input and output the way synchronisation does. Only a parse may fail,
// and only with a ValueError; nothing after a successful parse may fail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "crypto/network.h"
#include "error/errors.h"
#include "wallet/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::wallet;
  const Bytes bytes(data, data + size);
  std::optional<Transaction> parsed;
  try {
    parsed.emplace(bytes);
  } catch (const vorn::error::ValueError&) {
    return 0;
  }
  Transaction& tx = *parsed;
  if (tx.raw() != bytes) throw std::logic_error("raw bytes not kept as given");
  const std::string id = tx.id();
  const bool extended = bytes[4] == 0;  // an input count of 0 starts the witness form
  if (!extended) {
    Transaction copy = tx;
    copy.set_locktime(tx.locktime());  // drops the kept bytes
    if (copy.raw() != bytes || copy.id() != id) throw std::logic_error("a plain transaction does not serialise back");
  }
  if (!tx.inputs().empty()) {
    // The witness-free form parses to the same transaction.
    const Transaction again(tx.raw_sans_segwit());
    if (again.id() != id || again.raw() != tx.raw_sans_segwit()) throw std::logic_error("witness-free form differs");
  }

  for (const Input& input : tx.inputs()) {
    input.size();
    input.txo_ref().id();
    if (const InputScript* script = input.script()) {
      script->template_name();
      script->is_script_hash();
      script->values();
    }
  }
  for (const Output& output : tx.outputs()) {
    output.txo_type();
    output.get_address(vorn::crypto::kMainNet);
    output.get_fee(FeeRates{});
    output.id();
    output.can_decode_claim();
    output.can_decode_support();
    output.can_decode_purchase_data();
    output.has_price();
    if (output.script().is_claim_involved()) {
      output.claim_name();
      try {
        output.claim_id();
        output.permanent_url();
      } catch (const vorn::error::ValueError&) {
        // an update or support whose claim id is not 20 bytes
      }
      try {
        output.normalized_name();
      } catch (const vorn::error::ValueError&) {
        // a name that is not UTF-8
      }
    }
  }
  tx.my_abandon_outputs();
  tx.other_support_outputs();
  try {
    tx.output_sum();
  } catch (const vorn::error::ValueError&) {
    // amounts whose sum overflows
  }
  tx.base_size();

  // A change re-serialises in the plain form, with the same inputs and outputs.
  tx.set_locktime(tx.locktime() ^ 1);
  if (!tx.inputs().empty()) {
    const Transaction changed(tx.raw());
    if (changed.inputs().size() != tx.inputs().size() || changed.outputs().size() != tx.outputs().size())
      throw std::logic_error("re-serialised transaction lost items");
  }
  return 0;
}
