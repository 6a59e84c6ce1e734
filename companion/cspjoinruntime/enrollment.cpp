#include "companion/cspjoinruntime/join_internal.h"
#include "companion/cspwire/frame.h"

namespace cspjoinruntime {

using base::Error;

Error RunCompanionEnrollmentWithClock(cspcarrier::Conn* conn, cspenrollflow::Companion* flow,
                                      std::chrono::nanoseconds timeout,
                                      std::function<base::WallTime()> now,
                                      const cspenrollflow::ConsentRequest& request,
                                      base::ContinuousClock* deadlineClock) {
  if (!conn || !flow) return ErrEnrollmentConfiguration;
  if (!now) now = [] { return base::SystemWallClock().Now(); };
  base::ContinuousClock& clock = deadlineClock ? *deadlineClock : base::SystemContinuousClock();
  if (Error err = conn->SetDeadline(clock.Now() + NormalizedTimeout(timeout))) return err;
  // Every return from here: the deadline removed, then the flow closed.
  struct End {
    cspcarrier::Conn* conn;
    cspenrollflow::Companion* flow;
    ~End() {
      (void)conn->SetDeadline(std::nullopt);
      flow->Close();
    }
  } end{conn, flow};

  auto consent = flow->Begin(now(), request);
  if (!consent) return productE2EEnrollmentError(ErrEnrollmentConsentPreparation, consent.error());
  if (cspwire::WriteFrame(conn, cspwire::KindJoinTransport, *consent))
    return ErrEnrollmentConsentTransport;

  auto registration = cspwire::ReadExpectedFrame(conn, cspwire::KindJoinTransport);
  if (!registration) return registration.error();
  auto response = flow->ReceiveRegistrationRequest(registration->Payload, now());
  if (!response || cspwire::WriteFrame(conn, cspwire::KindJoinTransport, *response))
    return ErrEnrollmentResponseTransport;

  auto upload = cspwire::ReadExpectedFrame(conn, cspwire::KindJoinTransport);
  if (!upload) return upload.error();
  auto receipt = flow->ReceiveRegistrationUpload(upload->Payload, now());
  if (!receipt || cspwire::WriteFrame(conn, cspwire::KindJoinTransport, *receipt))
    return ErrEnrollmentReceiptTransport;

  auto ack = cspwire::ReadExpectedFrame(conn, cspwire::KindJoinTransport);
  if (!ack) return ack.error();
  return flow->ReceiveAuthorizedAck(ack->Payload, now());
}

}  // namespace cspjoinruntime
