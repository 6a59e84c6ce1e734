// continuedLogin: the answer to a Login that may continue a maintenance
// continuation (maintenance_login_access.h's continuedLoginAccess), on its
// own so that the Login host's decision needs neither the supervisor nor the
// continuation store.
#pragma once

#include "base/error.h"
#include "companion/csplocalaccess/policy.h"

namespace cspsessionhosts {

struct continuedLogin {
  csplocalaccess::Session session;  // zero unless granted
  bool continued = false;           // the Login belongs to a continuation
  base::Error error;                // ErrMaintenanceContinuationUnavailable
};

}  // namespace cspsessionhosts
