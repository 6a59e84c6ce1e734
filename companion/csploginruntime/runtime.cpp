#include "companion/csploginruntime/runtime.h"

#include <array>

#include "base/io.h"
#include "companion/cspwire/frame.h"

namespace csploginruntime {

using base::Error;
using csploginflow::ConnectedHandoff;

namespace {

using Result = base::Result<std::shared_ptr<ConnectedHandoff>>;

// Status 2 ends with the controller closing: end of stream, or a connection
// this side already sees closed, or a read that returned nothing at all.
bool closedAsExpected(const base::IOResult& r) {
  if (r.n != 0) return false;
  return r.err.ok() || base::Is(r.err, base::ErrEOF) || base::Is(r.err, cspcarrier::ErrConnClosed);
}

}  // namespace

std::chrono::nanoseconds NormalizedTimeout(std::chrono::nanoseconds t) {
  return t <= std::chrono::nanoseconds::zero() || t > kMaximumTimeout ? kMaximumTimeout : t;
}

Result RunCompanionResult(cspcarrier::Conn* conn, CompanionConfig config) {
  if (!conn || !config.Manager || !config.Confirm) return base::Fail(ErrConfiguration);
  if (!config.Now) config.Now = [] { return base::SystemWallClock().Now(); };
  base::ContinuousClock& clock =
      config.DeadlineClock ? *config.DeadlineClock : base::SystemContinuousClock();
  csploginflow::Manager& m = *config.Manager;

  const std::chrono::nanoseconds timeout = NormalizedTimeout(config.Timeout);
  if (Error err = conn->SetDeadline(clock.Now() + timeout)) return base::Fail(err);
  // Every return from here removes the deadline as its last action.
  auto clearDeadline = [&] { conn->SetDeadline(std::nullopt); };
  auto failBare = [&](Error err) -> Result {
    clearDeadline();
    return base::Fail(std::move(err));
  };

  auto intent = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginIntent);
  if (!intent) return failBare(intent.error());
  auto accepted = m.AcceptIntent(intent->Payload, config.Now());
  if (!accepted) return failBare(ErrOfferTransport);
  const csploginflow::OfferSummary summary = accepted->Summary;
  const csploginflow::OfferID& offer = summary.OfferID;
  // From here every return but the success aborts the offer first.
  auto fail = [&](Error err) -> Result {
    m.AbortOffer(offer);
    clearDeadline();
    return base::Fail(std::move(err));
  };

  if (config.Accepted && config.Accepted(summary)) return fail(ErrOfferTransport);
  if (cspwire::WriteFrame(conn, cspwire::KindLoginOffer, accepted->Offer))
    return fail(ErrOfferTransport);

  auto ke1 = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginKE1);
  if (!ke1) return fail(ke1.error());
  auto ke2 = m.ConsumeKE1(offer, ke1->Payload, config.Now());
  if (!ke2) return fail(ErrKE2Transport);
  if (cspwire::WriteFrame(conn, cspwire::KindLoginKE2, *ke2)) return fail(ErrKE2Transport);

  auto ke3 = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginKE3);
  if (!ke3 || m.ConsumeKE3(offer, ke3->Payload, config.Now())) return fail(ErrKE3Rejected);

  auto agentBind = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginSecure);
  if (!agentBind) return fail(agentBind.error());
  auto companionBind = m.ReceiveAgentBind(offer, agentBind->Payload, config.Now());
  if (!companionBind || cspwire::WriteFrame(conn, cspwire::KindLoginSecure, *companionBind))
    return fail(ErrPoPTransport);

  auto finished = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginSecure);
  if (!finished) return fail(finished.error());
  auto reply =
      m.ReceiveAgentFinishedContext(config.Context, offer, finished->Payload, config.Now());
  if (!reply) return fail(ErrReconciliationTransport);
  const bool status2 = m.TakePublishedStatus2(offer);
  if (cspwire::WriteFrame(conn, cspwire::KindLoginSecure, *reply))
    return fail(ErrReconciliationTransport);

  if (status2) {
    std::array<std::uint8_t, 1> one{};
    const base::IOResult r = conn->Read(base::MutableByteView(one));
    return fail(closedAsExpected(r) ? ErrStatus2NormalRetryRequired : ErrStatus2PrimaryClose);
  }

  auto [approved, consentErr] = config.Confirm(summary);
  if (consentErr) {
    (void)m.ConfirmLocalY(offer, false, config.Now());
    return fail(base::Join(
        {ErrLocalLoginConsentRejected, Error::New(ErrLocalLoginConsentRejected.Message())}));
  }
  if (!approved) {
    (void)m.ConfirmLocalY(offer, false, config.Now());
    return fail(ErrLocalLoginConsentRejected);
  }
  auto ready = m.ConfirmLocalY(offer, true, config.Now());
  if (!ready || cspwire::WriteFrame(conn, cspwire::KindLoginSecure, *ready))
    return fail(ErrReadyTransport);

  auto ack = cspwire::ReadExpectedFrame(conn, cspwire::KindLoginSecure);
  if (!ack) return fail(ack.error());
  auto committed = m.ReceiveAgentAckAndCommit(offer, ack->Payload, config.Now());
  if (!committed || cspwire::WriteFrame(conn, cspwire::KindLoginSecure, *committed))
    return fail(ErrCommitTransport);

  auto handoff = m.TakeConnectedChannelResult(offer, config.Now());
  if (!handoff) return fail(handoff.error());
  clearDeadline();
  return std::move(*handoff);
}

}  // namespace csploginruntime
