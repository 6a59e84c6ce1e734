#include "companion/csplocalpackage/companion_post_join_owner.h"

#include <utility>
#include <vector>

#include "base/ct.h"
#include "base/either_context.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionrecords/product_relay_identity.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/cspconnectioninfo/verified_connection.h"
#include "companion/cspenrollflow/postjoin_authority.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/csplocalpackage/post_join_owner_package.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/csppostjoin/issued_route_services.h"
#include "companion/csppostjoin/route_authority.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/authenticated_client.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_authorization.h"
#include "companion/cspregistryv2/post_join_ticket.h"
#include "companion/cspregistryv2/wire_identity.h"

namespace csplocalpackage {
namespace {

using State = companionPostJoinRegistrationState;

bool allZero(const std::array<std::uint8_t, 32>& digest) {
  return base::crypto::IsAllZero(base::ByteView(digest));
}

// The most attempts of one Registry operation, one right after the other.
constexpr int kRegistryAttempts = 2;

}  // namespace

companionPostJoinOwner::companionPostJoinOwner(parts p)
    : product_(p.product),
      registry_(std::move(p.registry)),
      trust_(std::move(p.trust)),
      authority_(std::move(p.authority)),
      authorityView_(authority_
                         ? std::make_unique<cspenrollflow::PostJoinRouteSetAuthority>(*authority_)
                         : nullptr),
      companion_(std::move(p.companion)),
      productRelease_(std::move(p.productRelease)) {
  auto owned = base::WithCancel(base::Context::Background());
  ctx_ = owned.ctx;
  cancel_ = owned.cancel;
}

companionPostJoinOwner::~companionPostJoinOwner() {
  // A retained owner that goes away still releases what it holds.
  {
    std::lock_guard lock(mu_);
    mobileRetained_ = false;
  }
  Close();
}

base::Result<cspenrollflow::PostJoinEnrollment> companionPostJoinOwner::enrollment(
    const attachsupervisor::AttachmentID& id, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  if (!authority_ || !authorityView_ || id.IsZero() || agent.Validate() ||
      agent.Kind != cspidentity::kKindAgent || companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion || agent.Realm != companion.Realm ||
      !companion.Equal(companion_))
    return base::Fail(ErrPostJoinEnrollmentRejected);

  auto registration = std::make_shared<companionPostJoinRegistration>();
  registration->agent = agent;
  registration->companion = companion;
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done() || entries_.contains(id.bytes()))
      return base::Fail(cspcompanionrecords::ErrPostJoinEnrollmentUnavailable);
    entries_.emplace(id.bytes(), registration);
  }

  std::weak_ptr<companionPostJoinOwner> weak = weak_from_this();
  postJoinOwnerPackage* product = product_;
  cspenrollflow::PostJoinEnrollment out;
  out.Authority = authorityView_.get();
  out.ActivationNow = [product] { return product->postJoinRequestNow(); };
  out.Register = [weak, id, registration](const base::Context& ctx,
                                          base::ByteView routeSet) -> base::Result<base::Bytes> {
    auto owner = weak.lock();
    if (!owner) return base::Fail(ErrPrimaryEndpointUnavailable);
    return owner->registerPrimaryEndpoint(ctx, routeSet, id, registration);
  };
  return out;
}

bool companionPostJoinOwner::registrationUnchangedLocked(const Key& id,
                                                         const Registration& registration) const {
  auto it = entries_.find(id);
  return !closed_ && it != entries_.end() && it->second == registration &&
         registration->state == State::postJoinRegistrationEnrolling && !registration->waiting &&
         !registration->routes && allZero(registration->routeDigest);
}

base::Result<cspregistryv2::IdentityChallenge> companionPostJoinOwner::executePostJoinChallenge(
    const base::Context& ctx, const cspregistryv2::PreparedChallenge& prepared) {
  for (int attempt = 0; attempt < kRegistryAttempts && !ctx.Done(); ++attempt) {
    auto challenge = product_->executePostJoinChallenge(ctx, *registry_, prepared);
    if (challenge) return challenge;
  }
  return base::Fail(ErrPrimaryEndpointChallengeUnavailable);
}

base::Result<cspregistryv2::PostJoinRelayAuthorization>
companionPostJoinOwner::executePostJoinTicket(const base::Context& ctx,
                                              const cspregistryv2::PreparedPostJoinTicket& prepared,
                                              base::Error& cause) {
  cause = base::Error();
  for (int attempt = 0; attempt < kRegistryAttempts && !ctx.Done(); ++attempt) {
    auto authorization = product_->executePostJoinTicket(ctx, *registry_, prepared);
    if (authorization) return authorization;
    cause = authorization.error();
  }
  return base::Fail(
      cspcompanionrecords::productE2EJoinError(kPrimaryEndpointTicketUnavailable, cause));
}

base::Result<base::Bytes> companionPostJoinOwner::registerPrimaryEndpoint(
    const base::Context& ctx, base::ByteView routeSet, const attachsupervisor::AttachmentID& id,
    const Registration& registration) {
  if (product_ == nullptr || !registry_ || !authority_ || ctx.Done() || !registration ||
      routeSet.empty())
    return base::Fail(ErrPrimaryEndpointUnavailable);
  auto routes = authority_->PreparedRouteSetFor(routeSet);
  if (!routes || !routes->present()) return base::Fail(ErrPrimaryEndpointUnavailable);
  const Key digest = routes->Digest();
  if (allZero(digest)) return base::Fail(ErrPrimaryEndpointRouteRejected);

  cspidentity::Binding agent;
  cspidentity::Binding companion;
  {
    std::lock_guard lock(mu_);
    if (!registrationUnchangedLocked(id.bytes(), registration))
      return base::Fail(ErrPrimaryEndpointStateRejected);
    agent = registration->agent;
    companion = registration->companion;
  }

  const base::EitherContext step(ctx, ctx_);
  auto prepared =
      product_->preparePostJoinChallenge(*registry_, kPostJoinRendezvousEndpointAction, companion);
  if (!prepared) return base::Fail(ErrPrimaryEndpointChallengeUnavailable);
  auto challenge = executePostJoinChallenge(step.ctx(), *prepared);
  if (!challenge) return base::Fail(challenge.error());

  base::Result<cspregistryv2::PreparedPostJoinTicket> ticket;
  {
    auto material = product_->postJoinIdentity();
    if (!material || material->PrivateKey.size() != 64 || !material->Binding.Equal(companion))
      return base::Fail(ErrPrimaryEndpointIdentityUnavailable);
    ticket = product_->preparePrimaryPostJoinTicket(
        *registry_, *routes, material->PrivateKey.view(),
        cspregistryv2::PostJoinTicketParties{material->Binding, agent, *challenge});
    material->PrivateKey.Clear();
  }
  if (!ticket) return base::Fail(ErrPrimaryEndpointTicketUnavailable);
  base::Error ticketCause;
  auto authorization = executePostJoinTicket(step.ctx(), *ticket, ticketCause);
  if (!authorization) return base::Fail(authorization.error());

  auto admission = product_->postJoinRelayAdmission(product_->postJoinNow(), productRelease_);
  if (!admission) return base::Fail(ErrPrimaryRelayAdmissionUnavailable);

  auto opened = product_->openPrimaryPostJoinEndpoint(
      step.ctx(), *registry_, *routes,
      productPostJoinEndpointMaterial{trust_, *authorization, companion, agent,
                                      std::move(*admission)});
  if (!opened || !opened->waiting || opened->registration.empty()) {
    base::Error cause = opened ? ErrPrimaryEndpointResultUnavailable : opened.error();
    if (opened) {
      if (opened->waiting) opened->waiting->Close();
      base::Wipe(base::MutableByteView(opened->registration));
    }
    return base::Fail(
        cspcompanionrecords::productE2EJoinError(kPrimaryEndpointRegistrationFailed, cause));
  }

  {
    std::lock_guard lock(mu_);
    if (registrationUnchangedLocked(id.bytes(), registration)) {
      registration->routeDigest = digest;
      registration->routes = *routes;
      registration->waiting = opened->waiting;
      registration->state = State::postJoinRegistrationPrimaryRegistered;
      return std::move(opened->registration);
    }
  }
  opened->waiting->Close();
  base::Wipe(base::MutableByteView(opened->registration));
  return base::Fail(ErrPrimaryEndpointPublicationRejected);
}

base::Error companionPostJoinOwner::completeEnrollment(const attachsupervisor::AttachmentID& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id.bytes());
  if (closed_ || it == entries_.end()) return ErrPostJoinCompletionRejected;
  auto& r = *it->second;
  if (r.state != State::postJoinRegistrationPrimaryRegistered || !r.waiting ||
      allZero(r.routeDigest))
    return ErrPostJoinCompletionRejected;
  r.state = State::postJoinRegistrationEnrolled;
  return base::Error();
}

base::Result<postJoinPrimaryWaiting> companionPostJoinOwner::takePrimary(
    const attachsupervisor::AttachmentID& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id.bytes());
  if (closed_ || it == entries_.end())
    return base::Fail(cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  auto& r = *it->second;
  if (r.state != State::postJoinRegistrationEnrolled || !r.waiting || allZero(r.routeDigest))
    return base::Fail(cspcompanionrecords::ErrPrimaryWaitingUnavailable);
  postJoinPrimaryWaiting out{std::exchange(r.waiting, nullptr), r.routeDigest};
  r.state = State::postJoinRegistrationPrimaryTaken;
  return out;
}

base::Result<std::shared_ptr<cspcompanionrecords::productPostJoinWaiting>>
companionPostJoinOwner::takePrimaryWaiting(const attachsupervisor::AttachmentID& id) {
  auto taken = takePrimary(id);
  if (!taken) return base::Fail(taken.error());
  return std::move(taken->waiting);
}

companionPostJoinOwner::Registration companionPostJoinOwner::removeEntry(
    const attachsupervisor::AttachmentID& id) {
  std::lock_guard lock(mu_);
  auto node = entries_.extract(id.bytes());
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

void companionPostJoinOwner::closeEndpoints(const Registration& registration) {
  if (!registration) return;
  // Taken out under mu_ by the caller's removal; nobody else reaches them now.
  if (registration->waiting) registration->waiting->Close();
  if (registration->retry) registration->retry->Close();
}

void companionPostJoinOwner::abortEnrollment(const attachsupervisor::AttachmentID& id) {
  closeEndpoints(removeEntry(id));
}

base::Error companionPostJoinOwner::finishPostJoinLogin(const attachsupervisor::AttachmentID& id,
                                                        bool retire) {
  closeEndpoints(removeEntry(id));
  if (!retire) return base::Error();
  if (product_ == nullptr) return ErrStatus2RetirementTimeUnavailable;
  auto now = product_->postJoinSampledWall();
  if (!now || now->IsZero()) return ErrStatus2RetirementTimeUnavailable;
  if (product_->deletePostJoinStatus2Recovery(*now, id)) return ErrStatus2RetirementFailed;
  return base::Error();
}

void companionPostJoinOwner::Close() {
  std::map<Key, Registration> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (mobileRetained_) {
      closePending_ = true;
      return;
    }
    closed_ = true;
    cancel_();
    old.swap(entries_);
  }
  for (const auto& [id, registration] : old) closeEndpoints(registration);
  if (authority_) authority_->Close();
}

base::Error companionPostJoinOwner::retainForMobile() {
  std::lock_guard lock(mu_);
  if (closed_ || mobileRetained_ || closePending_) return ErrMobilePostJoinOwnerUnavailable;
  mobileRetained_ = true;
  return base::Error();
}

void companionPostJoinOwner::releaseFromMobile() {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    if (!mobileRetained_) return;
    mobileRetained_ = false;
    close = std::exchange(closePending_, false);
  }
  if (close) Close();
}

base::Result<std::shared_ptr<companionPostJoinOwner>> newCompanionPostJoinOwner(
    postJoinOwnerPackage* package, const cspconnectioninfo::VerifiedConnection& connection,
    base::Random* random, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductrelease::Verified& release, base::WallTime sampled) {
  if (package == nullptr) return base::Fail(ErrPostJoinOwnerUnavailable);
  auto store = package->postJoinTrustStore();
  auto clock = package->postJoinContinuousClock();
  if (!store || !clock || trust.ProductRole() != "qs-companion" || sampled.IsZero())
    return base::Fail(ErrPostJoinOwnerUnavailable);

  auto material = package->postJoinIdentity();
  if (!material || material->PrivateKey.size() != 64)
    return base::Fail(ErrPostJoinIdentityUnavailable);
  if (!trust.Companion().Equal(material->Binding)) return base::Fail(ErrPostJoinIdentityRejected);

  auto registry = cspregistryv2::NewAuthenticatedConnectionClient(
      connection, std::make_shared<const cspregistrytrust::Store>(*store), trust);
  if (!registry || !*registry) return base::Fail(ErrPostJoinRegistryUnavailable);

  auto services = csppostjoin::NewIssuedRouteServices(*store, connection, trust);
  auto authority = csppostjoin::NewCompanionRouteSetAuthority(
      services.Connection, clock, services.Store, sampled, material->PrivateKey.view(), random);
  material->PrivateKey.Clear();
  if (!authority || !*authority) return base::Fail(ErrPostJoinRouteSetAuthorityUnavailable);

  companionPostJoinOwner::parts p;
  p.product = package;
  p.registry = std::move(*registry);
  p.trust = trust;
  p.authority = std::move(*authority);
  p.companion = material->Binding;
  p.productRelease = release;
  return std::make_shared<companionPostJoinOwner>(std::move(p));
}

}  // namespace csplocalpackage
