// Update policies from arbitrary bytes: the input is tried as an envelope
// and, signed here with the test release key, as a body, so that the body's
// reader and canonical comparison are reached too. Whatever verifies must
// hand back exactly the bytes given, and its body must encode to them.
//
// Run with -max_len=132000: envelopes above 131072 bytes are refused unread.
// The seeds it writes sit at those bounds: signed envelopes of the largest
// size read and of the least refused, and a body of the largest size signed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "companion/cspupdatepolicy/policy.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using namespace cspupdatepolicy;
  testkit::TrustFactory trust;
  const Body body{std::string(kBodyFormat),
                  3,
                  "2026-01-01T00:00:00Z",
                  "2026-01-02T00:00:00Z",
                  {{"qs-companion", 10, 20, "https://download.example/c", false}}};
  const std::string compact = EncodeBody(body);
  // An envelope around the body widened to `n` bytes, signed.
  const auto envelope = [&](std::size_t n) {
    const std::string text = fuzzsupport::SpacedTo(compact, n);
    const base::Bytes signature =
        trust.Sign("update policy release", kSignatureLabel, base::AsBytes(text));
    return EncodeEnvelope(kEnvelopeFormat, base::EncodeBase64url(base::AsBytes(text)),
                          base::EncodeBase64url(signature));
  };
  // Base64url grows in steps, so the largest envelope read may fall short of
  // the bound by a byte or two.
  std::size_t n = (kMaxEnvelopeBytes - envelope(compact.size()).size()) * 3 / 4 + compact.size();
  while (envelope(n).size() > kMaxEnvelopeBytes) --n;
  while (envelope(n + 1).size() <= kMaxEnvelopeBytes) ++n;
  seeds.Add("envelope-at-limit", base::AsBytes(envelope(n)));
  seeds.Add("envelope-past-limit", base::AsBytes(envelope(n + 1)));
  seeds.Add("body-at-limit", base::AsBytes(fuzzsupport::SpacedTo(compact, kMaxBodyBytes)));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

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
  const std::string envelope = cspupdatepolicy::EncodeEnvelope(cspupdatepolicy::kEnvelopeFormat,
                                                               base::EncodeBase64url(input),
                                                               base::EncodeBase64url(signature));
  if (auto v = cspupdatepolicy::Verify(base::AsBytes(envelope), key)) {
    if (base::AsString(v->BodyBytes) != base::AsString(input)) __builtin_trap();
    if (cspupdatepolicy::EncodeBody(v->body) != base::AsString(input)) __builtin_trap();
    (void)v->Decision("qs-companion", 1);
  }
  return 0;
}
