#include "companion/csppostjoin/conventions.h"

#include "base/hash.h"
#include "companion/cspidentity/identity_text.h"

namespace csppostjoin {

bool validText(std::string_view text, std::size_t min, std::size_t max) {
  // The identity text rule is exactly this rule; one implementation serves both.
  return cspidentity::validIdentityText(text, min, max);
}

bool validRealm(std::string_view realm) {
  return !cspidentity::Realm(std::string(realm)).Validate();
}

Digest domainDigest(std::string_view label, base::ByteView bytes) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256({base::AsBytes(label), base::ByteView(&zero, 1), bytes});
}

base::Bytes signingInput(std::string_view label, base::ByteView body) {
  const std::uint8_t zero = 0;
  return base::Concat({base::AsBytes(label), base::ByteView(&zero, 1), body});
}

base::Result<cspwire::Envelope> decodeSignedEnvelope(base::ByteView encoded, std::size_t limit,
                                                     std::size_t maxBody,
                                                     const base::Error& failure) {
  cspwire::Envelope envelope;
  if (unmarshalBounded(encoded, limit, envelope, failure) || envelope.Body.empty() ||
      envelope.Body.size() > maxBody || envelope.Signature.size() != 64)
    return base::Fail(failure);
  return envelope;
}

base::Result<base::Bytes> encodeSignedEnvelope(base::ByteView body, base::ByteView signature,
                                               std::size_t limit, const base::Error& failure) {
  return marshalBounded(
      cspwire::Envelope{base::NullableBytes(body), base::NullableBytes(signature)}, limit, failure);
}

}  // namespace csppostjoin
