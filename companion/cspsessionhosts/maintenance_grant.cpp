#include "companion/cspsessionhosts/maintenance_grant.h"

#include <string>

namespace cspsessionhosts {

cspcompanionrecords::MaintenanceInstant reduceMaintenanceInstant(
    cspcompanionrecords::MaintenanceInstant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

base::WallTime maintenanceWallTime(cspcompanionrecords::MaintenanceInstant t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  if (ms == 0) return {};
  return base::WallTime::FromUnixMillis(ms);
}

base::Bytes maintenanceCanonicalGrant() {
  std::string text = "cap=";
  bool first = true;
  for (auto capability : kMaintenanceCapabilities) {
    if (!first) text += ',';
    first = false;
    text += capability;
  }
  text += ";workspace=";
  text += kMaintenanceWorkspace;
  text += ";version=";
  text += std::to_string(kMaintenanceGrantVersion);
  return base::Bytes(text.begin(), text.end());
}

base::Result<cspsupervisor::Hash32> maintenanceGrantDigest() {
  const auto grant = maintenanceCanonicalGrant();
  return cspsupervisor::EffectiveGrantDigest(grant);
}

std::vector<std::string> maintenanceCapabilityList() {
  return {std::begin(kMaintenanceCapabilities), std::end(kMaintenanceCapabilities)};
}

std::vector<cspsupervisor::CapabilityClassification> maintenanceClassificationList() {
  std::vector<cspsupervisor::CapabilityClassification> out;
  for (const auto& c : kMaintenanceClassifications)
    out.push_back({std::string(c.Capability), std::string(c.Class)});
  return out;
}

base::Result<cspsupervisor::ConsentRequest> newMaintenanceProductConsent(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt) {
  // Refuse pre-epoch and reversed ends before reducing: near the start of the
  // instant's range the reduction would leave it and wrap around.
  if (authorizedAt.time_since_epoch().count() <= 0 || expiresAt <= authorizedAt)
    return base::Fail(ErrMaintenanceProductPolicy);
  const auto at = reduceMaintenanceInstant(authorizedAt);
  const auto until = reduceMaintenanceInstant(expiresAt);
  if (at.time_since_epoch().count() <= 0) return base::Fail(ErrMaintenanceProductPolicy);
  const auto window = until - at;
  if (window <= kMaintenanceShortestWindow || window > kMaintenanceLongestWindow)
    return base::Fail(ErrMaintenanceProductPolicy);

  cspsupervisor::ConsentRequest r;
  r.EffectiveCapabilities = maintenanceCapabilityList();
  r.GrantVersion = kMaintenanceGrantVersion;
  r.Workspace = std::string(kMaintenanceWorkspace);
  r.AllowedRoots = {std::string(kMaintenanceWorkspace)};
  r.Quota = kMaintenanceQuota;
  r.PrivilegeLevel = "user";
  r.Lifetime = "bounded";
  r.AuthorizationExpiry = maintenanceWallTime(until);
  r.IdleWindow = kMaintenanceIdleWindow;
  r.ReconnectWindow = kMaintenanceReconnectWindow;
  r.ResumptionWindow = base::Duration{0};
  r.Classifications = maintenanceClassificationList();
  r.CanonicalGrant = maintenanceCanonicalGrant();
  r.AuthorizedAt = maintenanceWallTime(at);
  return r;
}

}  // namespace cspsessionhosts
