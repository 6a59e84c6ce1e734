// What prepared enrollment reconciliation needs of the post-join route
// authority: proof that a candidate's stored route set and contexts belong
// together and to a given agent and companion.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/context.h"

namespace cspsupervisor {

// What the post-join route authority proves of a candidate's stored route set
// and contexts: that they belong together and to this agent and companion.
struct HistoricalRouteEvidence {
  std::array<std::uint8_t, 32> RouteSetDigest{};
  base::Bytes AttachmentID;
  csppostjoin::EnrollmentContext EnrollmentContext;
  csppostjoin::PreparedBindingContext PreparedBindingContext;
};

// Verifies (encoded enrollment context, encoded prepared binding context,
// encoded signed route set) for the agent and companion bindings. An empty
// verifier accepts no candidate's history.
using HistoricalRouteVerifier = std::function<base::Result<HistoricalRouteEvidence>(
    base::ByteView enrollmentContext, base::ByteView preparedBinding, base::ByteView routeSet,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion)>;

// The post-join route authority's own check
// (csppostjoin::VerifyHistoricalRouteEvidence), the verifier a persistence
// uses unless given another. Its errors pass unchanged.
base::Result<HistoricalRouteEvidence> verifyPostJoinRouteEvidence(
    base::ByteView enrollmentContext, base::ByteView preparedBinding, base::ByteView routeSet,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion);

}  // namespace cspsupervisor
