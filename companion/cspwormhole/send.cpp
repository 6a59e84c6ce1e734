#include "companion/cspwormhole/send.h"

#include <sodium.h>

#include <mutex>
#include <thread>

#include "base/thread_join.h"
#include "base/timer.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspwormhole/client.h"
#include "companion/cspwormhole/rendezvous_override.h"
#include "companion/cspwormhole/words.h"

#ifndef QS_WORMHOLE_APPID_DOMAIN
#define QS_WORMHOLE_APPID_DOMAIN "companion.invalid"
#endif
#ifndef QS_WORMHOLE_RENDEZVOUS_URL
#define QS_WORMHOLE_RENDEZVOUS_URL "ws://relay.magic-wormhole.io:4000/v1"
#endif

namespace cspwormhole {

namespace {

// A sender's result waiter, joined by the first Close (from any thread but
// its own); a sender dropped without Close leaves it to end on its own.
struct resultWaiter {
  std::mutex mu;
  std::thread thread;
  void join() {
    std::lock_guard lock(mu);
    base::JoinUnlessOwn(thread);
  }
  ~resultWaiter() {
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace

std::string ApplicationID() {
  return std::string(QS_WORMHOLE_APPID_DOMAIN) + "/quorvel-stack/companion-invitation-v2";
}

std::string DefaultRendezvousURL() {
  std::string url = rendezvous_internal::overrideURL();
  return url.empty() ? std::string(QS_WORMHOLE_RENDEZVOUS_URL) : url;
}

base::Result<Sender> SendWithTimeSource(const base::Context* ctx, std::string_view address,
                                        const ConnectionData& payload,
                                        std::function<void(const std::string&)> verifier,
                                        const Clock& clock) {
  if (!ctx) return std::unexpected(ErrContextMissing);
  if (!clock) return std::unexpected(ErrTimeUnavailable);
  const Time now = clock();
  if (now.IsZero()) return std::unexpected(ErrTimeUnavailable);
  if (base::Error err = payload.Validate(now)) return std::unexpected(err);
  std::string json = payload.EncodeJSON();
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{json};
  if (json.empty() || json.size() > kMaxPayloadBytes) return std::unexpected(ErrInvitationPayload);

  const auto lifetime = std::chrono::nanoseconds(payload.ExpiresAt.UnixNanos() - now.UnixNanos());
  auto limit = cspcontinuous::NewLimit(lifetime);
  if (!limit) return std::unexpected(ErrLifetimeUnavailable);
  auto invitation = (*limit)->Context(*ctx);
  if (!invitation) return std::unexpected(invitation.error());
  const base::Context invitationCtx = invitation->ctx;
  const base::CancelFunc releaseLifetime = invitation->cancel;

  const std::string url = address.empty() ? DefaultRendezvousURL() : std::string(address);
  // The verifier check reads only its own copy of the payload and the clock.
  auto copy = std::make_shared<const ConnectionData>(payload);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    auto [attemptCtx, cancelAttempt] = base::WithCancel(invitationCtx);
    base::Timer timer =
        base::SharedTimers().After(kAttemptLimit, [cancelAttempt] { cancelAttempt(); });
    TransferOptions opt;
    opt.url = url;
    opt.appid = ApplicationID();
    opt.text = json;
    opt.verify = [copy, clock, verifier, attemptCtx](const std::string& v) {
      const Time t = clock();
      if (t.IsZero() || copy->Validate(t)) return false;
      if (verifier) verifier(v);
      return !attemptCtx.Done();
    };
    auto transfer = Transfer::Start(attemptCtx, std::move(opt));
    timer.Stop();
    if (!transfer) {
      cancelAttempt();
      releaseLifetime();
      return std::unexpected(ErrRendezvousUnavailable);
    }
    auto shortCode = ShortenWormholeCode((*transfer)->Code());
    if (!shortCode) {
      cancelAttempt();
      (*transfer)->Wait();
      continue;
    }
    Sender sender;
    sender.Code = std::move(*shortCode);
    sender.ExpiresAt = payload.ExpiresAt;
    base::OneSlot<base::Error> done = sender.Done;
    // The result waiter: once the transfer's thread has ended, one value
    // into Done, then the attempt and the lifetime are released. Close waits
    // for it, so nothing of the transfer runs on after its owner has closed.
    auto waiter = std::make_shared<resultWaiter>();
    waiter->thread = std::thread([transfer = *transfer, done, cancelAttempt, releaseLifetime,
                                  notDelivered = ErrNotDelivered] {
      auto r = transfer->Result().Take(base::Context::Background());
      transfer->Wait();
      done.Offer(r && !*r ? base::Error() : notDelivered);
      cancelAttempt();
      releaseLifetime();
    });
    sender.cancel_ = [cancelAttempt, releaseLifetime, waiter] {
      cancelAttempt();
      releaseLifetime();
      waiter->join();
    };
    return sender;
  }
  releaseLifetime();
  return std::unexpected(ErrNoShortCode);
}

}  // namespace cspwormhole
