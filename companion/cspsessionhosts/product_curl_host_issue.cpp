// What a running product curl host does until and at its close: issuing
// descriptors (with the cooperative review of each proposal), expiring and
// revoking them, and the close itself.
#include "companion/cspsessionhosts/product_curl_host.h"

#include "base/clock.h"
#include "base/ct.h"
#include "base/worker_pool.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/product_curl_consent.h"

namespace cspsessionhosts {
namespace {

cspcurl::Instant instant(base::WallTime t) {
  return cspcurl::Instant(std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

// Runs `release` when the scope ends.
template <typename F>
struct deferred {
  F release;
  ~deferred() { release(); }
};
template <typename F>
deferred(F) -> deferred<F>;

}  // namespace

ProductCurlHost::ProductCurlHost() = default;
ProductCurlHost::~ProductCurlHost() = default;

void ProductCurlHost::joinCloseError(base::Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  closeErr_ = base::Join({closeErr_, std::move(err)});
}

base::Error ProductCurlHost::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
    cancel_();
  }
  revokeIssued(kReasonHostClosed);
  (void)issueUses_.Wait(base::Context::Background());
  revokeIssued(kReasonHostClosed);
  (void)routeUses_.Wait(base::Context::Background());
  base::Error frontErr = server_ ? server_->Close() : base::Error();
  (void)expiryUses_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  closeErr_ = base::Join({closeErr_, frontErr});
  closeDone_->Notify();
  return closeErr_;
}

base::Error ProductCurlHost::Wait() {
  (void)closeDone_->Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return closeErr_;
}

void ProductCurlHost::closeRuntime() {
  (void)Close();
  (void)Wait();
}

std::map<cspcurl::AttachmentID, std::uint8_t> ProductCurlHost::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

void ProductCurlHost::revokeIssued(std::string_view reason) {
  std::vector<cspcurl::AttachmentID> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, state] : issued_) ids.push_back(id);
  }
  const base::WallTime now = config_.now()();
  for (const auto& id : ids) joinCloseError(manager_->Revoke(id, reason, instant(now)));
}

base::Result<ProductCurlPublication> ProductCurlHost::Issue(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ErrPublicationRejected);
  base::WallTime now;
  base::Result<base::WallTime> redeemBy = base::Fail(ErrPublicationExpired);
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return base::Fail(ErrHostClosed);
    (void)issueUses_.Add(1);
    now = config_.now()();
    if (now.IsZero()) {
      (void)issueUses_.Done();
      return base::Fail(ErrMaintenanceTime);
    }
    redeemBy = productCurlRedeemBy(now, config_.expiresAt(), descriptorLifetime_);
  }
  deferred leave{[this] { (void)issueUses_.Done(); }};
  if (!redeemBy) return base::Fail(redeemBy.error());

  auto [issueCtx, issueCancel] = base::WithCancel(ctx_);
  base::ContextLink link = issueCancel.Link(ctx);
  deferred unlink{[&link, cancel = issueCancel] {
    link.Undo();
    cancel();
  }};

  const cspidentity::PublicID publicID = cspidentity::randomPublicID();
  cspcurlruntime::ControllerMetadata controller{"Curl Agent " + publicID.Wire(), publicID,
                                                target_.realm, kControllerReconnectWindow};
  cspcurl::IssueRequest request{binding_, target_.requestedCapabilities,
                                target_.requestedCapabilities, instant(*redeemBy),
                                instant(config_.expiresAt())};

  cspcurl::AttachmentID reviewed{};
  const base::Context reviewCtx = issueCtx;
  cspcurlruntime::ProposalReview review =
      [this, &reviewed, reviewCtx](
          const cspcurl::AttachmentID& id,
          const attachsupervisor::AttachmentProposal& proposal) -> base::Error {
    pruneIssued();
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.Done()) return ErrClosedDuringProposal;
      reviewed = id;
      issued_[id] = 1;
    }
    return reviewCooperative(reviewCtx, proposal);
  };
  auto descriptor = manager_->IssueWithProposalReview(request, controller, review, instant(now));
  if (!descriptor) {
    base::Error cleanup = cleanupIssued(kReasonIssueFailed, reviewed);
    return base::Fail(base::Join({descriptor.error(), cleanup}));
  }
  auto id = cspcurl::DescriptorAttachmentID(*descriptor);
  if (!id) {
    descriptor->WipeSecret();
    base::Error cleanup = cleanupIssued(kReasonDescriptorParseFailed, reviewed);
    return base::Fail(base::Join({id.error(), cleanup}));
  }
  std::vector<ProductCurlRouteCandidate> candidates;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      descriptor->WipeSecret();
      base::Error cleanup = cleanupIssued(kReasonClosedDuringIssue, *id);
      return base::Fail(base::Join({ErrClosedDuringPublication, cleanup}));
    }
    issued_[*id] = 2;
    candidates = candidates_;
  }
  scheduleDescriptorExpiry(*redeemBy, *id);

  ProductCurlPublication p;
  p.Version = kPublicationVersion;
  p.Profile = std::string(cspcurl::kProfile);
  p.RouteMode = config_.mode();
  p.EndpointHost = identity_.Host;
  p.SPKIPin = identity_.SPKIPin;
  p.ExpiresAt = config_.expiresAt();
  p.FallbackBeforeRequestOnly = config_.mode() == kRouteAuto;
  p.Candidates = std::move(candidates);
  p.Descriptor = std::move(*descriptor);
  return p;
}

base::Error ProductCurlHost::reviewCooperative(
    const base::Context& ctx, const attachsupervisor::AttachmentProposal& proposal) {
  if (!runtime_->CooperativeAdmissionOverview().SecondControllerWarningRequired)
    return base::Error();
  const LocalProductCurlCooperativeConsent confirm = config_.confirmCooperative();
  if (!confirm) return ErrCooperativeConfirmationRequired;
  auto prompt = runtime_->PrepareCooperativeAdmission(nullptr, proposal);
  if (!prompt) return prompt.error();
  auto approved =
      invokeProductCurlDecision(ctx, [confirm, ctx, p = *prompt] { return confirm(ctx, p); });
  if (!approved) return approved.error();
  if (!*approved) return ErrCooperativeDenied;
  return runtime_->ConfirmCooperativeAdmission(prompt->Confirmation);
}

void ProductCurlHost::pruneIssued() {
  std::vector<cspcurl::AttachmentID> published;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, state] : issued_)
      if (state == 2) published.push_back(id);
  }
  auto supervisor = runtime_->supervisor();
  for (const auto& id : published) {
    auto a = supervisor ? supervisor->Attachment(attachsupervisor::AttachmentID(id)) : nullptr;
    if (a && !attachsupervisor::Terminal(a->State())) continue;
    std::lock_guard lock(mu_);
    issued_.erase(id);
  }
}

base::Error ProductCurlHost::cleanupIssued(std::string_view reason,
                                           const cspcurl::AttachmentID& id) {
  if (base::crypto::IsAllZero(base::ByteView(id))) return base::Error();
  if (base::Error err = manager_->Revoke(id, reason, instant(config_.now()()))) return err;
  std::lock_guard lock(mu_);
  issued_.erase(id);
  return base::Error();
}

void ProductCurlHost::scheduleDescriptorExpiry(base::WallTime redeemBy,
                                               const cspcurl::AttachmentID& id) {
  const auto wait = productCurlOwnerRemaining(redeemBy, config_.now()());
  (void)expiryUses_.Add(1);
  auto timer = base::WithTimeout(ctx_, wait, base::SystemContinuousClock());
  timer.ctx.OnEnd([self = shared_from_this(), stop = timer.cancel, redeemBy, id] {
    stop();
    if (self->ctx_.Done()) {
      (void)self->expiryUses_.Done();
      return;
    }
    // The broker's verdict touches the vault: not on the timer thread.
    base::SharedWorkers().Post([self, redeemBy, id] {
      auto verdict = self->manager_->ExpireAttachment(id, instant(redeemBy));
      if (verdict.Err) {
        self->joinCloseError(verdict.Err);
      } else if (verdict.Expired) {
        std::lock_guard lock(self->mu_);
        self->issued_.erase(id);
      }
      (void)self->expiryUses_.Done();
    });
  });
}

}  // namespace cspsessionhosts
