// The fixed errors of framed relay connections.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace framedrelay {

inline const base::Error ErrRoleRejected = base::Error::Fixed("framed relay role rejected");
inline const base::Error ErrAddressRequired =
    base::Error::Fixed("relay host:port and route handle required");
inline const base::Error ErrLocatorRejected = base::Error::Fixed("typed public locator rejected");
// A plain TCP dial failed; the returned error reads "<this text>: <cause>"
// and carries both this value and the cause.
inline const base::Error ErrUnavailableBeforeProtocol =
    base::Error::Fixed("framed relay unavailable before protocol");
inline const base::Error ErrConnectionUnavailable =
    base::Error::Fixed("framed relay connection unavailable");
inline const base::Error ErrEnvelopeBound = base::Error::Fixed("bounded relay envelope required");
inline const base::Error ErrWriteClosed = base::Error::Fixed("framed relay write direction closed");
inline const base::Error ErrEnvelopeBinding = base::Error::Fixed("relay envelope binding rejected");
inline const base::Error ErrEnvelopePayload = base::Error::Fixed("relay envelope payload rejected");
inline const base::Error ErrHalfCloseUnavailable =
    base::Error::Fixed("framed relay half-close unavailable");
inline const base::Error ErrDirectBound = base::Error::Fixed("bounded direct connection required");
inline const base::Error ErrDirectUnavailable =
    base::Error::Fixed("direct protocol stream unavailable");
inline const base::Error ErrDirectTransferred =
    base::Error::Fixed("direct protocol stream already transferred");

inline constexpr std::string_view kRegistrationUnavailable = "RELAY_REGISTRATION_UNAVAILABLE";
inline constexpr std::string_view kRegistrationRejected = "RELAY_REGISTRATION_REJECTED";

// The relay refused the registration (or its reply was not acceptable).
// Found with base::As<RegistrationError>.
class RegistrationError : public base::ErrorDetail {
 public:
  explicit RegistrationError(std::string code) : Code(std::move(code)) {}
  std::string Code;
  // "Relay registration is unavailable" for the unavailable code, "Relay
  // registration was rejected" for any other.
  std::string Message() const override;
};

base::Error NewRegistrationError(std::string_view code);

}  // namespace framedrelay
