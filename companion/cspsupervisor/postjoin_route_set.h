// The route authority's prepared route set as the enrollment records'
// PreparedRouteSet: a thin view over csppostjoin::PreparedRouteSet, which
// cannot implement this interface itself (this package builds on it).
#pragma once

#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspsupervisor/prepared_route_set.h"

namespace cspsupervisor {

class PostJoinRouteSet final : public PreparedRouteSet {
 public:
  explicit PostJoinRouteSet(csppostjoin::PreparedRouteSet routes) : routes_(std::move(routes)) {}

  base::Bytes Bytes() const override { return routes_.Bytes(); }
  std::array<std::uint8_t, 32> Digest() const override { return routes_.Digest(); }
  base::Bytes EnrollmentContextBytes() const override { return routes_.EnrollmentContextBytes(); }
  base::Bytes PreparedBindingBytes() const override { return routes_.PreparedBindingBytes(); }
  base::Bytes ArtifactAuthorityBytes() const override { return routes_.ArtifactAuthorityBytes(); }
  base::Error ValidatePrimaryWaitingObservation(base::ByteView observation) const override {
    return routes_.ValidatePrimaryWaitingObservation(observation);
  }

  const csppostjoin::PreparedRouteSet& routes() const { return routes_; }

 private:
  csppostjoin::PreparedRouteSet routes_;
};

}  // namespace cspsupervisor
