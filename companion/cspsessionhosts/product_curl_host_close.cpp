// How a running product curl host ends what it issued: expiring and revoking
// descriptors, pruning the ended ones, and the close itself.
#include "companion/cspsessionhosts/product_curl_host.h"

#include "base/clock.h"
#include "base/ct.h"
#include "base/worker_pool.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspsessionhosts/product_curl_host_internal.h"

namespace cspsessionhosts {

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
  for (const auto& id : ids) joinCloseError(manager_->Revoke(id, reason, productCurlInstant(now)));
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
  if (base::Error err = manager_->Revoke(id, reason, productCurlInstant(config_.now()())))
    return err;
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
      auto verdict = self->manager_->ExpireAttachment(id, productCurlInstant(redeemBy));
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
