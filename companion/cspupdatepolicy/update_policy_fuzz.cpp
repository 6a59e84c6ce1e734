// Update policies from arbitrary bytes: the input is tried as an envelope
// and, signed here with the test release key, as a body, so that the body's
// reader and canonical comparison are reached too. Whatever verifies must
// hand back exactly the bytes given, and its body must encode to them.
//
// Run with -max_len=132000: envelopes above 131072 bytes are refused unread.
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "companion/cspupdatepolicy/policy.h"
#include "testkit/trust_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testkit::TrustFactory* trust = new testkit::TrustFactory();
  const base::ByteView key = trust->PublicKey("update policy release");
  const base::ByteView input(data, size);

  if (auto v = cspupdatepolicy::Verify(input, key)) {
    if (v->EnvelopeBytes != base::ToBytes(input)) __builtin_trap();
    if (cspupdatepolicy::EncodeBody(v->body) != base::AsString(v->BodyBytes)) __builtin_trap();
  }

  if (size == 0 || size > cspupdatepolicy::kMaxBodyBytes) return 0;
  const base::Bytes signature =
      trust->Sign("update policy release", cspupdatepolicy::kSignatureLabel, input);
  const std::string envelope = cspupdatepolicy::EncodeEnvelope(
      cspupdatepolicy::kEnvelopeFormat, base::EncodeBase64url(input),
      base::EncodeBase64url(signature));
  if (auto v = cspupdatepolicy::Verify(base::AsBytes(envelope), key)) {
    if (base::AsString(v->BodyBytes) != base::AsString(input)) __builtin_trap();
    if (cspupdatepolicy::EncodeBody(v->body) != base::AsString(input)) __builtin_trap();
    (void)v->Decision("qs-companion", 1);
  }
  return 0;
}
