// The registry's public time client as the account clock's time source.
#pragma once

#include <memory>

#include "companion/accountsignin/account_clock.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace accountsignin {

// Passes Bounds, Refresh and HasAuthenticatedReference through to `client`;
// a missing client has no bounds ("Registry time unavailable") and no
// reference, and its Refresh fails the same way.
class registryTimeSource : public accountTimeSource {
 public:
  explicit registryTimeSource(std::shared_ptr<cspregistryv2::PublicTimeClient> client)
      : client_(std::move(client)) {}
  base::Result<accountTimeBounds> Bounds() override;
  base::Error Refresh(const base::Context& ctx) override;
  bool HasAuthenticatedReference() override;

 private:
  std::shared_ptr<cspregistryv2::PublicTimeClient> client_;
};

}  // namespace accountsignin
