// The second half of a product connection run (LocalPackage::
// runProductConnection, product_connection_run.cpp): once the run's Join host
// is built, the Login host (unless the run only enrols), the initial relay
// opened and recorded, the route published, the first controller message
// classified, then the Join with enrolment and the post-join Login, or the
// settling of a prepared enrolment (within the package; not part of its
// interface).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspcompanionrecords {
class StartupAttempt;
struct ProductCompanionConsent;
struct activeProductConnection;
}  // namespace cspcompanionrecords
namespace cspsessionhosts {
class JoinHost;
class maintenanceJoinAdmission;
struct ProductRunConfig;
}  // namespace cspsessionhosts

namespace csplocalpackage {

class LocalPackage;
class cleanupStack;
class productMediaOwner;

// What the run's first half made, each held by the run while the second
// half uses it.
struct productRunRelayStage {
  bool enrollmentOnly;
  const std::function<base::Error()>& relayOpened;
  const std::function<base::Error()>& published;
  std::function<base::Error()>& ready;  // moved into the Login's readiness
  const cspsessionhosts::ProductRunConfig& config;
  const base::CancelFunc& runCancel;
  // The start-up attempt's cell; step 27 may begin one into it.
  const std::shared_ptr<std::shared_ptr<cspcompanionrecords::StartupAttempt>>& attemptCell;
  const base::Context& useCtx;
  base::CancelableContext& invitation;
  const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection;
  std::uint64_t expiresAtMS;
  // The issuance store's wall time sample, or its error.
  const std::function<std::pair<base::WallTime, base::Error>()>& sampleNow;
  const cspcompanionrecords::ProductCompanionConsent& consent;
  const std::function<base::WallTime()>& trustNow;
  const std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission>& admission;
  cspsessionhosts::JoinHost& joinHost;
  bool customerRequired;  // the customer join policy's
  const std::shared_ptr<productMediaOwner>& media;
};

// Steps 17 to 28 of the run on `package`; the clean-ups it registers go on
// `cleanups`, which the run unwinds after this returns. Returns the run's
// result.
base::Error runProductConnectionOnRelay(LocalPackage& package, cleanupStack& cleanups,
                                        const productRunRelayStage& stage);

}  // namespace csplocalpackage
