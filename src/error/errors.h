/*
 * Declares an exception hierarchy rooted in Error, which holds the message and answers what(),
 * while each class overrides name() to give the name API clients see. Error is a virtual base on
 * every path, so a class reached two ways, such as InputValueError through UserInputError and
 * ValueError, holds one shared message. Because of that, each concrete class calls Error(message)
 * itself, and any Error call made by an intermediate base is skipped. Category classes can be
 * built only as bases of other classes. Macros stamp out the leaf classes, whose constructors
 * build the message from their arguments and keep those arguments as public fields.
 */
#pragma once
// The catalogue of failures a user or an API client is meant to understand.
// Every class knows its own name (the API's data.name) and builds a fixed message.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::error {

// Root of every exception this program raises on purpose. Virtual base, so that
// InputValueError can be both a catalogued error and a plain invalid-value failure.
class Error : public std::exception {
 public:
  // The pointer refers into message_, so it stays valid only while this exception object lives.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // Class name as API clients see it.
  virtual std::string_view name() const noexcept = 0;

 protected:
  Error() = default;
  // The default constructor serves intermediate classes, whose Error call is skipped once a more
  // derived class initializes the virtual base; a concrete class that never names Error(...) in
  // its constructor would carry an empty message.
  explicit Error(std::string message) : message_(std::move(message)) {}

 private:
  // Set once by the constructor; no member changes it afterwards.
  std::string message_;
};

// A plain invalid-value failure with a fixed message, outside the catalogue.
class ValueError : public virtual Error {
 public:
  explicit ValueError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "ValueError"; }

 protected:
  // Used by Base58Error and InputValueError, which pass their message straight to the shared Error
  // base instead.
  ValueError() = default;
};

// A failure raised with a plain message when something is looked up and missing.
class KeyError : public virtual Error {
 public:
  explicit KeyError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "KeyError"; }
};

// A plain failure with a message that is neither a bad value nor a missing key.
class RuntimeError : public virtual Error {
 public:
  explicit RuntimeError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "RuntimeError"; }
};

// An operation that did not finish within its time limit: a request to a peer or server, or
// anything bounded by utils::with_timeout.
class TimeoutError : public RuntimeError {
 public:
  // The message is copied, not moved, into both calls: Error must be named here because it is the
  // virtual base, and RuntimeError's own Error(message) call is skipped, yet RuntimeError's only
  // constructor still needs an argument.
  explicit TimeoutError(std::string message) : Error(message), RuntimeError(message) {}
  std::string_view name() const noexcept override { return "TimeoutError"; }
};

// A failed read, write or transfer of a file or a connection (the API shows it as "OSError").
class IOError : public virtual Error {
 public:
  explicit IOError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "OSError"; }
};

// Malformed base58 text (addresses, extended keys). Also a plain invalid value, so
// callers that only care about bad input catch it as ValueError.
class Base58Error : public ValueError {
 public:
  // ValueError is default-constructed here, so the message reaches the shared Error base only
  // through this call.
  explicit Base58Error(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "Base58Error"; }
};

// The catalogue proper: members of this family are expected failures (logged as one line).
class BaseError : public virtual Error {
 public:
  std::string_view name() const noexcept override { return "BaseError"; }

 protected:
  // Protected, so a BaseError is created only as part of a more derived class.
  BaseError() = default;
};

// Declares a category with no fields: name() returns the stringized class name and the default
// constructor is protected. Any extra macro arguments become further base classes, which is how
// InputValueError also derives from ValueError.
#define VORN_ERROR_CATEGORY(Name, ...)                                    \
  class Name : public __VA_ARGS__ {                                       \
   public:                                                                \
    std::string_view name() const noexcept override { return #Name; }     \
                                                                          \
   protected:                                                             \
    Name() = default;                                                     \
  };

// Category tree: CommandError and InputValueError sit under UserInputError, and the other
// categories sit directly under BaseError. Catching ValueError therefore also catches every
// InputValueError subclass.
VORN_ERROR_CATEGORY(UserInputError, BaseError)
VORN_ERROR_CATEGORY(CommandError, UserInputError)
VORN_ERROR_CATEGORY(InputValueError, UserInputError, public ValueError)
VORN_ERROR_CATEGORY(ConfigurationError, BaseError)
VORN_ERROR_CATEGORY(NetworkError, BaseError)
VORN_ERROR_CATEGORY(WalletError, BaseError)
VORN_ERROR_CATEGORY(BlobError, BaseError)
VORN_ERROR_CATEGORY(ComponentError, BaseError)
VORN_ERROR_CATEGORY(CurrencyExchangeError, BaseError)
#undef VORN_ERROR_CATEGORY

#define VORN_ERROR_NAME(Name) \
  std::string_view name() const noexcept override { return #Name; }

#define VORN_ERROR0(Name, Category, Message)  \
  class Name : public Category {              \
   public:                                    \
    Name() : Error(Message) {}                \
    VORN_ERROR_NAME(Name)                     \
  };

#define VORN_ERROR1(Name, Category, T1, a1, Message)         \
  class Name : public Category {                             \
   public:                                                   \
    explicit Name(T1 a1) : Error(Message), a1(std::move(a1)) {} \
    VORN_ERROR_NAME(Name)                                    \
    T1 a1;                                                   \
  };

#define VORN_ERROR2(Name, Category, T1, a1, T2, a2, Message)                    \
  class Name : public Category {                                                \
   public:                                                                      \
    Name(T1 a1, T2 a2) : Error(Message), a1(std::move(a1)), a2(std::move(a2)) {} \
    VORN_ERROR_NAME(Name)                                                       \
    T1 a1;                                                                      \
    T2 a2;                                                                      \
  };

using S = std::string;  // keeps the table below readable

// Command
VORN_ERROR1(CommandDoesNotExistError, CommandError, S, command, "Command '" + command + "' does not exist.")
VORN_ERROR1(CommandDeprecatedError, CommandError, S, command, "Command '" + command + "' is deprecated.")
VORN_ERROR2(CommandInvalidArgumentError, CommandError, S, argument, S, command,
            "Invalid argument '" + argument + "' to command '" + command + "'.")
VORN_ERROR1(CommandTemporarilyUnavailableError, CommandError, S, command,
            "Command '" + command + "' is temporarily unavailable.")
VORN_ERROR1(CommandPermanentlyUnavailableError, CommandError, S, command,
            "Command '" + command + "' is permanently unavailable.")

// InputValue
VORN_ERROR2(GenericInputValueError, InputValueError, S, value, S, argument,
            "The value '" + value + "' for argument '" + argument + "' is not valid.")
VORN_ERROR1(InputValueIsNoneError, InputValueError, S, argument,
            "None or null is not valid value for argument '" + argument + "'.")
VORN_ERROR2(ConflictingInputValueError, InputValueError, S, first_argument, S, second_argument,
            "Only '" + first_argument + "' or '" + second_argument + "' is allowed, not both.")
VORN_ERROR1(InputStringIsBlankError, InputValueError, S, argument, argument + " cannot be blank.")
VORN_ERROR1(EmptyPublishedFileError, InputValueError, S, file_path, "Cannot publish empty file: " + file_path)
VORN_ERROR1(MissingPublishedFileError, InputValueError, S, file_path, "File does not exist: " + file_path)
VORN_ERROR1(InvalidStreamURLError, InputValueError, S, url, "Invalid VORN stream URL: '" + url + "'")

// Configuration
VORN_ERROR1(ConfigWriteError, ConfigurationError, S, path, "Cannot write configuration file '" + path + "'.")
VORN_ERROR1(ConfigReadError, ConfigurationError, S, path,
            "Cannot find provided configuration file '" + path + "'.")
VORN_ERROR1(ConfigParseError, ConfigurationError, S, path,
            "Failed to parse the configuration file '" + path + "'.")
VORN_ERROR1(ConfigMissingError, ConfigurationError, S, path,
            "Configuration file '" + path + "' is missing setting that has no default / fallback.")
VORN_ERROR1(ConfigInvalidError, ConfigurationError, S, path,
            "Configuration file '" + path + "' has setting with invalid value.")

// Network
VORN_ERROR0(NoInternetError, NetworkError, "No internet connection.")
VORN_ERROR0(NoUPnPSupportError, NetworkError, "Router does not support UPnP.")

// Wallet
VORN_ERROR0(TransactionRejectedError, WalletError, "Transaction rejected, unknown reason.")
VORN_ERROR0(TransactionFeeTooLowError, WalletError, "Fee too low.")
VORN_ERROR0(TransactionInvalidSignatureError, WalletError, "Invalid signature.")
VORN_ERROR0(InsufficientFundsError, WalletError, "Not enough funds to cover this transaction.")
VORN_ERROR0(ChannelKeyNotFoundError, WalletError, "Channel signing key not found.")
VORN_ERROR0(ChannelKeyInvalidError, WalletError, "Channel signing key is out of date.")
VORN_ERROR0(DataDownloadError, WalletError, "Failed to download blob. *generic*")
VORN_ERROR2(PrivateKeyNotFoundError, WalletError, S, key, S, value,
            "Couldn't find private key for " + key + " '" + value + "'.")
VORN_ERROR1(ResolveError, WalletError, S, url, "Failed to resolve '" + url + "'.")
VORN_ERROR1(ResolveTimeoutError, WalletError, S, url, "Failed to resolve '" + url + "' within the timeout.")
class ResolveCensoredError : public WalletError {
 public:
  // censor_row: the censoring claim's row as JSON text.
  ResolveCensoredError(std::string url, std::string censor_id, std::string censor_row)
      : Error("Resolve of '" + url + "' was censored by channel with claim id '" + censor_id + "'."),
        url(std::move(url)), censor_id(std::move(censor_id)), censor_row(std::move(censor_row)) {}
  // Written out by hand because it keeps three fields, one more than the macros allow. As with
  // them, the message is built from the parameters before they are moved into the fields, because
  // the virtual base Error is initialized before any member.
  VORN_ERROR_NAME(ResolveCensoredError)
  std::string url, censor_id, censor_row;
};
// The caller's text serves as both the message and the message field. In every VORN_ERROR1 or
// VORN_ERROR2 class, the Message expression reads the constructor parameters; this works only
// because Error(Message) runs before those parameters are moved into the fields.
VORN_ERROR1(KeyFeeAboveMaxAllowedError, WalletError, S, message, message)
VORN_ERROR0(InvalidPasswordError, WalletError, "Password is invalid.")
VORN_ERROR2(IncompatibleWalletServerError, WalletError, S, server, std::int64_t, port,
            "'" + server + ":" + std::to_string(port) + "' has an incompatibly old version.")
VORN_ERROR2(TooManyClaimSearchParametersError, WalletError, S, key, std::int64_t, limit,
            key + " cant have more than " + std::to_string(limit) + " items.")
VORN_ERROR1(AlreadyPurchasedError, WalletError, S, claim_id_hex,
            "You already have a purchase for claim_id '" + claim_id_hex + "'. Use")
VORN_ERROR1(ServerPaymentInvalidAddressError, WalletError, S, address,
            "Invalid address from wallet server: '" + address + "' - skipping payment round.")
VORN_ERROR0(ServerPaymentWalletLockedError, WalletError,
            "Cannot spend funds with locked wallet, skipping payment round.")
VORN_ERROR2(ServerPaymentFeeAboveMaxAllowedError, WalletError, S, daily_fee, S, max_fee,
            "Daily server fee of " + daily_fee + " exceeds maximum configured of " + max_fee + " VRC.")
VORN_ERROR1(WalletNotLoadedError, WalletError, S, wallet_id, "Wallet " + wallet_id + " is not loaded.")
VORN_ERROR1(WalletAlreadyLoadedError, WalletError, S, wallet_path, "Wallet " + wallet_path + " is already loaded.")
VORN_ERROR1(WalletNotFoundError, WalletError, S, wallet_path, "Wallet not found at " + wallet_path + ".")
VORN_ERROR1(WalletAlreadyExistsError, WalletError, S, wallet_path,
            "Wallet " + wallet_path + " already exists, use `wallet_add` to load it.")

// Blob
VORN_ERROR0(BlobNotFoundError, BlobError, "Blob not found.")
VORN_ERROR0(BlobPermissionDeniedError, BlobError, "Permission denied to read blob.")
VORN_ERROR0(BlobTooBigError, BlobError, "Blob is too big.")
VORN_ERROR0(BlobEmptyError, BlobError, "Blob is empty.")
VORN_ERROR0(BlobFailedDecryptionError, BlobError, "Failed to decrypt blob.")
VORN_ERROR0(CorruptBlobError, BlobError, "Blobs is corrupted.")
VORN_ERROR0(BlobFailedEncryptionError, BlobError, "Failed to encrypt blob.")
VORN_ERROR0(DownloadCancelledError, BlobError, "Download was canceled.")
VORN_ERROR1(DownloadSDTimeoutError, BlobError, S, download,
            "Failed to download sd blob " + download + " within timeout.")
VORN_ERROR1(DownloadDataTimeoutError, BlobError, S, download,
            "Failed to download data blobs for sd hash " + download + " within timeout.")
VORN_ERROR1(InvalidStreamDescriptorError, BlobError, S, message, message)
VORN_ERROR1(InvalidDataError, BlobError, S, message, message)
VORN_ERROR1(InvalidBlobHashError, BlobError, S, message, message)

// Component
class ComponentStartConditionNotMetError : public ComponentError {
 public:
  // Defined in errors.cpp, where the message lists the component names joined by ", "; the names
  // stay available in the components field.
  explicit ComponentStartConditionNotMetError(std::vector<std::string> components);
  VORN_ERROR_NAME(ComponentStartConditionNotMetError)
  std::vector<std::string> components;
};
// Like KeyFeeAboveMaxAllowedError, it takes its whole message from the caller.
VORN_ERROR1(ComponentsNotStartedError, ComponentError, S, message, message)

// CurrencyExchange
VORN_ERROR2(InvalidExchangeRateResponseError, CurrencyExchangeError, S, source, S, reason,
            "Failed to get exchange rate from " + source + ": " + reason)
VORN_ERROR1(CurrencyConversionError, CurrencyExchangeError, S, message, message)
VORN_ERROR1(InvalidCurrencyError, CurrencyExchangeError, S, currency,
            "Invalid currency: " + currency + " is not a supported currency.")

#undef VORN_ERROR0
#undef VORN_ERROR1
#undef VORN_ERROR2
#undef VORN_ERROR_NAME

// Claim id text: lowercase hex of the claim hash's bytes in reverse order.
std::string claim_id(std::span<const std::uint8_t> claim_hash);

}  // namespace vorn::error
