// The fixed errors of framed relay connections.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace framedrelay {

inline const base::FixedError ErrRoleRejected{"framed relay role rejected"};
inline const base::FixedError ErrAddressRequired{"relay host:port and route handle required"};
inline const base::FixedError ErrLocatorRejected{"typed public locator rejected"};
// A plain TCP dial failed; the returned error reads "<this text>: <cause>"
// and carries both this value and the cause.
inline const base::FixedError ErrUnavailableBeforeProtocol{
    "framed relay unavailable before protocol"};
inline const base::FixedError ErrConnectionUnavailable{"framed relay connection unavailable"};
inline const base::FixedError ErrEnvelopeBound{"bounded relay envelope required"};
inline const base::FixedError ErrWriteClosed{"framed relay write direction closed"};
inline const base::FixedError ErrEnvelopeBinding{"relay envelope binding rejected"};
inline const base::FixedError ErrEnvelopePayload{"relay envelope payload rejected"};
inline const base::FixedError ErrHalfCloseUnavailable{"framed relay half-close unavailable"};
inline const base::FixedError ErrDirectBound{"bounded direct connection required"};
inline const base::FixedError ErrDirectUnavailable{"direct protocol stream unavailable"};
inline const base::FixedError ErrDirectTransferred{"direct protocol stream already transferred"};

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
