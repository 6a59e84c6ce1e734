// The media credential issuer's one failure as its callers see it: every
// failure of an exchange with the issuer that is neither a bad relay
// description (ErrConfiguration, descriptor.h) nor a refused session
// (ErrAdmission, permit.h). Recognised by identity; it never carries the
// issuer's own words.
#pragma once

#include "base/error.h"

namespace turnaccess {

inline const base::FixedError ErrIssuerUnavailable{"Media Relay credential issuer unavailable"};

}  // namespace turnaccess
