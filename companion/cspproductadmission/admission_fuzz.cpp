// Acknowledgement lines and partner envelope texts from arbitrary bytes, checked
// by a companion admission: every answer is no error or an error, never a crash,
// and a refusal of a partner is always a Rejection or a fixed binding error.
//
// Run with -max_len=12500: bound lines above 12416 bytes are refused unread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "companion/cspproductadmission/admission.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

struct Fixture {
  Fixture() {
    auto body = trust.ReleaseBody("manufacturer", "qs-companion", 7, {{"qs-relay", 5}});
    auto local = cspproductrelease::Verify(trust.SignRelease("manufacturer", body),
                                           trust.PublicKey("manufacturer"))
                     .value();
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    admission = new cspproductadmission::Admission(cspproductadmission::New(local, keys).value());
  }
  testkit::TrustFactory trust;
  cspproductadmission::Admission* admission;
};

// A genuine relay's plain and bound acknowledgements, and lines of both
// shapes at their bounds (12288 and 12416 bytes) and a byte over.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  testkit::TrustFactory trust;
  auto envelope = trust.SignRelease(
      "manufacturer", trust.ReleaseBody("manufacturer", "qs-relay", 5, {{"qs-companion", 2}}));
  const std::string text = base::EncodeBase64url(envelope);
  seeds.Add("plain", base::AsBytes("OK " + text + "\n"));
  auto binding =
      cspproductadmission::relayAcknowledgementBinding(text, base::Bytes(32, 0x52)).value();
  const std::string signature =
      base::EncodeBase64url(trust.RelayProductAcknowledgement("relay-node", binding));
  seeds.Add("bound", base::AsBytes("OK " + text + " " + signature + "\n"));
  for (std::size_t size : {cspproductadmission::kMaxAcknowledgementLine,
                           cspproductadmission::kMaxAcknowledgementLine + 1})
    seeds.Add("plain-" + std::to_string(size),
              base::AsBytes("OK " + std::string(size - 4, 'A') + "\n"));
  for (std::size_t size : {cspproductadmission::kMaxBoundAcknowledgementLine,
                           cspproductadmission::kMaxBoundAcknowledgementLine + 1})
    seeds.Add("bound-" + std::to_string(size),
              base::AsBytes("OK " + std::string(size - 5 - signature.size(), 'A') + " " +
                            signature + "\n"));
}

void RequireRejection(const base::Error& err) {
  if (err && !base::As<cspproductadmission::Rejection>(err) &&
      !base::Is(err, cspproductadmission::ErrRelayBinding))
    __builtin_trap();
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Bytes registration(32, 0x52);
  const auto& a = *fixture->admission;
  RequireRejection(a.VerifyAcknowledgement(text, "qs-relay"));
  RequireRejection(a.VerifyRelayAcknowledgement(text));
  RequireRejection(a.VerifyBoundRelayAcknowledgement(text, "qs-relay", registration,
                                                     fixture->trust.PublicKey("relay-node")));
  RequireRejection(a.VerifyRemote(text, "qs-relay"));
  if (auto envelope = cspproductadmission::AcknowledgementEnvelope(text))
    if ("OK " + *envelope + "\n" != text) __builtin_trap();
  return 0;
}
