#include "testkit/fake_consent_builders.h"

#include <chrono>

#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_application.h"

namespace testkit {

base::Result<cspsupervisor::ConsentRequest> FakeConsentBuilders::NewMaintenanceProductConsent(
    cspcurl::Instant authorizedAt, cspcurl::Instant expiry) const {
  using namespace std::chrono;
  const auto at = floor<milliseconds>(authorizedAt).time_since_epoch().count();
  const auto until = floor<milliseconds>(expiry).time_since_epoch().count();
  if (at <= 0 || until - at <= 5000 || until - at > 8 * 3600 * 1000)
    return base::Fail("bounded maintenance product policy rejected");
  cspsupervisor::ConsentRequest r;
  for (auto c : cspsessionhosts::kMaintenanceCapabilities) r.EffectiveCapabilities.emplace_back(c);
  r.AllowedRoots = {"agent-maintenance"};
  r.GrantVersion = 4;
  r.PrivilegeLevel = "user";
  r.Workspace = "agent-maintenance";
  r.Lifetime = "bounded";
  r.CanonicalGrant = base::ToBytes("{\"grant\":\"maintenance\"}");
  r.AuthorizedAt = base::WallTime::FromUnixMillis(at);
  r.AuthorizationExpiry = base::WallTime::FromUnixMillis(until);
  return r;
}

base::Result<FakeConsentBuilders::CompanionConsent> FakeConsentBuilders::productConsentForCompanion(
    const cspsupervisor::ConsentRequest& request, const cspidentity::Binding& binding) const {
  return cspsessionhosts::MaintenanceConsentBuilders().productConsentForCompanion(request, binding);
}

}  // namespace testkit
