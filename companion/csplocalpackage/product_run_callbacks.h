// The callbacks a product connection run (product_connection_run.cpp) hands
// to its join-intent authenticator, its Join and Login hosts and its
// presentation display scope.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionrecords/presentation_display.h"
#include "companion/cspsessionhosts/join_host_types.h"

namespace cspcompanionrecords {
class packageRegistryTime;
class productJoinResolver;
}  // namespace cspcompanionrecords
namespace cspcompanionruntime {
class Runtime;
}  // namespace cspcompanionruntime
namespace cspproductrelease {
class Verified;
}  // namespace cspproductrelease
namespace cspregistrytrust {
class Store;
}  // namespace cspregistrytrust

namespace csplocalpackage {

class productMediaOwner;

// The request clock: `time`'s request time; zero without Registry time.
std::function<base::WallTime()> productRunRequestNow(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time);

// After an authenticated intent: remembered by `resolver`, authenticated by
// `admission` under `ctx` at the intent's time, then remembered by `media`;
// the first error.
std::function<base::Error(base::ByteView, const cspidentity::Binding&, cspjoinflow::Time)>
productRunObserveAuthenticated(std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver,
                               std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> admission,
                               std::shared_ptr<productMediaOwner> media, base::Context ctx);

// The run's clock: the time now of `store`, a copy of the registry trust
// store taken when the run sets up its hosts.
std::function<base::WallTime()> productRunTrustNow(cspregistrytrust::Store store);

// The Join host's credential generations: the next one of `runtime`'s Vault
// persistence while the runtime lives and has one, else
// ErrProductHostUnavailable.
cspsessionhosts::CredentialGenerationResolver productRunCredentialGeneration(
    std::weak_ptr<cspcompanionruntime::Runtime> runtime);

// The Join host's partner release check: the partner admission of
// `ownRelease` at `time`'s now (the zero time without Registry time), then
// productPartnerReleaseCheck of the envelope against it;
// ErrManufacturerReleaseAuthorityUnavailable without that admission.
std::function<base::Error(base::ByteView)> productRunValidateRelease(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time,
    cspproductrelease::Verified ownRelease);

// The Join host's agent resolver: `resolver`'s Resolve.
cspsessionhosts::JoinAgentResolver productRunResolveAgent(
    std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver);

// The Login host's media permit: `media`'s permit for the exact channel.
cspapplication::MediaPermitHandler productRunMediaPermit(std::shared_ptr<productMediaOwner> media);

// The display scope's bounds: `time`'s presentation bounds;
// ErrRegistryTimeUnavailable without Registry time.
cspcompanionrecords::presentationBoundsFunc productRunPresentationBounds(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time);

// The enrolment's presentation observer: `display`'s observe.
std::function<void(const csplocalaccess::PresentationNotice&)> productRunPresentationObserver(
    std::shared_ptr<cspcompanionrecords::presentationDisplayScope> display);

}  // namespace csplocalpackage
