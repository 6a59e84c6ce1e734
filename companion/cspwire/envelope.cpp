#include "companion/cspwire/envelope.h"

#include "base/ed25519.h"

namespace cspwire {

base::Bytes signedBytes(base::ByteView label, base::ByteView body) {
  return base::Concat({label, body});
}

bool DecodeLinkEnvelope(base::ByteView data, Envelope& out) {
  if (UnmarshalExact(data, out)) return false;
  return !out.Body.empty() && out.Body.size() <= kMaxLinkEnvelopeBody &&
         out.Signature.size() == 64;
}

bool VerifyEnvelope(const Envelope& env, std::string_view label, base::ByteView publicKey) {
  return base::crypto::Ed25519Verify(publicKey, signedBytes(base::AsBytes(label), env.Body),
                                     env.Signature);
}

base::Result<base::Bytes> SignEnvelope(base::ByteView body, std::string_view label,
                                       base::ByteView privateKey) {
  auto signature = base::crypto::Ed25519Sign(privateKey, signedBytes(base::AsBytes(label), body));
  if (!signature) return base::Fail(signature.error());
  return Marshal(Envelope{body, base::ByteView(*signature)});
}

}  // namespace cspwire
