// Test fixture: an agent and a companion key, three prepared candidates, the
// request and evidence that list them, the two credential heads and a
// table-driven classifier in place of the vault's. Fixed seeds and fixed
// bytes, the same ones testdata/reconcile_vectors.py uses.
//
// Only tests and fuzz targets include this header. Keys come from named seeds
// through SigningKey so they can move into the shared trust factory unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspreconcile/cspreconcile.h"
#include "testkit/must.h"

namespace cspreconcile::fixture {

inline base::Bytes Fill(std::uint8_t b, std::size_t n = 32) { return base::Bytes(n, b); }

inline base::crypto::Ed25519KeyPair SigningKey(std::uint8_t seedByte) {
  return TESTKIT_MUST(base::crypto::Ed25519FromSeed(Fill(seedByte)));
}
inline base::crypto::Ed25519KeyPair AgentKey() { return SigningKey(0xB1); }
inline base::crypto::Ed25519KeyPair CompanionKey() { return SigningKey(0xB2); }

inline constexpr std::int64_t kNowMS = 1767225600000 + 60000;
inline base::WallTime Now() { return base::WallTime::FromUnixMillis(kNowMS); }
inline const base::Bytes kTranscript = Fill(0xE1);
inline const base::Bytes kAgentFingerprint = Fill(0xD1);
inline const base::Bytes kCompanionFingerprint = Fill(0xD2);
inline constexpr std::string_view kRealm = "example.test";

// Candidate i (1 to 255) of credential generation i.
inline Candidate MakeCandidate(std::uint8_t i) {
  auto f = [&](std::uint8_t base, std::size_t n = 32) {
    auto b = static_cast<std::uint8_t>(base + i);
    return Fill(b == 0 ? 0xFF : b, n);  // never all zero, whatever i
  };
  Candidate c;
  c.EnrollmentID = f(0x10);
  c.CredentialGeneration = i;
  c.CredentialIdentifier = f(0x20);
  c.LoginHandle = f(0x30);
  c.OfferID = f(0x40);
  c.EnrollmentTranscriptHash = f(0x50);
  c.AttachmentID = f(0x60);
  c.BootGeneration = f(0x70, 16);
  c.ServerSetupGeneration = 1;
  c.ServerSetupID = f(0x80);
  c.ClientCommitNonce = f(0x90);
  c.ConsentRecordHash = f(0xA0);
  c.EffectiveGrantDigest = f(0xB0);
  c.RegistrationRequestHash = f(0xC0, 64);
  c.ResponseHash = f(0xC4, 64);
  c.RegistrationRecordHash = f(0xC8, 64);
  c.BindingRecordHash = f(0xD0);
  c.UploadHash = f(0xE0);
  c.PreparedRequestSHA256 = f(0xF0);
  c.PreparedUploadSHA256 = f(0x08);
  c.EnrollmentContext = Fill(0x01, 100);
  c.PreparedBindingContext = Fill(0x02, 200);
  c.RouteSet = Fill(0x03, 300);
  return c;
}

inline CandidateReference Reference(const Candidate& c) {
  return CandidateReference{base::ToBytes(TESTKIT_MUST(CandidateDigest(c))), c.EnrollmentID,
                            c.CredentialGeneration, c.CredentialIdentifier, c.LoginHandle};
}

inline RequestBody Request(const std::vector<Candidate>& candidates) {
  RequestBody b;
  b.Domain = std::string(kRequestDomain);
  b.Version = 1;
  b.Kind = std::string(kRequestKind);
  b.TranscriptHash = kTranscript;
  b.Challenge = Fill(0xE2);
  b.IssuedAtMS = kNowMS - 1000;
  b.DeadlineMS = b.IssuedAtMS + 300000;
  b.AgentFingerprint = kAgentFingerprint;
  b.CompanionFingerprint = kCompanionFingerprint;
  for (const auto& c : candidates) b.Candidates.push_back(Reference(c));
  return b;
}

// Signs the encoding of any body record as a {1 Body, 2 Signature} wrapper.
template <typename T>
base::Bytes SignBody(const T& body, const base::crypto::Ed25519KeyPair& key) {
  base::Bytes encoded = TESTKIT_MUST(cspwire::Marshal(body));
  auto signature = TESTKIT_MUST(base::crypto::Ed25519Sign(key.privateKey.view(), encoded));
  return TESTKIT_MUST(cspwire::Marshal(cspwire::Envelope{encoded, base::ByteView(signature)}));
}

inline base::Bytes Evidence(base::ByteView requestDigest, const Candidate& c,
                            const base::crypto::Ed25519KeyPair& key = AgentKey()) {
  CandidateEvidenceBody body{std::string(kEvidenceDomain), 1, std::string(kEvidenceKind),
                             requestDigest, TESTKIT_MUST(cspwire::Marshal(c))};
  return SignBody(body, key);
}

inline std::vector<Candidate> Candidates() {
  return {MakeCandidate(1), MakeCandidate(2), MakeCandidate(3)};
}

// The head of generation `c` made active, everything below it closed.
inline cspcredentialhead::Graph ActiveHeadGraph(const Candidate& c) {
  cspcredentialhead::Graph g;
  g.Generation = c.CredentialGeneration;
  g.CredentialIdentifier = c.CredentialIdentifier;
  g.LoginHandle = c.LoginHandle;
  g.EnrollmentID = c.EnrollmentID;
  g.AttachmentID = c.AttachmentID;
  g.BootGeneration = c.BootGeneration;
  g.ConsentRecordID = Fill(0x5A);
  g.BindingRecordHash = c.BindingRecordHash;
  g.ChannelSlotID = Fill(0x5C);
  return g;
}

inline HeadSnapshot BeforeSnapshot() {
  auto head = cspcredentialhead::Head::New(kRealm, kAgentFingerprint, kCompanionFingerprint);
  return HeadSnapshot{TESTKIT_MUST(cspcredentialhead::Encode(head)), 0, base::NullableBytes()};
}

inline cspcredentialhead::Head AfterHead(const Candidate& active) {
  auto head = cspcredentialhead::Head::New(kRealm, kAgentFingerprint, kCompanionFingerprint);
  head.Active = ActiveHeadGraph(active);
  head.ClosedThroughGeneration = active.CredentialGeneration - 1;
  return head;
}

inline HeadSnapshot Snapshot(const cspcredentialhead::Head& head, std::uint64_t generation) {
  return HeadSnapshot{TESTKIT_MUST(cspcredentialhead::Encode(head)), generation, Fill(0xCD)};
}

// Classifies the way a table says, in place of the vault's classification:
// the named enrollment is active, every other candidate is settled as
// `terminal` (or as the state given for it).
struct TableClassifier {
  cspcredentialhead::Head after;
  std::vector<std::pair<base::Bytes, std::string>> states;  // enrollment ID, state
  std::string terminal = std::string(kStateDefinitelyNotApplied);

  Outcome Classify(const Candidate& c) const {
    Outcome o;
    o.CandidateDigest = base::ToBytes(TESTKIT_MUST(CandidateDigest(c)));
    if (base::ToBytes(c.EnrollmentID) == base::ToBytes(after.Active.EnrollmentID)) {
      o.State = std::string(kStateActiveCommitted);
      o.Active = activeGraphFromCredential(after.Active);
      return o;
    }
    const base::Bytes id = base::ToBytes(c.EnrollmentID);
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const auto& entry) { return entry.first == id; });
    o.State = it == states.end() ? terminal : it->second;
    return o;
  }
};

}  // namespace cspreconcile::fixture
