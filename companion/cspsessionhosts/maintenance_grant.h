// The bounded maintenance grant that every product run offers: the fixed
// "agent-maintenance" grant for a window longer than 5 s and at most 8 h.
//
// Times. Every authorisation time and expiry taken here is first reduced to
// whole Unix milliseconds (rounded towards the past); all checks use the
// reduced values. The Unix epoch itself stands for "no time", as in the
// product curl host's builders, so a window must start after it.
//
// The capability list (kMaintenanceCapabilities, maintenance_capabilities.h)
// and the classification list are package-level constants; every grant gets
// its own copies of them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspsessionhosts/maintenance_capabilities.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

inline const base::FixedError ErrMaintenanceProductPolicy{
    "bounded maintenance product policy rejected"};

static_assert(std::is_same_v<cspcompanionrecords::MaintenanceInstant, cspcurl::Instant>,
              "a maintenance instant is the curl host's instant");

inline constexpr std::string_view kMaintenanceWorkspace = "agent-maintenance";
inline constexpr std::uint64_t kMaintenanceGrantVersion = 4;
inline constexpr std::chrono::milliseconds kMaintenanceShortestWindow{5000};  // exclusive
inline constexpr std::chrono::milliseconds kMaintenanceLongestWindow{28800000};
inline constexpr cspsupervisor::ResourceQuota kMaintenanceQuota{2, 8, 4194304, 4194304};
inline constexpr base::Duration kMaintenanceIdleWindow = std::chrono::seconds(120);
inline constexpr base::Duration kMaintenanceReconnectWindow = std::chrono::seconds(120);

struct MaintenanceClassification {
  std::string_view Capability;
  std::string_view Class;
};

// The class of each maintenance capability, in the capability list's order.
inline constexpr MaintenanceClassification kMaintenanceClassifications[] = {
    {"companion.desktop.capture", "host_observing"},
    {"companion.desktop.configure", "host_mutating"},
    {"companion.desktop.ocr", "host_observing"},
    {"companion.desktop.read", "host_observing"},
    {"companion.exec", "free_execution"},
    {"companion.files.read", "host_observing"},
    {"companion.files.write", "host_mutating"},
    {"companion.input.keyboard", "host_mutating"},
    {"companion.input.pointer", "host_mutating"},
    {"companion.observe.act", "host_mutating"},
    {"companion.privilege.control", "privileged_global"},
    {"companion.privilege.exec", "privileged_global"},
    {"companion.privilege.read", "privileged_global"},
    {"companion.process.control", "host_mutating"},
    {"companion.process.read", "host_observing"},
    {"companion.system.read", "host_observing"},
    {"companion.transfer", "host_mutating"},
    {"endpoint.catalog.confirm", "host_mutating"},
    {"endpoint.catalog.read", "host_observing"}};

// The instant reduced to whole Unix milliseconds (towards the past). Only for
// instants after the epoch (in the first millisecond of the range the result
// would leave it); newMaintenanceProductConsent checks that before reducing.
cspcompanionrecords::MaintenanceInstant reduceMaintenanceInstant(
    cspcompanionrecords::MaintenanceInstant t);

// The reduced instant as a wall time; the epoch gives the zero time.
base::WallTime maintenanceWallTime(cspcompanionrecords::MaintenanceInstant t);

// "cap=" and the capabilities joined by ",", then
// ";workspace=agent-maintenance;version=4": 484 bytes.
base::Bytes maintenanceCanonicalGrant();

// The supervisor's EffectiveGrantDigest of the canonical grant text.
base::Result<cspsupervisor::Hash32> maintenanceGrantDigest();

// Fresh copies of the two package lists.
std::vector<std::string> maintenanceCapabilityList();
std::vector<cspsupervisor::CapabilityClassification> maintenanceClassificationList();

// The maintenance grant for [authorizedAt, expiresAt] (both reduced):
// capabilities, grant version 4, workspace and the one allowed root
// "agent-maintenance", quota 2 / 8 / 4194304 / 4194304, privilege "user",
// lifetime "bounded", idle and reconnect windows 120 s, resumption 0, no
// rights, the classifications, the canonical grant text and both times; every
// other field empty. ErrMaintenanceProductPolicy unless the start is after the
// epoch and the end lies more than 5 s and at most 8 h after the start.
base::Result<cspsupervisor::ConsentRequest> newMaintenanceProductConsent(
    cspcompanionrecords::MaintenanceInstant authorizedAt,
    cspcompanionrecords::MaintenanceInstant expiresAt);

// The product runtime's consent builders: the maintenance grant of
// newMaintenanceProductConsent, completed for the companion by
// productConsentForCompanion (product_consent.h).
class MaintenanceConsentBuilders final : public ProductConsentBuilders {
 public:
  base::Result<cspsupervisor::ConsentRequest> NewMaintenanceProductConsent(
      cspcurl::Instant authorizedAt, cspcurl::Instant expiry) const override {
    return newMaintenanceProductConsent(authorizedAt, expiry);
  }
  base::Result<CompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& request,
      const cspidentity::Binding& binding) const override {
    auto completed = ::cspcompanionrecords::productConsentForCompanion(request, binding);
    if (!completed) return base::Fail(completed.error());
    return CompanionConsent{std::move(completed->EndpointID), std::move(completed->Consent)};
  }
};

}  // namespace cspsessionhosts
