// maintenanceActionConfirmer: the product's local action dialog for the
// actions of a continued attachment, which maintenance_login_access.h's
// maintenanceActionPolicy asks when the Login host's native caller offers it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspactionpolicy/policy.h"

namespace cspsessionhosts {

// The product's local action dialog, when the Login host's native caller
// offers one.
class maintenanceActionConfirmer {
 public:
  virtual ~maintenanceActionConfirmer() = default;
  virtual base::Result<cspactionpolicy::Choice> ConfirmMaintenanceAction(
      const base::Context& ctx, const std::string& connectionLabel,
      const cspactionpolicy::LocalActionPrompt& prompt) = 0;
};

}  // namespace cspsessionhosts
