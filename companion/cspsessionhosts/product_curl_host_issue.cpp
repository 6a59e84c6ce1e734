// What a running product curl host issues: descriptors, each after the
// cooperative review of its proposal (product_curl_host_review.cpp).
#include "companion/cspsessionhosts/product_curl_host.h"

#include "companion/cspcurlruntime/manager.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspsessionhosts/product_curl_host_internal.h"

namespace cspsessionhosts {
namespace {

// Runs `release` when the scope ends.
template <typename F>
struct deferred {
  F release;
  ~deferred() { release(); }
};
template <typename F>
deferred(F) -> deferred<F>;

}  // namespace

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
                                target_.requestedCapabilities, productCurlInstant(*redeemBy),
                                productCurlInstant(config_.expiresAt())};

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
  auto descriptor =
      manager_->IssueWithProposalReview(request, controller, review, productCurlInstant(now));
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

}  // namespace cspsessionhosts
