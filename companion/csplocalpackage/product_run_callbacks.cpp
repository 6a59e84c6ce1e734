#include "companion/csplocalpackage/product_run_callbacks.h"

#include <cstdint>
#include <utility>

#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_connection_run_hosts.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_partner_release.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace csplocalpackage {

std::function<base::WallTime()> productRunRequestNow(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time) {
  return [time = std::move(time)] { return time ? time->requestNow() : base::WallTime(); };
}

std::function<base::Error(base::ByteView, const cspidentity::Binding&, cspjoinflow::Time)>
productRunObserveAuthenticated(std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver,
                               std::shared_ptr<cspsessionhosts::maintenanceJoinAdmission> admission,
                               std::shared_ptr<productMediaOwner> media, base::Context ctx) {
  return [resolver = std::move(resolver), admission = std::move(admission),
          media = std::move(media),
          useCtx = std::move(ctx)](base::ByteView intent, const cspidentity::Binding& agent,
                                   cspjoinflow::Time at) -> base::Error {
    if (base::Error err = resolver->rememberAuthenticated(intent, at, agent)) return err;
    const base::WallTime wall = base::WallTime::FromUnixMillis(at.UnixMillis());
    if (base::Error err = authenticateProductRunAdmission(*admission, useCtx, intent, wall, agent))
      return err;
    return media->remember(intent, wall, agent);
  };
}

std::function<base::WallTime()> productRunTrustNow(cspregistrytrust::Store store) {
  return [store = std::move(store)] { return store.TimeNow(); };
}

cspsessionhosts::CredentialGenerationResolver productRunCredentialGeneration(
    std::weak_ptr<cspcompanionruntime::Runtime> runtime) {
  return [weak = std::move(runtime)](
             const cspidentity::Binding& controller,
             const cspidentity::Binding& own) -> base::Result<std::uint64_t> {
    auto r = weak.lock();
    cspsupervisor::VaultPersistence* persistence = r ? productRunPersistence(*r) : nullptr;
    if (!persistence) return base::Fail(ErrProductHostUnavailable);
    return persistence->NextCredentialGeneration(controller.Realm.text(),
                                                 controller.Fingerprint.view(),
                                                 own.Fingerprint.view());
  };
}

std::function<base::Error(base::ByteView)> productRunValidateRelease(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time,
    cspproductrelease::Verified ownRelease) {
  return [time = std::move(time),
          ownRelease = std::move(ownRelease)](base::ByteView envelope) -> base::Error {
    auto partner = productRelayAdmission(time ? time->now() : base::WallTime(), ownRelease);
    if (!partner) return ErrManufacturerReleaseAuthorityUnavailable;
    return productPartnerReleaseCheck(*partner, envelope);
  };
}

cspsessionhosts::JoinAgentResolver productRunResolveAgent(
    std::shared_ptr<cspcompanionrecords::productJoinResolver> resolver) {
  return [resolver = std::move(resolver)](const base::Context& c,
                                          const cspjoinflow::OfferSummary& summary) {
    return resolver->Resolve(c, summary);
  };
}

cspapplication::MediaPermitHandler productRunMediaPermit(std::shared_ptr<productMediaOwner> media) {
  return [media = std::move(media)](
             const base::Context& c, const attachsupervisor::ChannelKey& channel,
             base::ByteView request) { return media->permit(c, request, channel); };
}

cspcompanionrecords::presentationBoundsFunc productRunPresentationBounds(
    std::shared_ptr<cspcompanionrecords::packageRegistryTime> time) {
  return [time = std::move(time)]() -> base::Result<cspregistryv2::registryTimeBounds> {
    if (!time) return base::Fail(cspcompanionrecords::ErrRegistryTimeUnavailable);
    return time->presentationBounds();
  };
}

std::function<void(const csplocalaccess::PresentationNotice&)> productRunPresentationObserver(
    std::shared_ptr<cspcompanionrecords::presentationDisplayScope> display) {
  return [display = std::move(display)](const csplocalaccess::PresentationNotice& notice) {
    display->observe(notice);
  };
}

}  // namespace csplocalpackage
