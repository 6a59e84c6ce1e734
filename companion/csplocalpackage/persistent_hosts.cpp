// The Join and Login application hosts of the package's product connection,
// built with the package's own companion identity (local_package.h).
#include <memory>
#include <utility>

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_status2_coordinator.h"
#include "companion/cspsessionhosts/join_host.h"

namespace csplocalpackage {

namespace {

// The identity is the package's to give: a caller that brings any part of
// one is refused rather than silently overridden.
bool carriesCompanionIdentity(const cspidentity::Binding& companion, const base::SecretBytes& key) {
  return key.size() != 0 || !companion.Domain.empty() || !companion.IdentityKey.empty() ||
         !companion.Fingerprint.empty();
}

// The Login host keeps the status-2 coordinator by plain pointer and the
// post-join owner by shared pointer; on the Mobile route the coordinator
// lives here, beside the owner it coordinates, for as long as the host holds
// the owner.
struct mobileStatus2Holder {
  mobileStatus2Holder(std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner,
                      std::shared_ptr<companionPostJoinOwner> companionOwner)
      : owner(std::move(owner)), coordinator(std::move(companionOwner)) {}
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner;
  mobilePostJoinStatus2Coordinator coordinator;
};

}  // namespace

base::Result<std::shared_ptr<cspsessionhosts::JoinHost>> LocalPackage::newPersistentJoinHost(
    cspsessionhosts::JoinHostConfig config) {
  if (!runtime_ || carriesCompanionIdentity(config.Companion, config.CompanionPrivate))
    return base::Fail(ErrPersistentJoinHostConfig);
  auto owner = claimProductPostJoinOwner();
  if (!owner) return base::Fail(owner.error());
  auto identity = cspcompanionrecords::localCompanionIdentityMaterial(vault_, authority_.get());
  if (!identity) {
    releaseProductPostJoinOwner(*owner);
    return base::Fail(identity.error());
  }
  config.Companion = std::move(identity->Binding);
  // Moved, not copied: the one copy read here wipes with `config`, which
  // NewJoinHost takes by value, on every way out.
  config.CompanionPrivate = std::move(identity->PrivateKey);
  config.postJoin = *owner;
  auto host = cspsessionhosts::NewJoinHost(runtime_, std::move(config), nullptr);
  if (!host) {
    releaseProductPostJoinOwner(*owner);
    return base::Fail(host.error());
  }
  return host;
}

base::Result<cspsessionhosts::LoginApplicationConfig>
LocalPackage::persistentLoginApplicationConfig(bool viaMobile,
                                               cspsessionhosts::LoginApplicationConfig config) {
  if (!runtime_ || carriesCompanionIdentity(config.Companion, config.CompanionPrivate))
    return base::Fail(ErrPersistentLoginHostConfig);
  auto identity = cspcompanionrecords::localCompanionIdentityMaterial(vault_, authority_.get());
  if (!identity) return base::Fail(identity.error());
  config.Companion = std::move(identity->Binding);
  config.CompanionPrivate = std::move(identity->PrivateKey);

  std::shared_ptr<cspcompanionrecords::PostJoinOwner> owner;
  {
    std::lock_guard lock(connectionMu_);
    if (connection_) owner = connection_->postJoin;
  }
  if (owner) {
    // Null for an owner of another kind: its coordinator then refuses.
    auto companionOwner = std::dynamic_pointer_cast<companionPostJoinOwner>(owner);
    if (viaMobile) {
      auto holder = std::make_shared<mobileStatus2Holder>(owner, std::move(companionOwner));
      config.status2 = &holder->coordinator;
      // The owner itself, as the host compares and uses it, but keeping the
      // holder (and so the coordinator) alive.
      config.postJoin = std::shared_ptr<cspcompanionrecords::PostJoinOwner>(holder, owner.get());
    } else {
      config.status2 = companionOwner.get();
      config.postJoin = std::move(owner);
    }
  }

  if (!config.mediaPermit) {
    config.mediaPermit = [this](const base::Context& ctx,
                                const attachsupervisor::ChannelKey& channel,
                                base::ByteView request) {
      return mediaPermitForExactChannel(ctx, request, channel);
    };
  }
  if (config.mediaSignal)
    config.mediaSignal = mediaSignalWithParticipantSource(std::move(config.mediaSignal));
  return config;
}

base::Result<std::shared_ptr<cspcompanionruntime::LoginApplicationHost>>
LocalPackage::newPersistentLoginApplicationHostForRoute(
    bool viaMobile, cspsessionhosts::LoginApplicationConfig config) {
  auto filled = persistentLoginApplicationConfig(viaMobile, std::move(config));
  if (!filled) return base::Fail(filled.error());
  // The configuration, key included, is taken by value and wiped by the
  // constructor's return.
  // A Login of a continued attachment takes its access, and its channels
  // their action policy, from the runtime's maintenance continuations.
  auto bindings = cspcompanionruntime::NewLoginHostBindings(
      {cspcompanionruntime::NewRuntimeLoginHostMaintenance(runtime_), nullptr});
  return cspcompanionruntime::newLoginApplicationHost(runtime_, viaMobile, std::move(*filled),
                                                      std::move(bindings));
}

}  // namespace csplocalpackage
