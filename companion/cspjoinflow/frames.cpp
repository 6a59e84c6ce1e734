// The optional policy and presentation frames of a session awaiting the local
// decision.
#include "companion/cspjoinflow/manager.h"
#include "companion/cspjoinflow/policy.h"
#include "companion/cspjoinflow/session.h"

namespace cspjoinflow {

namespace {
const base::Error ErrPolicyPacket = base::Error::Fixed("customer runtime policy packet rejected");
}  // namespace

base::Result<std::string> DecodeCustomerRuntimePacket(base::ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxPolicyPlaintext)
    return base::Fail(ErrPolicyPacket);
  customerRuntimePacket p;
  if (cspwire::UnmarshalExact(plaintext, p) || p.Domain != kCustomerRuntimePolicyDomain ||
      p.Compact.empty() || p.Compact.size() > kMaxPolicyCompact)
    return base::Fail(ErrPolicyPacket);
  return std::move(p.Compact);
}

base::Result<base::Bytes> EncodeCustomerRuntimePacket(std::string_view compact) {
  return cspwire::Marshal(
      customerRuntimePacket{std::string(kCustomerRuntimePolicyDomain), std::string(compact)});
}

base::Result<std::string> Manager::ConsumeRuntimePolicyFrame(base::ByteView offerID,
                                                             base::ByteView payload, Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return base::Fail(ErrCustomerPolicyTransport);
  auto fail = [&s]() {
    s.fail(kStateFailedClosed);
    return base::Fail(ErrCustomerPolicyTransport);
  };
  if (s.state != kStateAwaitingSASAndLocalY || !s.transport ||
      s.intent.CustomerRuntimeVersion != 1 || s.runtimePolicyReceived || payload.empty() ||
      payload.size() > kMaxPolicyFramePayload)
    return fail();
  // The opened plaintext is secret bytes, wiped on every return.
  auto plaintext = s.transport->Decrypt(payload, s.t0);
  if (!plaintext) return fail();
  auto compact = DecodeCustomerRuntimePacket(plaintext->view());
  if (!compact) return fail();
  s.runtimePolicyReceived = true;
  return compact;
}

base::Result<PresentationProgress> Manager::ConsumePresentationFrame(base::ByteView offerID,
                                                                     base::ByteView payload,
                                                                     Time now) {
  auto found = session(offerID, now);
  if (!found) return base::Fail(found.error());
  Session& s = **found;
  std::lock_guard lock(s.mu);
  if (s.handedOver()) return base::Fail(ErrPresentationTransport);
  auto fail = [&s]() {
    s.fail(kStateFailedClosed);
    return base::Fail(ErrPresentationTransport);
  };
  if (s.state != kStateAwaitingSASAndLocalY || !s.transport || !s.announcedPresentation() ||
      s.presentationReceived || (s.intent.CustomerRuntimeVersion != 0 && !s.runtimePolicyReceived))
    return fail();
  if (!s.presentation)
    s.presentation.emplace(csppresentation::NewAssembler(s.intent.PresentationSHA256));
  auto plaintext = s.transport->Decrypt(payload, s.t0);
  if (!plaintext) return fail();
  auto added = s.presentation->Add(plaintext->view());
  plaintext->Clear();
  if (!added) return fail();
  PresentationProgress out;
  if (added->complete) {
    s.presentationReceived = true;
    s.presentation.reset();
    out.Package = std::move(added->package);
    out.Complete = true;
  }
  return out;
}

}  // namespace cspjoinflow
