#include "companion/cspconnectioninfo/connection_copy.h"

#include "base/encoding.h"

namespace cspconnectioninfo {
namespace {

bool CopyAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

base::Result<Envelope> Sign(base::ByteView privateKey, const Body& body) {
  if (base::Error err = body.ValidateStructure()) return base::Fail(err);
  // The public half alone is not enough: a key whose seed derives another
  // public key would sign documents that no verifier accepts.
  if (!body.Companion.MatchesPrivateKey(privateKey)) return base::Fail(ErrConnectionSigningKey);
  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  auto signature = cspwire::signLabelled(privateKey, kConnectionSignatureLabel, *encoded);
  if (!signature) return base::Fail(signature.error());
  Envelope out;
  out.Body = std::move(*encoded);
  out.Signature = base::ByteView(*signature);
  return out;
}

base::Result<Body> Verify(base::ByteView bodyBytes, base::ByteView signature) {
  if (bodyBytes.empty() || bodyBytes.size() > kMaxConnectionBodyBytes || signature.size() != 64)
    return base::Fail(ErrConnectionEnvelope);
  Body body;
  if (base::Error err = cspwire::UnmarshalExact(bodyBytes, body)) return base::Fail(err);
  if (base::Error err = body.ValidateStructure()) return base::Fail(err);
  if (!cspwire::verifyLabelled(body.Companion.IdentityKey, kConnectionSignatureLabel, bodyBytes,
                               signature))
    return base::Fail(ErrConnectionSignature);
  return body;
}

base::Result<std::string> EncodeCopy(base::ByteView bodyBytes, base::ByteView signature) {
  if (auto verified = Verify(bodyBytes, signature); !verified) return base::Fail(verified.error());
  Envelope envelope{base::NullableBytes(bodyBytes), base::NullableBytes(signature)};
  auto encoded = cspwire::Marshal(envelope);
  if (!encoded || encoded->size() > kMaxConnectionEnvelopeBytes)
    return base::Fail(ErrConnectionEnvelopeSize);
  std::string text(kCopyPrefix);
  text += base::EncodeBase64url(*encoded);
  base::Wipe(*encoded);
  return text;
}

base::Result<DecodedCopy> DecodeCopy(std::string_view text) {
  if (!text.starts_with(kCopyPrefix)) return base::Fail(ErrCopyPrefix);
  const std::string_view payload = text.substr(kCopyPrefix.size());
  if (payload.empty() || payload.size() > kMaxCopyPayloadChars) return base::Fail(ErrCopyPrefix);
  for (char c : payload)
    if (!CopyAlphabet(c)) return base::Fail(ErrCopyAlphabet);
  auto bytes = base::DecodeBase64urlStrict(payload, kMaxConnectionEnvelopeBytes);
  if (!bytes || bytes->empty() || base::EncodeBase64url(*bytes) != payload) {
    if (bytes) base::Wipe(*bytes);
    return base::Fail(ErrCopyEncoding);
  }
  DecodedCopy out;
  base::Error err = cspwire::UnmarshalExact(*bytes, out.envelope);
  base::Wipe(*bytes);
  if (err) return base::Fail(err);
  auto body = Verify(out.envelope.Body, out.envelope.Signature);
  if (!body) return base::Fail(body.error());
  out.body = std::move(*body);
  return out;
}

void PrintTo(const DecodedCopy& copy, std::ostream* os) { PrintTo(copy.body, os); }

}  // namespace cspconnectioninfo
