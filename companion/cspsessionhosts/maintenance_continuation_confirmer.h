// maintenanceContinuationConfirmer: the product's local consent dialog for a
// continuation that would be admitted beside controllers already attached,
// asked by the Join side (maintenance_join_admission.h) and by the Login
// host's decision.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/csplocalaccess/policy.h"

namespace cspsessionhosts {

// Confirms, with the local person, a continuation Join that would be admitted
// beside controllers already attached (the product's local consent dialog).
class maintenanceContinuationConfirmer {
 public:
  virtual ~maintenanceContinuationConfirmer() = default;
  virtual base::Result<bool> ConfirmMaintenanceContinuation(const base::Context& ctx,
                                                            const csplocalaccess::Session& access,
                                                            std::size_t attached,
                                                            base::WallTime authorizationExpiry) = 0;
};

}  // namespace cspsessionhosts
