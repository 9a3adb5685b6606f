/*
 * Checks each catalogued error's name, message and what() text, the category classes each error
 * can be caught as, and the reversed-hex claim_id helper.
 */
#include "error/errors.h"

#include <gtest/gtest.h>

using namespace vorn::error;

TEST(Errors, MessagesAndNames) {
  struct Case {
    const Error& e;
    std::string_view name;
    std::string_view message;
  };
  const Case cases[] = {
      {InvalidCurrencyError("EUR"), "InvalidCurrencyError", "Invalid currency: EUR is not a supported currency."},
      {ConflictingInputValueError("claim_id", "url"), "ConflictingInputValueError",
       "Only 'claim_id' or 'url' is allowed, not both."},
      {WalletNotFoundError("/w/x"), "WalletNotFoundError", "Wallet not found at /w/x."},
      {CommandDoesNotExistError("nope"), "CommandDoesNotExistError", "Command 'nope' does not exist."},
      {CorruptBlobError(), "CorruptBlobError", "Blobs is corrupted."},
      {TooManyClaimSearchParametersError("tags", 5), "TooManyClaimSearchParametersError",
       "tags cant have more than 5 items."},
      {AlreadyPurchasedError("ab"), "AlreadyPurchasedError", "You already have a purchase for claim_id 'ab'. Use"},
      {IncompatibleWalletServerError("h", 50001), "IncompatibleWalletServerError",
       "'h:50001' has an incompatibly old version."},
      {ComponentStartConditionNotMetError({"c", "d"}), "ComponentStartConditionNotMetError",
       "Unresolved dependencies for: c, d"},
      {InputStringIsBlankError("name"), "InputStringIsBlankError", "name cannot be blank."},
      {ValueError("plain"), "ValueError", "plain"},
  };
  // Every case must agree on three views of the same error: name(), message() and the C string
  // from what().
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.name(), c.name);
    EXPECT_EQ(c.e.message(), c.message);
    // what() is compared to message() as C strings, so the two must hold identical text.
    EXPECT_STREQ(c.e.what(), std::string(c.message).c_str());
  }
}

TEST(Errors, CategoriesAndFamily) {
  try {
    throw InvalidCurrencyError("EUR");
  } catch (const CurrencyExchangeError& e) {
    // Catching as CurrencyExchangeError proves the category base; the cast checks it is also a
    // BaseError.
    EXPECT_NE(dynamic_cast<const BaseError*>(&e), nullptr);
    EXPECT_EQ(e.name(), "InvalidCurrencyError");
  }
  // An input value error is caught both as a catalogued error and as a plain invalid value.
  try {
    throw ConflictingInputValueError("claim_id", "url");
  } catch (const ValueError& e) {
    EXPECT_NE(dynamic_cast<const UserInputError*>(&e), nullptr);
    EXPECT_NE(dynamic_cast<const BaseError*>(&e), nullptr);
  }
  ValueError plain("x");
  // A bare ValueError is not a BaseError, so the BaseError found above comes from
  // ConflictingInputValueError's own bases.
  EXPECT_EQ(dynamic_cast<const BaseError*>(static_cast<const Error*>(&plain)), nullptr);
  // The constructor's argument is kept in the public wallet_path field.
  EXPECT_EQ(WalletNotFoundError("p").wallet_path, "p");
}

TEST(Errors, ClaimIdIsReversedHex) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
  // Bytes 01 02 03 are written last first, two hex digits each: "030201".
  EXPECT_EQ(claim_id(bytes), "030201");
  // No bytes give an empty string.
  EXPECT_EQ(claim_id({}), "");
}
