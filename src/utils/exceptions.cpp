/*
 * Sorts a failure into cancellation or real error. Wrapped multiple_exceptions are unwrapped to
 * their first member, and a boost system_error carrying operation_aborted counts as cancelled. An
 * exception_ptr is examined by rethrowing it.
 */
#include "utils/exceptions.h"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace vorn::utils {

bool is_cancellation(const std::exception& error) {
  // A cancelled race of awaitables fails with every side's cancellation, wrapped.
  if (const auto* several = dynamic_cast<const boost::asio::multiple_exceptions*>(&error))
    return is_cancellation(several->first_exception());
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system && system->code() == boost::asio::error::operation_aborted;
}

// Rethrowing is the only way to reach what an exception_ptr holds; anything not derived from
// std::exception is taken as a real failure.
bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

// A null pointer and a non-standard exception have no what() text, so each gets a fixed phrase
// instead.
std::string describe(const std::exception_ptr& error) {
  if (!error) return "no failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace vorn::utils
