// Customer runtime documents and target commits from outside input. The first
// byte picks the reader:
//   0  claims signed here as a registered reservation, verified on a fresh
//      admission verifier;
//   1  claims signed here as an installation reservation, likewise;
//   2  a target commit envelope, checked against a fixed reservation;
//   3  an installation target initialization document.
// Properties: every refusal is the one fixed error ErrProofRejected (the clock
// never fails here); an accepted reservation has a local lifetime within its
// ceiling and a binding that passes its rules; an accepted commit keeps the
// commit rules; an accepted document re-encodes to a valid one.
//
// Run with -max_len=16400: the initialization document is at most 16384 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/test_fixture.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using cspcustomeraccess::ErrProofRejected;
using fuzzsupport::Require;
using namespace cspcustomeraccess;

struct World {
  testing::RuntimeWorld runtime;
  ReservedPolicy reserved;
  World() {
    reserved = *runtime.Admission()->VerifyReservation(
        runtime.Reservation(runtime.ReservationClaims()), runtime.Bounds());
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void RequireRefusal(const base::Error& err) {
  Require(base::Is(err, ErrProofRejected), "refusal is another error");
}

void Registered(std::string_view claims) {
  World& w = TheWorld();
  const std::string token = w.runtime.trust.AccountJWS(
      "runtime-authority",
      testkit::TrustFactory::AccountHeader(w.runtime.authority, kReservationType), claims);
  auto reserved = w.runtime.Admission()->VerifyReservation(token, w.runtime.Bounds());
  if (!reserved) return RequireRefusal(reserved.error());
  auto left = reserved->proof().Remaining();
  Require(left && *left > base::Duration::zero() && *left <= std::chrono::seconds(120),
          "accepted reservation outside its lifetime");
  Require(!reserved->binding().Validate(), "accepted binding breaks its rules");
}

void Installation(std::string_view claims) {
  World& w = TheWorld();
  const std::string token = w.runtime.trust.AccountJWS(
      "runtime-authority",
      testkit::TrustFactory::AccountHeader(w.runtime.authority, kInstallationReservationType),
      claims);
  auto reserved = w.runtime.InstallationAdmission()->VerifyReservation(token, w.runtime.Bounds());
  if (!reserved) return RequireRefusal(reserved.error());
  auto binding = reserved->Binding();
  Require(binding && !binding->RequireObservedAdmission(w.runtime.admission),
          "accepted installation binding not the observed one");
}

void Commit(std::string_view envelope) {
  World& w = TheWorld();
  auto payload = w.reserved.VerifyTargetCommit(envelope, w.runtime.Bounds());
  if (!payload) return RequireRefusal(payload.error());
  Require(payload->Version == 1 && payload->IssuedAt < payload->Expires &&
              payload->Expires - payload->IssuedAt <= 60 &&
              payload->Expires <= w.reserved.proof().expiresAt() &&
              (payload->Media == "view" || payload->Media == "interactive" ||
               (payload->Media == "none" && payload->AgentAllowed)),
          "accepted commit breaks the commit rules");
}

void Document(std::string_view text) {
  auto document = decodeInstallationTargetInitialization(text);
  if (!document) return RequireRefusal(document.error());
  auto again = encodeInstallationTargetInitialization(document->TargetCommit.Text,
                                                      document->TargetServiceGrant);
  Require(again && decodeInstallationTargetInitialization(*again),
          "accepted document does not encode again");
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  World& w = TheWorld();
  seeds.Add("registered-claims", 0, base::AsBytes(w.runtime.ReservationClaims().Text()));
  seeds.Add("installation-claims", 1,
            base::AsBytes(w.runtime.InstallationReservationClaims().Text()));
  auto [payload, message] = *w.reserved.TargetCommitMessage(
      false, "view", w.runtime.Bounds(), std::chrono::seconds(3), testing::Fill(7));
  const std::string envelope = EncodeTargetCommitEnvelope(
      base::AsBytes(payload), w.runtime.trust.PublicKey("target"),
      w.runtime.trust.Sign("target", "", message));
  seeds.Add("commit", 2, base::AsBytes(envelope));
  seeds.Add("document", 3,
            base::AsBytes(*encodeInstallationTargetInitialization(envelope, "grant.a.b")));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view rest = fuzzsupport::Text(in.Rest());
  switch (pick % 4) {
    case 0: Registered(rest); break;
    case 1: Installation(rest); break;
    case 2: Commit(rest); break;
    case 3: Document(rest); break;
  }
  return 0;
}
