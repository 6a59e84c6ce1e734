// The server's attachments: installing, finding, detaching and retiring the
// applications its redemptions made, and closing them all.
#include <memory>
#include <utility>
#include <vector>

#include "base/worker_pool.h"
#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/server.h"
#include "companion/cspcurlhttp/server_request_scope.h"

namespace cspcurlhttp {
// ---- Active applications -------------------------------------------------------------

std::shared_ptr<activeApplication> Server::newActiveApplication(std::shared_ptr<Application> app,
                                                                const cspcurl::AttachmentID& id) {
  return std::make_shared<activeApplication>(weak_from_this(), id, std::move(app),
                                             base::WithCancel(operations_));
}

bool Server::install(const std::shared_ptr<activeApplication>& a, base::WallTime expiry) {
  if (!a) return false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    const std::int64_t left = MillisOf(expiry) - MillisOf(now());
    std::lock_guard appLock(a->mu_);
    if (closed_ || active_.contains(a->id()) || left <= 0 || a->closing_ || a->closed_ ||
        !a->application_ || !a->registration_)
      return false;
    active_.emplace(a->id(), a);
    a->counted_ = true;
    count = ++authorized_;
    (void)expiry_.Add(1);
    std::weak_ptr<Server> self = weak_from_this();
    const cspcurl::AttachmentID id = a->id();
    // The manager's expiry touches the store: the timer only hands it on.
    a->timer_ = timers_.After(std::chrono::milliseconds(left), [self, expiry, id] {
      base::SharedWorkers().Post([self, expiry, id] {
        if (auto server = self.lock()) {
          server->expireAttachment(expiry, id);
          (void)server->expiry_.Done();
        }
      });
    });
    a->timerArmed_ = true;
  }
  reportAuthorizationState(count);
  return true;
}

std::pair<std::shared_ptr<activeApplication>, std::shared_ptr<Application>> Server::acquire(
    const cspcurl::AttachmentID& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end() || closed_) return {};
  const auto& a = it->second;
  std::lock_guard appLock(a->mu_);
  if (a->draining_ || a->closing_ || a->closed_ || !a->application_) return {};
  (void)a->uses_.Add(1);
  return {a, a->application_};
}

std::shared_ptr<activeApplication> Server::beginDelivery(const cspcurl::AttachmentID& id) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = active_.find(id);
  if (it == active_.end()) return nullptr;
  const auto& a = it->second;
  std::lock_guard appLock(a->mu_);
  if (a->closing_ || a->closed_ || !a->application_) return nullptr;
  (void)a->deliveries_.Add(1);
  return a;
}

std::shared_ptr<activeApplication> Server::detachExpected(const activeApplication* expected,
                                                          const cspcurl::AttachmentID& id) {
  std::shared_ptr<activeApplication> out;
  bool uncounted = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end() || (expected && it->second.get() != expected)) return nullptr;
    out = it->second;
    std::lock_guard appLock(out->mu_);
    out->closing_ = true;
    out->operations_.cancel();
    out->stopExpiryTimerLocked(*this);
    active_.erase(it);
    if (out->counted_) {
      out->counted_ = false;
      count = --authorized_;
      uncounted = true;
    }
  }
  if (uncounted) reportAuthorizationState(count);
  return out;
}

void Server::retire(std::string_view reason, const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(nullptr, id);
  if (detached) detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  if (detached) recordError(detached->closeApplication());
}

std::shared_ptr<activeApplication> Server::beginRetirement(const activeApplication* expected,
                                                           std::string_view reason,
                                                           const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(expected, id);
  if (!detached) return nullptr;
  detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  return detached;
}

std::shared_ptr<activeApplication> Server::beginRetirementAfterDelivery(
    const activeApplication* expected, std::string_view reason, const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(expected, id);
  if (!detached) return nullptr;
  // The client has its answer; the revocation waits a little so that the
  // answer is not overtaken by the connection's end.
  auto elapsed = std::make_shared<base::Signal>();
  base::Timer wait = timers_.After(kSessionEndDelay, [elapsed] { elapsed->Notify(); });
  (void)elapsed->Wait(lifecycle_.ctx);
  detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  wait.Stop();
  return detached;
}

void Server::expireAttachment(base::WallTime expiry, const cspcurl::AttachmentID& id) {
  cspcurl::ExpiredAttachment expired = manager_->ExpireAttachment(id, InstantOf(expiry));
  recordError(expired.Err);
  if (!expired.Expired) return;
  auto detached = detachExpected(nullptr, id);
  if (!detached) return;
  detached->unregister();
  recordError(detached->closeApplication());
}

base::Error Server::Close() {
  std::vector<std::shared_ptr<activeApplication>> taken;
  std::size_t before = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      (void)closeDone_.Wait(base::Context::Background());
      return currentError();
    }
    closed_ = true;
    lifecycle_.cancel();
    for (auto& [id, a] : active_) {
      std::lock_guard appLock(a->mu_);
      a->closing_ = true;
      a->operations_.cancel();
      a->stopExpiryTimerLocked(*this);
      a->counted_ = false;
      taken.push_back(a);
    }
    active_.clear();
    before = authorized_;
    authorized_ = 0;
  }
  if (before != 0) reportAuthorizationState(0);
  for (auto& a : taken) {
    a->unregister();
    (void)a->deliveries_.Wait(base::Context::Background());
  }
  std::vector<base::Error> errors;
  for (auto& a : taken)
    errors.push_back(manager_->Revoke(a->id(), "curl_server_closed", instant()));
  (void)handlers_.Wait(base::Context::Background());
  (void)expiry_.Wait(base::Context::Background());
  for (auto& a : taken) errors.push_back(a->closeApplication());
  recordError(base::Join(std::move(errors)));
  closeDone_.Notify();
  return currentError();
}

// ---- activeApplication ----------------------------------------------------------------

void activeApplication::stopExpiryTimerLocked(Server& server) {
  if (!timerArmed_) return;
  if (timer_.Stop()) (void)server.expiry_.Done();
  timer_ = base::Timer();
  timerArmed_ = false;
}

void activeApplication::unregister() {
  std::shared_ptr<cspcurlruntime::ApplicationRuntimeRegistration> registration;
  {
    std::lock_guard lock(mu_);
    registration = std::move(registration_);
    registration_.reset();
  }
  if (registration) registration->Unregister();
}

base::Error activeApplication::closeApplication() {
  (void)deliveries_.Wait(base::Context::Background());
  (void)uses_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  operations_.cancel();
  drainTimer_.Stop();
  drainTimer_ = base::Timer();
  std::shared_ptr<Application> application = std::move(application_);
  application_.reset();
  return application ? application->Close() : base::Error();
}

void activeApplication::BeginDrain(base::WallTime deadline) {
  if (deadline.IsZero()) return;
  auto server = server_.lock();
  const base::WallClock& clock = server ? server->clock_ : base::SystemWallClock();
  base::TimerService& timers = server ? server->timers_ : base::SharedTimers();
  std::lock_guard lock(mu_);
  if (closed_ || closing_ || draining_) return;
  draining_ = true;
  const std::int64_t left = MillisOf(deadline) - MillisOf(clock.Now());
  if (left > 0) {
    base::CancelFunc cancel = operations_.cancel;
    drainTimer_ = timers.After(std::chrono::milliseconds(left), [cancel] { cancel(); });
  } else {
    operations_.cancel();
  }
}

void activeApplication::CloseFromSupervisor() {
  auto server = server_.lock();
  if (!server) return;
  bool current = false;
  bool uncounted = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(server->mu_);
    auto it = server->active_.find(id_);
    current = it != server->active_.end() && it->second.get() == this;
    std::lock_guard appLock(mu_);
    closing_ = true;
    operations_.cancel();
    stopExpiryTimerLocked(*server);
    if (counted_) {
      counted_ = false;
      count = --server->authorized_;
      uncounted = true;
    }
  }
  if (uncounted) server->reportAuthorizationState(count);
  unregister();
  server->recordError(server->manager_->RetireAfterSupervisor(id_, server->instant()));
  if (!current) {
    server->recordError(closeApplication());
    return;
  }
  // Requests of this application may still run on the supervisor's caller's
  // behalf; the close waits for them on a task of its own.
  auto self = shared_from_this();
  base::SharedWorkers().Post([server, self] {
    server->recordError(self->closeApplication());
    std::lock_guard lock(server->mu_);
    auto it = server->active_.find(self->id_);
    if (it != server->active_.end() && it->second == self) server->active_.erase(it);
  });
}

}  // namespace cspcurlhttp
