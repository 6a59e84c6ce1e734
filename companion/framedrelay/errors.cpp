#include "companion/framedrelay/errors.h"

namespace framedrelay {

std::string RegistrationError::Message() const {
  return Code == kRegistrationUnavailable ? "Relay registration is unavailable"
                                          : "Relay registration was rejected";
}

base::Error NewRegistrationError(std::string_view code) {
  return base::Error::Typed(std::make_shared<RegistrationError>(std::string(code)));
}

}  // namespace framedrelay
