// The companion's route set authority (csppostjoin) as the enrollment flow's
// CompanionRouteSetAuthority. The flow only commits through it; the
// supervisor's enrollment preparation reaches the authority itself through
// authority() to prepare the route set.
#pragma once

#include "companion/cspenrollflow/route_authority.h"
#include "companion/csppostjoin/route_authority.h"

namespace cspenrollflow {

class PostJoinRouteSetAuthority final : public CompanionRouteSetAuthority {
 public:
  // `authority` must outlive this view.
  explicit PostJoinRouteSetAuthority(csppostjoin::CompanionRouteSetAuthority& authority)
      : authority_(authority) {}

  base::Error WithCurrentRouteSet(base::WallTime now, const Step& step,
                                  const cspenroll::EnrollmentConsent& consent,
                                  const cspidentity::Binding& agent,
                                  const cspidentity::Binding& companion) override {
    return authority_.WithCurrentRouteSet(consent, agent, companion, now, step);
  }

  csppostjoin::CompanionRouteSetAuthority& authority() { return authority_; }

 private:
  csppostjoin::CompanionRouteSetAuthority& authority_;
};

}  // namespace cspenrollflow
