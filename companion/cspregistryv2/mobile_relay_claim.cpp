// The single use of a Mobile relay authorization: the attempt with its guard
// steps (the checks and the bootstrap effect every claim runs in are
// mobile_relay_checks.cpp's).
//
// The guard steps given to an attempt function mark the use as spent without
// taking the use marker's lock (the runner holds it for the whole attempt),
// so they are only sound while the function's call is in progress. Each step
// therefore enters the attempt's frame first: once the function has
// returned, the frame is shut (after waiting for steps still running) and
// every later call of a kept step is refused.
#include <condition_variable>
#include <mutex>

#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/mobile_relay_channel.h"
#include "companion/cspregistryv2/mobile_relay_claim_internal.h"
#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"

namespace cspregistryv2 {
namespace {

const base::Error& kUnavailable = ErrMobileAuthorizationUnavailable;

using internal::bootstrapClientTrust;
using internal::preparedWallTime;

std::string accountGrantOf(const preparedRequest& request) {
  std::lock_guard lock(request.stateMu);
  return request.request.AccountGrant;
}

// One call of an attempt function and what its guard steps share.
struct attemptFrame {
  std::shared_ptr<const MobileRendezvousClient> owner;
  base::Context ctx;
  MobileRelayAuthorization authorization;  // the runner's private copy
  MobileRendezvousRegistrationBody proofBody;
  base::Bytes proof;   // handed to the attempt function; wiped at the end
  base::Bytes ticket;  // likewise

  std::mutex mu;
  std::condition_variable idle;
  bool open = false;     // guarded by mu: the attempt function is running
  int running = 0;       // guarded by mu: guard steps in progress
  bool claimed = false;  // guarded by mu: a claim step set the marker

  // A guard step's entry: refused unless the attempt function is running.
  bool enter() {
    std::lock_guard lock(mu);
    if (!open) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  void start() {
    std::lock_guard lock(mu);
    open = true;
  }
  // Shuts the frame once every step still running has finished.
  void finish() {
    std::unique_lock lock(mu);
    open = false;
    idle.wait(lock, [this] { return running == 0; });
  }
  bool claimedDuringCall() {
    std::lock_guard lock(mu);
    return claimed;
  }
  void wipe() {
    base::Wipe(proof);
    base::Wipe(ticket);
  }

  preparedRequest& request() const { return *authorization.prepared->request; }
  const Client& client() const { return *owner->client(); }
  std::function<base::WallTime()> wallClock() const {
    return [client = owner->client()] { return client->wallNow(); };
  }

  base::Error recheck() {
    if (ctx.Done() || owner->validateCurrentMobileRelayAuthorization(authorization))
      return kUnavailable;
    auto& gate = request().accountWriteGate;
    if (!gate) return kUnavailable;
    return gate->UseForNewAdmission(ctx, accountGrantOf(request()), proof, wallClock(),
                                    [] { return base::Error(); });
  }

  base::Error requireWindow() {
    if (ctx.Done()) return kUnavailable;
    auto wall = preparedWallTime(client(), request());
    if (!wall) return kUnavailable;
    auto nowMS = mobileWallMillis(*wall, kUnavailable);
    if (!nowMS || owner->authority()->requireAdmissionCurrent(client(), *wall)) return kUnavailable;
    const auto& t = authorization.body;
    const std::uint64_t from = std::max(proofBody.IssuedAtMS, t.IssuedAtMS);
    const std::uint64_t until =
        std::min({proofBody.ExpiresAtMS, proofBody.Challenge.ExpiresAtMS, t.ExpiresAtMS});
    if (*nowMS < from || *nowMS >= until) return kUnavailable;
    return {};
  }

  base::Error claim(const MobileEffectStep& effect) {
    if (!effect || ctx.Done()) return kUnavailable;
    return owner->runMobileBootstrapEffect(
        ctx, [this] { return owner->validateFreshMobileRelayAuthorization(authorization); },
        [this, &effect] {
          // Spent from here on, whatever the effect returns.
          authorization.use->claimed = true;
          {
            std::lock_guard lock(mu);
            claimed = true;
          }
          return effect();
        });
  }

  base::Error claimAdmitted(const std::shared_ptr<attemptFrame>& self,
                            const MobileEffectStep& effect) {
    auto& gate = request().accountWriteGate;
    if (!gate) return kUnavailable;
    return gate->UseForNewAdmission(
        ctx, accountGrantOf(request()), proof, wallClock(),
        [self, &effect] { return guarded(self, [&] { return self->claim(effect); }); });
  }

  // Runs `step` only while the attempt function's call is in progress.
  template <typename Step>
  static base::Error guarded(const std::shared_ptr<attemptFrame>& frame, const Step& step) {
    if (!frame->enter()) return kUnavailable;
    base::Error err = step();
    frame->leave();
    return err;
  }
};

// A deep copy of a ticket body through its encoding.
base::Result<cspidentity::RegistryMobileRelayTicketBody> deepCopy(
    const cspidentity::RegistryMobileRelayTicketBody& body) {
  auto encoded = cspwire::Marshal(body);
  cspidentity::RegistryMobileRelayTicketBody copy;
  if (!encoded || cspwire::UnmarshalExact(*encoded, copy)) return base::Fail(kUnavailable);
  return copy;
}

}  // namespace

// ---- The attempt -------------------------------------------------------------

base::Result<MobileRelayChannel> MobileRendezvousClient::RunCurrentMobileRelayAuthorizationAttempt(
    const base::Context& ctx, const MobileRelayAuthorization& authorization,
    const MobileRelayAttemptFunc& attempt) const {
  auto frame = std::make_shared<attemptFrame>();
  frame->authorization = authorization;
  if (ctx.Done() || !attempt || validateCurrentMobileRelayAuthorization(frame->authorization) ||
      !bootstrapClientTrust(*client_))
    return base::Fail(kUnavailable);

  std::lock_guard useLock(frame->authorization.use->mu);
  if (frame->authorization.use->claimed) return base::Fail(kUnavailable);
  auto verified = VerifyMobileRendezvousProof(frame->authorization.proof,
                                              authority_->parts().bootstrap.Root().Audience);
  if (!verified) return base::Fail(kUnavailable);
  frame->owner = shared_from_this();
  frame->ctx = ctx;
  frame->proofBody = std::move(verified->Body);
  frame->proof = frame->authorization.proof;
  frame->ticket = frame->authorization.ticket;
  struct wipeAtEnd {
    attemptFrame& f;
    ~wipeAtEnd() { f.wipe(); }
  } wiper{*frame};

  if (auto err = frame->recheck()) return base::Fail(err);
  auto proposal = ParseMobileAdmissionProposal(authority_->parts().proposal);
  auto body = deepCopy(frame->authorization.body);
  if (!proposal || !body) return base::Fail(kUnavailable);

  const MobileGuardStep recheck = [frame] {
    return attemptFrame::guarded(frame, [&] { return frame->recheck(); });
  };
  const MobileGuardStep requireWindow = [frame] {
    return attemptFrame::guarded(frame, [&] { return frame->requireWindow(); });
  };
  const MobileClaimStep claim = [frame](const MobileEffectStep& effect) {
    return attemptFrame::guarded(frame, [&] { return frame->claim(effect); });
  };
  const MobileClaimStep claimAdmitted = [frame](const MobileEffectStep& effect) {
    return attemptFrame::guarded(frame, [&] { return frame->claimAdmitted(frame, effect); });
  };

  frame->start();
  MobileRelayAttemptResult result = attempt(ctx, *proposal, *body, frame->proof, frame->ticket,
                                            recheck, requireWindow, claim, claimAdmitted);
  frame->finish();

  if (result.err || !result.stream || !frame->claimedDuringCall() || frame->recheck()) {
    if (result.stream) (void)result.stream->Close();
    return base::Fail(base::Join({kUnavailable, result.err}));
  }
  auto again = ParseMobileAdmissionProposal(authority_->parts().proposal);
  if (!again) {
    (void)result.stream->Close();
    return base::Fail(kUnavailable);
  }
  return MobileRelayChannel(std::shared_ptr<cspcarrier::Conn>(std::move(result.stream)),
                            shared_from_this(), frame->authorization.prepared, std::move(*again));
}

}  // namespace cspregistryv2
