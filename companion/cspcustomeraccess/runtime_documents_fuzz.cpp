// Customer runtime documents and target commits from outside input. The first
// byte picks the reader:
//   0  claims signed here as a registered reservation, verified on a fresh
//      admission verifier;
//   1  claims signed here as an installation reservation, likewise, with
//      their session binding made here from their own installation key and
//      start nonce and the observed admission (a mutated key or nonce would
//      otherwise never pass the binding check);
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
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using cspcustomeraccess::ErrProofRejected;
using fuzzsupport::Require;
using fuzzsupport::SpacedTo;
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

bool Refused(const base::Error& err) {
  Require(base::Is(err, ErrProofRejected), "refusal is another error");
  return false;
}

bool Registered(std::string_view claims) {
  World& w = TheWorld();
  const std::string token = w.runtime.trust.AccountJWS(
      "runtime-authority",
      testkit::TrustFactory::AccountHeader(w.runtime.authority, kReservationType), claims);
  auto reserved = w.runtime.Admission()->VerifyReservation(token, w.runtime.Bounds());
  if (!reserved) return Refused(reserved.error());
  auto left = reserved->proof().Remaining();
  Require(left && *left > base::Duration::zero() && *left <= std::chrono::seconds(120),
          "accepted reservation outside its lifetime");
  Require(!reserved->binding().Validate(), "accepted binding breaks its rules");
  return true;
}

// The raw string value of member `name` in a claims text, if it is there as
// a plain string; where it starts and how long it is.
std::optional<std::pair<std::size_t, std::size_t>> StringMember(std::string_view claims,
                                                                std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t at = claims.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  at = claims.find_first_not_of(" \t\r\n", at + quoted.size());
  if (at == std::string_view::npos || claims[at] != ':') return std::nullopt;
  at = claims.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || claims[at] != '"') return std::nullopt;
  const std::size_t end = claims.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{at + 1, end - at - 1};
}

// `claims` with "session_binding_sha256" replaced by the binding of its
// "installation_key_sha256" and "start_nonce" to the observed admission,
// when all three are there and the two decode.
std::string Bound(std::string_view claims) {
  const World& w = TheWorld();
  auto digestOf = [&](std::string_view name) -> std::optional<Digest> {
    auto span = StringMember(claims, name);
    return span ? decodeDigest32(claims.substr(span->first, span->second)) : std::nullopt;
  };
  auto key = digestOf("installation_key_sha256");
  auto nonce = digestOf("start_nonce");
  auto binding = StringMember(claims, "session_binding_sha256");
  if (!key || !nonce || !binding) return std::string(claims);
  const AdmissionBinding& a = w.runtime.admission;
  auto session = InstallationSessionBindingDigest(*key, a.ControllerKey, a.TargetKey,
                                                  a.RegistryScope, a.JoinIntent, *nonce);
  if (!session) return std::string(claims);
  std::string out(claims);
  out.replace(binding->first, binding->second, base::EncodeBase64url(*session));
  return out;
}

bool Installation(std::string_view claims) {
  World& w = TheWorld();
  const std::string token = w.runtime.trust.AccountJWS(
      "runtime-authority",
      testkit::TrustFactory::AccountHeader(w.runtime.authority, kInstallationReservationType),
      Bound(claims));
  auto reserved = w.runtime.InstallationAdmission()->VerifyReservation(token, w.runtime.Bounds());
  if (!reserved) return Refused(reserved.error());
  auto binding = reserved->Binding();
  Require(binding && !binding->RequireObservedAdmission(w.runtime.admission),
          "accepted installation binding not the observed one");
  return true;
}

bool Commit(std::string_view envelope) {
  World& w = TheWorld();
  auto payload = w.reserved.VerifyTargetCommit(envelope, w.runtime.Bounds());
  if (!payload) return Refused(payload.error());
  Require(payload->Version == 1 && payload->IssuedAt < payload->Expires &&
              payload->Expires - payload->IssuedAt <= 60 &&
              payload->Expires <= w.reserved.proof().expiresAt() &&
              (payload->Media == "view" || payload->Media == "interactive" ||
               (payload->Media == "none" && payload->AgentAllowed)),
          "accepted commit breaks the commit rules");
  return true;
}

bool Document(std::string_view text) {
  auto document = decodeInstallationTargetInitialization(text);
  if (!document) return Refused(document.error());
  auto again = encodeInstallationTargetInitialization(document->TargetCommit.Text,
                                                      document->TargetServiceGrant);
  Require(again && decodeInstallationTargetInitialization(*again),
          "accepted document does not encode again");
  return true;
}

bool Accepts(std::uint8_t pick, std::string_view text) {
  switch (pick % 4) {
    case 0:
      return Registered(text);
    case 1:
      return Installation(text);
    case 2:
      return Commit(text);
    default:
      return Document(text);
  }
}

// Each reader's accepted input, the same at its byte bound and one byte past
// it; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  World& w = TheWorld();
  auto [payload, message] = *w.reserved.TargetCommitMessage(
      false, "view", w.runtime.Bounds(), std::chrono::seconds(3), testing::Fill(7));
  const std::string envelope =
      EncodeTargetCommitEnvelope(base::AsBytes(payload), w.runtime.trust.PublicKey("target"),
                                 w.runtime.trust.Sign("target", "", message));
  // An installation reservation is at most 4096 bytes whole, so its claims
  // are bounded by what still fits beside the header and signature.
  const std::string installation = w.runtime.InstallationReservationClaims().Text();
  std::size_t installationBound = kMaxClaimsBytes;
  auto signedSize = [&](std::size_t claims) {
    return w.runtime.trust
        .AccountJWS(
            "runtime-authority",
            testkit::TrustFactory::AccountHeader(w.runtime.authority, kInstallationReservationType),
            SpacedTo(installation, claims))
        .size();
  };
  while (signedSize(installationBound) > 4096) --installationBound;
  const struct {
    const char* name;
    std::uint8_t pick;
    std::string text;
    std::size_t bound;
  } rows[] = {
      {"registered-claims", 0, w.runtime.ReservationClaims().Text(), kMaxClaimsBytes},
      {"installation-claims", 1, installation, installationBound},
      {"commit", 2, envelope, kMaxTargetCommitEnvelopeBytes},
      {"document", 3, *encodeInstallationTargetInitialization(envelope, "grant.a.b"),
       kMaxInstallationInitializationBytes},
  };
  for (const auto& row : rows) {
    const std::string name = row.name;
    const std::string at = SpacedTo(row.text, row.bound), past = SpacedTo(row.text, row.bound + 1);
    Require(Accepts(row.pick, row.text) && Accepts(row.pick, at) && !Accepts(row.pick, past),
            row.name);
    seeds.Add(name, row.pick, base::AsBytes(row.text));
    seeds.Add(name + "-at-bound", row.pick, base::AsBytes(at));
    seeds.Add(name + "-past-bound", row.pick, base::AsBytes(past));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  const std::string_view rest = fuzzsupport::Text(in.Rest());
  switch (pick % 4) {
    case 0:
      Registered(rest);
      break;
    case 1:
      Installation(rest);
      break;
    case 2:
      Commit(rest);
      break;
    case 3:
      Document(rest);
      break;
  }
  return 0;
}
