// Registry trust material and join lookups from arbitrary bytes. The first byte
// picks the decoder: 0 a signed lookup request, 1 a registry answer to a fixed
// valid request, 2 a registry trust bundle, 3 a security node statement (and
// its embedded endpoint), 4 a Mobile relay ticket. Whatever decodes must
// re-encode to the same bytes.
//
// Run with -max_len=4200: the largest input read is one selector byte and a
// 4096-byte envelope.
#include <cstddef>
#include <cstdint>

#include "base/testing/scripted_random.h"
#include "companion/cspidentity/cspidentity.h"
#include "testkit/fuzz_exact.h"
#include "testkit/trust_factory.h"

namespace {

using testkit::DecodesExactly;

constexpr std::uint64_t kT0 = 1767225600000;
const base::WallTime kNow = base::WallTime::FromUnixMillis(kT0 + 2500);

struct Fixture {
  Fixture() {
    auto companion = trust.Identity("companion", "companion", "test.realm", 123456789,
                                    "Workstation", 3, kT0 - 3600000);
    agent = trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                           kT0 - 86400000);
    bundle = trust.RegistryBundle(
        "registry.test", 5,
        {trust.RegistryKey("registry-a", "registry.test", kT0 - 86400000, kT0 + 30 * 86400000ull)});
    base::ScriptedRandom nonce(base::Bytes(32, 0x4E));
    request = cspidentity::BuildIntentJoinBindingLookup(
                  trust.Key("companion").privateKey.view(),
                  trust.JoinIntentEnvelope("agent", trust.JoinIntent(agent, companion, kT0)),
                  "registry.test", std::chrono::seconds(30), companion, bundle.PreferredKeyID,
                  base::WallTime::FromUnixMillis(kT0 + 1000), nonce)
                  .value()
                  .Request;
  }
  testkit::TrustFactory trust;
  cspidentity::Binding agent;
  cspidentity::RegistryTrustBundle bundle;
  base::Bytes request;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture();
  if (size == 0) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      if (auto decoded = cspidentity::DecodeJoinBindingLookupRequest(input)) {
        if (decoded->Requester.Validate() || decoded->Subject.Validate()) __builtin_trap();
      }
      break;
    case 1: {
      // A fresh verifier each time, so an accepted answer does not hide later ones.
      auto verifier = cspidentity::NewJoinLookupResponseVerifier(fixture->bundle, 5, kNow).value();
      if (!verifier->Verify(fixture->request, input, fixture->agent, kNow) &&
          !base::Is(verifier->Verify(fixture->request, input, fixture->agent, kNow),
                    cspidentity::ErrJoinLookupConsumed))
        __builtin_trap();
      break;
    }
    case 2: {
      cspidentity::RegistryTrustBundle bundle;
      if (DecodesExactly(input, bundle)) (void)bundle.ValidateAt(kNow, 1);
      break;
    }
    case 3: {
      cspidentity::SecurityNodeStatementBody statement;
      if (DecodesExactly(input, statement)) (void)statement.ValidateAt(statement.NotBeforeMS);
      break;
    }
    case 4: {
      cspidentity::RegistryMobileRelayTicketBody ticket;
      if (DecodesExactly(input, ticket)) (void)ticket.Validate();
      break;
    }
    default:
      break;
  }
  return 0;
}
