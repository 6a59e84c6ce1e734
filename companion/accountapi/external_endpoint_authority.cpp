// Whether an observed external endpoint still stands for an assignment: the
// same registry trust on both sides, the connection's authority current and
// its route verified fresh, and for a service grant the sealed binding.
#include <optional>
#include <string>

#include "companion/accountapi/external_endpoint.h"
#include "companion/accountapi/positive_millis.h"
#include "companion/cspwire/cbor.h"

namespace accountapi {
namespace {

// A deterministic CBOR array of the four registry trust objects.
template <typename Source>
std::optional<base::Bytes> RegistryObjects(const Source& source) {
  auto root = cspwire::Marshal(source.Root());
  auto manifest = cspwire::Marshal(source.Manifest());
  auto bundle = cspwire::Marshal(source.RegistryBundle());
  auto endpoint = cspwire::Marshal(source.RegistryEndpoint());
  if (!root || !manifest || !bundle || !endpoint) return std::nullopt;
  base::Bytes out{0x84};  // an array of four items
  for (const base::Bytes* item : {&*root, &*manifest, &*bundle, &*endpoint})
    out.insert(out.end(), item->begin(), item->end());
  return out;
}

}  // namespace

bool externalEndpointAuthorityCurrent(const RegistryAssignment& assignment,
                                      const externalEndpointGrantTarget* target,
                                      base::WallTime now) {
  if (!assignment.client() || !target || !target->assignment.sameAssignment(assignment))
    return false;
  if (!PositiveMillis(now) || assignment.bootstrap().RequireCurrentAt(now)) return false;
  const cspconnectioninfo::VerifiedTrust& trust = target->trust;
  const std::string role = assignment.profile().ProductRole();
  if (role.empty() || trust.ProductRole() != role || trust.RequireAuthorityAt(now)) return false;
  if (!assignment.bootstrap().RegistryScope().Equal(trust.RegistryScope())) return false;
  auto ours = RegistryObjects(assignment.bootstrap());
  auto theirs = RegistryObjects(trust);
  if (!ours || !theirs || *ours != *theirs) return false;
  if (!target->continuous) return false;
  // The continuous clock is read under the connection's freshness lock, so a
  // check of the same connection running at once is never judged out of order.
  return bool(target->connection.RouteVerificationSnapshotSampled(
      trust, [&]() -> base::Result<cspconnectioninfo::FreshReading> {
        return cspconnectioninfo::FreshReading{now,
                                               base::Duration(target->continuous->Now().Nanos())};
      }));
}

bool serviceGrantTargetCurrent(const RegistryAssignment& assignment,
                               const externalEndpointGrantTarget* target, base::WallTime now,
                               const cspconnectioninfo::AccountServiceAdmissionBinding& binding) {
  if (!assignment.client()) return false;
  if (!target) {
    const std::string role = assignment.profile().ProductRole();
    return !role.empty() && binding.ProductRole == role;
  }
  auto nowMS = PositiveMillis(now);
  return target->sealed && nowMS && *nowMS < target->proofExpiresAtMS && !binding.Validate() &&
         binding == target->binding && externalEndpointAuthorityCurrent(assignment, target, now);
}

}  // namespace accountapi
