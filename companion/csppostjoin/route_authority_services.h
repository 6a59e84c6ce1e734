// What the route set authority needs of the issued connection information and
// of the registry trust store, as two small interfaces. Both are bound to the
// verified trust chain of the connection information the companion issued:
// an implementation holds that trust and hands it to the store and to the
// snapshot projection unchanged, so the authority never sees it.
//
// The companion's own are made by NewIssuedRouteServices
// (issued_route_services.h); tests use testkit::FakeIssuedConnection and
// testkit::FakeRegistryTrustStore.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/connection_snapshot.h"

namespace csppostjoin {

// The product role under which the companion projects its own connection
// information.
inline constexpr std::string_view kProductRoleCompanion = "qs-companion";

// The issued connection information as route authority sees it at one time
// (route authority reads neither its envelope copy nor the root digest).
using IssuanceSnapshot = cspconnectioninfo::IssuanceSnapshot;

// The connection information this companion issued, already verified, with
// its trust chain.
class IssuedConnection {
 public:
  virtual ~IssuedConnection() = default;
  // Projects the connection information for `productRole` at wall time `at`
  // and continuous reading `continuousNow` (nanoseconds): refuses a zero or
  // pre-1970 time, a negative reading, a stale or foreign trust, a body that
  // does not verify at that time and any disagreement between body and trust
  // ("connection issuance projection rejected").
  virtual base::Result<IssuanceSnapshot> RouteAuthoritySnapshotAt(
      std::string_view productRole, base::WallTime at, std::int64_t continuousNow) const = 0;
};

// The registry trust store, asked about the registry authority that the
// connection information's trust carries.
class RegistryTrustStore {
 public:
  // Runs under the store's coordinator lock with the store's verification
  // time; must not call the store's locking operations.
  using Step = std::function<base::Error(base::WallTime verifiedAt)>;

  virtual ~RegistryTrustStore() = default;
  // The trust's registry authority is the one the store keeps for its scope.
  virtual base::Error RequireCurrentVerified() = 0;
  // Holds the coordinator lock for the whole call, checks as above at the
  // store's wall time and runs `step` with that time; the step's error is
  // returned unchanged, the store's own errors as they are.
  virtual base::Error WithCurrentVerified(const Step& step) = 0;
  // The store's request clock reading (its wall clock when it has no request
  // clock), rounded; the zero time only when the store itself is missing.
  virtual base::WallTime RequestTime() = 0;
};

}  // namespace csppostjoin
