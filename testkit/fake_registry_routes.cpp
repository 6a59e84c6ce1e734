// The fake registry's target route operations.
#include <algorithm>

#include "companion/cspregistryv2/target_route.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_registry.h"

namespace testkit {
namespace {

namespace rv2 = cspregistryv2;

bool SameSlot(const rv2::TargetRoute& route, const cspidentity::Realm& realm,
              cspidentity::PublicID publicID, std::string_view channel) {
  return route.Target.Realm == realm && route.Target.PublicID == publicID &&
         route.Channel == channel;
}

}  // namespace

void FakeRegistry::AddRoute(const rv2::TargetRoute& route) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const rv2::TargetRoute& r) {
    return SameSlot(r, route.Target.Realm, route.Target.PublicID, route.Channel);
  });
  routes_.push_back(route);
}

std::optional<rv2::TargetRoute> FakeRegistry::StoredRoute(const cspidentity::Realm& realm,
                                                          cspidentity::PublicID publicID,
                                                          std::string_view channel) const {
  std::lock_guard lock(mu_);
  for (const auto& r : routes_)
    if (SameSlot(r, realm, publicID, channel)) return r;
  return std::nullopt;
}

std::vector<rv2::TargetRoute> FakeRegistry::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

RegistryAnswer FakeRegistry::TargetRoutePublish(const RegistryCall& call) {
  auto body = rv2::decodeTargetRoutePublication(call.request.Payload.view(), call.request.Audience);
  // A phone's publication carries its admission metadata, any other none.
  const bool mobile = call.request.Operation == rv2::kOpMobileTargetRoutePublish;
  if (!body || body->Route.MobileAdmission.has_value() != mobile)
    return RegistryAnswer::Unavailable();
  const rv2::TargetRoute& route = body->Route;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const rv2::TargetRoute& r) {
      return SameSlot(r, route.Target.Realm, route.Target.PublicID, route.Channel);
    });
    const std::uint64_t stored = it == routes_.end() ? 0 : it->Revision;
    if (body->ExpectedRevision != stored) return RegistryAnswer::Unavailable();
    if (it == routes_.end())
      routes_.push_back(route);
    else
      *it = route;
  }
  if (options_.stateChanged) options_.stateChanged();
  auto encoded = cspwire::Marshal(route);
  return {encoded ? std::move(*encoded) : base::Bytes{}};
}

RegistryAnswer FakeRegistry::TargetRouteLookup(const RegistryCall& call) {
  rv2::TargetRouteLookup lookup;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), lookup) || lookup.Validate())
    return RegistryAnswer::Unavailable();
  if (lookup.Owner && (rv2::VerifyLookup(call.request.Audience, *lookup.Owner) ||
                       !ChallengeIssued(lookup.Owner->Challenge, call.nowMS)))
    return RegistryAnswer::Unavailable();
  auto route = StoredRoute(lookup.Realm, lookup.PublicID, lookup.Channel);
  if (!route) return RegistryAnswer::Unavailable();
  auto encoded = cspwire::Marshal(*route);
  return {encoded ? std::move(*encoded) : base::Bytes{}};
}

}  // namespace testkit
