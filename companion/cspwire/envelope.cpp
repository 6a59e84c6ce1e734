#include "companion/cspwire/envelope.h"

#include "base/ed25519.h"

namespace cspwire {

base::Bytes signedBytes(base::ByteView label, base::ByteView body) {
  return base::Concat({label, body});
}

base::Result<base::Bytes> signLabelled(base::ByteView privateKey, std::string_view label,
                                       base::ByteView message) {
  base::Bytes input = signedBytes(base::AsBytes(label), message);
  auto signature = base::crypto::Ed25519Sign(privateKey, input);
  base::Wipe(input);
  if (!signature) return base::Fail(signature.error());
  return base::Bytes(signature->begin(), signature->end());
}

bool verifyLabelled(base::ByteView publicKey, std::string_view label, base::ByteView message,
                    base::ByteView signature) {
  base::Bytes input = signedBytes(base::AsBytes(label), message);
  bool ok = base::crypto::Ed25519Verify(publicKey, input, signature);
  base::Wipe(input);
  return ok;
}

bool DecodeLinkEnvelope(base::ByteView data, Envelope& out) {
  if (UnmarshalExact(data, out)) return false;
  return !out.Body.empty() && out.Body.size() <= kMaxLinkEnvelopeBody && out.Signature.size() == 64;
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

base::Result<base::Bytes> SignEnvelope(base::ByteView body, std::string_view label,
                                       const base::crypto::Ed25519SigningKey& key) {
  auto signature = key.Sign(signedBytes(base::AsBytes(label), body));
  return Marshal(Envelope{body, base::ByteView(signature)});
}

}  // namespace cspwire
