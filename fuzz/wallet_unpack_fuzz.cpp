// Packed wallets as a synchronisation service hands them back, and field texts as wallet
// files hold them: only a wrong password or a ValueError may come out. The input is the text
// itself; small scrypt parameters in its header keep each run quick.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "wallet/wallet_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto document = wallet::unpack_wallet("pw", text);
    (void)wallet::wallet_json(document);
  } catch (const error::ValueError&) {
  } catch (const error::InvalidPasswordError&) {
  }
  try {
    (void)wallet::aes_decrypt("pw", text);
  } catch (const error::ValueError&) {
  } catch (const error::InvalidPasswordError&) {
  }
  return 0;
}
