// Connection copy texts and bodies from arbitrary bytes. The first byte picks
// the reader:
//   0  the rest as a copy text: one that decodes is written again byte for
//      byte from what it gave, and its body re-encodes to the bytes signed;
//   1  the rest as body bytes: a body that decodes re-encodes to exactly its
//      bytes, and every check on it answers without failing;
//   2  the rest as body bytes signed here with the companion's key, so mutated
//      bodies reach the rules behind the signature: they verify exactly when
//      they decode and pass the structure rules under that key, a verified
//      one travels as a copy text that decodes to the same envelope and body,
//      and a changed signature never verifies.
//
// Run with -max_len=32800: copy texts above 32783 characters are refused unread.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/cspconnectioninfo/connection_copy.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using fuzzsupport::Require;

constexpr std::uint64_t kT0 = 1767225600000;

testkit::TrustFactory& Trust() {
  static testkit::TrustFactory* trust = new testkit::TrustFactory();
  return *trust;
}

void Copy(std::string_view text) {
  auto decoded = cspconnectioninfo::DecodeCopy(text);
  if (!decoded) return;
  auto again = cspconnectioninfo::EncodeCopy(decoded->envelope.Body, decoded->envelope.Signature);
  Require(again && *again == text, "decoded copy text not written again the same");
  auto body = cspwire::Marshal(decoded->body);
  Require(body && *body == base::ToBytes(decoded->envelope.Body.view()),
          "decoded body does not re-encode to the bytes signed");
}

void Checks(const cspconnectioninfo::Body& body) {
  (void)body.ValidateReceipt(body.IssuedAtMS);
  (void)body.ValidateReceipt(body.ExpiresAtMS + 1);
}

void Body(base::ByteView input) {
  cspconnectioninfo::Body body;
  if (cspwire::UnmarshalExact(input, body)) return;
  auto again = cspwire::Marshal(body);
  Require(again && *again == base::ToBytes(input), "decoded body does not re-encode to its bytes");
  (void)body.ValidateStructure();
  Checks(body);
}

void SignedBody(base::ByteView input) {
  const auto& key = Trust().Key("companion-a");
  auto signature = cspwire::signLabelled(key.privateKey.view(),
                                         cspconnectioninfo::kConnectionSignatureLabel, input);
  Require(signature.has_value(), "companion key cannot sign");
  auto verified = cspconnectioninfo::Verify(input, *signature);
  cspconnectioninfo::Body alone;
  const bool valid = !input.empty() && input.size() <= cspconnectioninfo::kMaxConnectionBodyBytes &&
                     !cspwire::UnmarshalExact(input, alone) && !alone.ValidateStructure() &&
                     std::ranges::equal(alone.Companion.IdentityKey.view(), key.publicKey);
  Require(verified.has_value() == valid, "signed body verdict differs from its rules");
  if (!verified) return;
  Checks(*verified);

  base::Bytes changed = *signature;
  changed[input.size() % changed.size()] ^= 0x01;
  Require(!cspconnectioninfo::Verify(input, changed), "changed signature verified");

  auto text = cspconnectioninfo::EncodeCopy(input, *signature);
  if (!text) {
    Require(base::Is(text.error(), cspconnectioninfo::ErrConnectionEnvelopeSize),
            "verified body not written as a copy text");
    return;
  }
  auto decoded = cspconnectioninfo::DecodeCopy(*text);
  Require(decoded && std::ranges::equal(decoded->envelope.Body.view(), input) &&
              std::ranges::equal(decoded->envelope.Signature.view(), *signature),
          "copy text does not decode to the envelope written");
  Require(cspwire::Marshal(decoded->body).value() == base::ToBytes(input),
          "copy text does not decode to the body written");
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  testkit::TrustFactory& trust = Trust();
  cspconnectioninfo::Body body = trust.ConnectionBody("companion-a", kT0);
  auto env = trust.SignConnection("companion-a", body);
  auto copy = cspconnectioninfo::EncodeCopy(env.Body, env.Signature).value();
  seeds.Add("copy", 0, base::AsBytes(copy));
  seeds.Add("body", 1, env.Body);
  seeds.Add("body-signed", 2, env.Body);
  body.SecurityNodeStatement = base::Bytes(4096, 0x5E);
  body.PublicRegistryDelegation = std::string(4096, 'd');
  body.ManifestEnvelope.Body = base::Bytes(6144, 0x4D);
  env = trust.SignConnection("companion-a", body);
  copy = cspconnectioninfo::EncodeCopy(env.Body, env.Signature).value();
  seeds.Add("copy-large", 0, base::AsBytes(copy));
  seeds.Add("body-large", 1, env.Body);
  seeds.Add("body-large-signed", 2, env.Body);
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const base::ByteView rest = in.Rest();
  switch (pick % 3) {
    case 0:
      Copy(base::AsString(rest));
      break;
    case 1:
      Body(rest);
      break;
    case 2:
      SignedBody(rest);
      break;
  }
  return 0;
}
