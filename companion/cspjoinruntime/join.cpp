#include <chrono>
#include <optional>

#include "base/ct.h"
#include "companion/cspjoinruntime/join_internal.h"
#include "companion/cspwire/frame.h"

namespace cspjoinruntime {

using base::Error;
using cspjoinflow::Time;

namespace {

Time systemNow() {
  using namespace std::chrono;
  return Time::FromUnixNanos(
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

// The fixed texts of one kind of join.
struct Texts {
  const Error& configuration;
  const Error& agentAuthentication;
  const Error& offer;
  const Error& noise;
  const Error& pop;
  const Error& confirmation;
  const Error& consent;
};

const Texts kJoinTexts{ErrJoinConfiguration,  ErrJoinAgentAuthentication,
                       ErrJoinOfferTransport, ErrJoinNoiseTransport,
                       ErrJoinPoPTransport,   ErrJoinConfirmationTransport,
                       ErrJoinConsent};
const Texts kReconciliationTexts{
    ErrReconciliationJoinConfiguration,  ErrReconciliationJoinAgentAuthentication,
    ErrReconciliationJoinOfferTransport, ErrReconciliationJoinNoiseTransport,
    ErrReconciliationJoinPoPTransport,   ErrReconciliationJoinConfirmationTransport,
    ErrReconciliationJoinConsent};

// One run. Its end, whatever the way out: the offer aborted unless handed
// over, then the deadline removed.
class JoinRun {
 public:
  JoinRun(cspcarrier::Conn* conn, CompanionJoinConfig& config, const Texts& texts,
          bool reconciliation)
      : conn_(conn), c_(config), texts_(texts), reconciliation_(reconciliation) {}
  ~JoinRun() {
    if (armed_) (void)c_.Manager->AbortOffer(offer_);
    if (deadlineSet_) (void)conn_->SetDeadline(std::nullopt);
  }
  JoinRun(const JoinRun&) = delete;
  JoinRun& operator=(const JoinRun&) = delete;

  // Everything up to the local decision; the offer ID once it exists.
  Error Pair();
  void HandedOver() { armed_ = false; }
  const std::array<std::uint8_t, 32>& Offer() const { return offer_; }
  Time Now() { return c_.Now(); }

 private:
  Error pairAfterReadyAck(const cspjoinflow::ReadyAck& ack);
  Error customerPolicy(std::optional<cspcustomeraccess::PendingPolicy>& pending);
  Error presentation();

  cspcarrier::Conn* conn_;
  CompanionJoinConfig& c_;
  const Texts& texts_;
  const bool reconciliation_;
  bool deadlineSet_ = false;
  bool armed_ = false;
  std::array<std::uint8_t, 32> offer_{};
  base::Bytes intent_;
  AuthenticatedBinding agent_;
  cspjoinflow::OfferSummary summary_;
};

Error JoinRun::Pair() {
  if (!conn_ || !c_.Manager || !c_.Confirm || !c_.AuthenticateIntent ||
      c_.EffectiveGrantDigest.size() != 32 || base::crypto::IsAllZero(c_.EffectiveGrantDigest))
    return texts_.configuration;
  if (!c_.Now) c_.Now = systemNow;
  base::ContinuousClock& clock =
      c_.DeadlineClock ? *c_.DeadlineClock : base::SystemContinuousClock();
  if (Error err = conn_->SetDeadline(clock.Now() + NormalizedTimeout(c_.Timeout))) return err;
  deadlineSet_ = true;
  cspjoinflow::Manager& m = *c_.Manager;

  auto intent = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinIntent);
  if (!intent) return intent.error();
  intent_ = std::move(intent->Payload);
  auto agent = c_.AuthenticateIntent(intent_, Now());
  if (!agent) {
    return reconciliation_ ? texts_.agentAuthentication
                           : productE2EEnrollmentError(texts_.agentAuthentication, agent.error());
  }
  if (!valid(*agent)) return texts_.agentAuthentication;
  agent_ = std::move(*agent);

  std::optional<cspjoinflow::AcceptedIntent> accepted;
  bool committed = false;
  Error offerErr = runAuthorityEffect(
      effectOf(agent_),
      [&](Time t) -> Error {
        auto a = m.AcceptIntent(intent_, agent_.Binding(), c_.EffectiveGrantDigest, t);
        if (!a) return a.error();
        accepted = std::move(*a);
        return Error();
      },
      &committed);
  if (offerErr) {
    // The commit made an offer although the effect failed: end it now rather
    // than leave it pending until it expires.
    if (committed && accepted) (void)m.AbortOffer(accepted->Summary.OfferID);
    return texts_.offer;
  }
  summary_ = accepted->Summary;
  offer_ = summary_.OfferID;
  armed_ = true;
  if (cspwire::WriteFrame(conn_, cspwire::KindJoinOffer, accepted->Offer)) return texts_.offer;

  auto message1 = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinNoise1);
  if (!message1) return message1.error();
  std::optional<cspjoinflow::NoiseResult> noise;
  Error noiseErr = runAuthorityEffect(effectOf(agent_), [&](Time t) -> Error {
    auto r = m.ConsumeNoiseMessage1(offer_, message1->Payload, t);
    if (!r) return r.error();
    noise = std::move(*r);
    return Error();
  });
  if (noiseErr) return texts_.noise;
  if (cspwire::WriteFrame(conn_, cspwire::KindJoinNoise2, noise->Message2)) return texts_.noise;

  auto agentBind = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinTransport);
  if (!agentBind) return agentBind.error();
  auto companionBind = m.VerifyAgentBind(offer_, agentBind->Payload, Now());
  if (!companionBind || cspwire::WriteFrame(conn_, cspwire::KindJoinTransport, *companionBind))
    return texts_.pop;

  auto finished = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinTransport);
  if (!finished) return finished.error();
  auto ready = m.VerifyAgentFinished(offer_, finished->Payload, Now());
  if (!ready || cspwire::WriteFrame(conn_, cspwire::KindJoinTransport, *ready))
    return texts_.confirmation;

  auto readyAck = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinTransport);
  if (!readyAck) return readyAck.error();
  auto ack = m.VerifyAgentReadyAck(offer_, readyAck->Payload, Now());
  if (!ack) return ack.error();
  return pairAfterReadyAck(*ack);
}

Error JoinRun::customerPolicy(std::optional<cspcustomeraccess::PendingPolicy>& pending) {
  if (bool(c_.VerifyRuntimePolicy) == bool(c_.VerifyPendingRuntimePolicy))
    return ErrPolicyVerifierUnavailable;
  auto frame = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinTransport);
  if (!frame) return frame.error();
  auto policy = c_.Manager->ConsumeRuntimePolicyFrame(offer_, frame->Payload, Now());
  if (!policy) return policy.error();
  const base::Bytes intent = intent_;
  if (c_.VerifyPendingRuntimePolicy) {
    auto p = c_.VerifyPendingRuntimePolicy(summary_, agent_.Binding(), intent, *policy);
    if (!p) return ErrReservationRejected;
    pending = std::move(*p);
  } else {
    auto r = c_.VerifyRuntimePolicy(summary_, agent_.Binding(), intent, *policy);
    if (!r || r->RequireCurrent()) return ErrReservationRejected;
    pending = cspcustomeraccess::RegisteredPendingPolicy(*r);
  }
  if (pending->RequireCurrent()) return ErrReservationRejected;
  return Error();
}

Error JoinRun::presentation() {
  for (;;) {
    auto frame = cspwire::ReadExpectedFrame(conn_, cspwire::KindJoinTransport);
    if (!frame) return frame.error();
    auto progress = c_.Manager->ConsumePresentationFrame(offer_, frame->Payload, Now());
    if (!progress) return progress.error();
    if (!progress->Complete) continue;
    if (c_.ReceivePresentation)
      c_.ReceivePresentation(summary_, agent_.Binding(), progress->Package);
    return Error();
  }
}

Error JoinRun::pairAfterReadyAck(const cspjoinflow::ReadyAck& ack) {
  // Only what the pending policy checks need; it is never returned.
  std::optional<cspcustomeraccess::PendingPolicy> pending;
  if (!reconciliation_) {
    if (summary_.HasCustomerRuntimePolicy)
      if (Error err = customerPolicy(pending)) return err;
    if (summary_.HasPresentation)
      if (Error err = presentation()) return err;
    if (pending && pending->RequireCurrent()) return ErrReservationExpiredBeforeConsent;
  }
  auto [compared, mechanism, accepted, consentErr] =
      c_.Confirm(summary_, ack.SAS, ack.TranscriptHash);
  // Whatever the person answered, a reservation that ended meanwhile ends the join.
  if (pending && pending->RequireCurrent()) return ErrReservationExpiredDuringConsent;
  if (consentErr || !accepted) return texts_.consent;
  if (finishCompanionSASReview(*c_.Manager, compared, mechanism, Now(), offer_))
    return texts_.consent;
  return Error();
}

}  // namespace

std::chrono::nanoseconds NormalizedTimeout(std::chrono::nanoseconds t) {
  return t <= std::chrono::nanoseconds::zero() || t > kMaximumTimeout ? kMaximumTimeout : t;
}

Error finishCompanionSASReview(cspjoinflow::Manager& manager, std::string_view comparedSAS,
                               std::string_view mechanism, Time now, base::ByteView offerID) {
  if (mechanism == cspjoinflow::kDisplayedWithoutHumanComparison) {
    if (!comparedSAS.empty()) return ErrDisplayOnlyComparison;
    return manager.ConfirmLocalYWithoutSASComparison(offerID, now);
  }
  return manager.ConfirmSASAndLocalY(offerID, comparedSAS, mechanism, now);
}

base::Result<cspjoinflow::CompanionEnrollmentContext> RunCompanionJoin(cspcarrier::Conn* conn,
                                                                       CompanionJoinConfig config) {
  JoinRun run(conn, config, kJoinTexts, false);
  if (Error err = run.Pair()) return base::Fail(err);
  auto ctx = config.Manager->TakeEnrollmentContext(run.Offer(), run.Now());
  if (!ctx) return base::Fail(ctx.error());
  run.HandedOver();
  return ctx;
}

base::Result<cspjoinflow::CompanionReconciliationContext> RunCompanionReconciliationJoin(
    cspcarrier::Conn* conn, CompanionJoinConfig config) {
  JoinRun run(conn, config, kReconciliationTexts, true);
  if (Error err = run.Pair()) return base::Fail(err);
  auto ctx = config.Manager->TakeReconciliationContext(run.Offer(), run.Now());
  if (!ctx) return base::Fail(ctx.error());
  run.HandedOver();
  return ctx;
}

}  // namespace cspjoinruntime
