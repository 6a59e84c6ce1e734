#include "companion/cspconnectioninfo/verified_connection.h"

#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

// Every member of a Body is a value (strings, byte vectors, nested records),
// so a copy owns all of its bytes.
Body cloneBody(const Body& body) { return body; }

base::Result<Body> VerifiedConnection::bodyAt(std::uint64_t receiptMS) const {
  if (envelopeBytes_.empty() || envelopeBytes_.size() > kMaxConnectionEnvelopeBytes)
    return base::Fail(ErrVerifiedConnectionToken);
  Envelope envelope;
  if (cspwire::UnmarshalExact(envelopeBytes_, envelope))
    return base::Fail(ErrVerifiedConnectionToken);
  auto body = Verify(envelope.Body, envelope.Signature);
  if (!body || body->ValidateReceipt(receiptMS)) return base::Fail(ErrVerifiedConnectionToken);
  return body;
}

base::Result<Body> VerifiedConnection::Body(std::uint64_t receiptMS) const {
  auto body = bodyAt(receiptMS);
  if (!body) return body;
  return cloneBody(*body);
}

}  // namespace cspconnectioninfo
