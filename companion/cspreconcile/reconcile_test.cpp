#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion/cspreconcile/cspreconcile_testing.h"
#include "testkit/error_assert.h"

namespace cspreconcile {
namespace {

using fixture::Fill;

class ReconcileTest : public testing::Test {
 protected:
  base::Result<VerifiedRequest> Verify(const RequestBody& body,
                                       base::WallTime now = fixture::Now()) {
    return VerifyRequest(fixture::SignBody(body, agent), now, agent.publicKey, fixture::kTranscript,
                         fixture::kAgentFingerprint, fixture::kCompanionFingerprint);
  }

  // The whole exchange up to the response, with the given outcomes.
  base::Result<base::Bytes> Respond(const VerifiedRequest& request,
                                    const std::vector<Outcome>& outcomes, const HeadSnapshot& after,
                                    const HeadSnapshot& before = fixture::BeforeSnapshot(),
                                    base::WallTime now = fixture::Now()) {
    return NewResponse(before, request, after, outcomes, now, companion.privateKey.view());
  }

  std::vector<Outcome> Classified(const std::vector<Candidate>& candidates,
                                  const cspcredentialhead::Head& after) {
    fixture::TableClassifier classify{after, {}};
    std::vector<Outcome> outcomes;
    for (const auto& c : candidates) outcomes.push_back(classify.Classify(c));
    return outcomes;
  }

  base::crypto::Ed25519KeyPair agent = fixture::AgentKey();
  base::crypto::Ed25519KeyPair companion = fixture::CompanionKey();
  std::vector<Candidate> candidates = fixture::Candidates();
  cspcredentialhead::Head after = fixture::AfterHead(candidates[2]);
};

TEST_F(ReconcileTest, EndToEnd) {
  base::Bytes signedRequest = fixture::SignBody(fixture::Request(candidates), agent);
  auto request = VerifyRequest(signedRequest, fixture::Now(), agent.publicKey, fixture::kTranscript,
                               fixture::kAgentFingerprint, fixture::kCompanionFingerprint);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->digest, base::crypto::Sha256(signedRequest));

  std::vector<Candidate> received;
  for (const auto& c : candidates) {
    auto candidate =
        VerifyCandidateEvidence(fixture::Evidence(request->digest, c), agent.publicKey, *request);
    ASSERT_TRUE(candidate) << candidate.error();
    received.push_back(*candidate);
  }
  EXPECT_EQ(received, candidates);
  ASSERT_FALSE(ValidateCandidateBatch(received, request->body));

  fixture::TableClassifier classify{
      after, {{base::ToBytes(candidates[1].EnrollmentID), std::string(kStatePendingCleared)}}};
  std::vector<Outcome> outcomes;
  for (const auto& c : received) outcomes.push_back(classify.Classify(c));
  auto encoded = Respond(*request, outcomes, fixture::Snapshot(after, 1));
  ASSERT_TRUE(encoded) << encoded.error();

  SignedResponse wrapper;
  ASSERT_FALSE(cspwire::UnmarshalExact(*encoded, wrapper));
  EXPECT_TRUE(base::crypto::Ed25519Verify(companion.publicKey, wrapper.Body, wrapper.Signature));
  ResponseBody body;
  ASSERT_FALSE(cspwire::UnmarshalExact(wrapper.Body, body));
  EXPECT_EQ(body.RequestSHA256, base::NullableBytes(base::ByteView(request->digest)));
  EXPECT_EQ(body.ClosedThrough, 2u);
  EXPECT_EQ(body.IssuedAtMS, std::uint64_t(fixture::kNowMS));
  EXPECT_EQ(body.DeadlineMS, request->body.DeadlineMS);
  ASSERT_EQ(body.Outcomes.size(), 3u);
  EXPECT_EQ(body.Outcomes[0].State, kStateDefinitelyNotApplied);
  EXPECT_EQ(body.Outcomes[1].State, kStatePendingCleared);
  EXPECT_EQ(body.Outcomes[2].State, kStateActiveCommitted);
  EXPECT_EQ(ASSERT_VALUE(body.Outcomes[2].Active.CredentialGraph()).LoginHandle,
            candidates[2].LoginHandle);
}

TEST_F(ReconcileTest, RequestReferenceCountOrderAndDuplicates) {
  std::vector<Candidate> sixteen, seventeen;
  for (std::uint8_t i = 1; i <= 17; ++i)
    (i <= 16 ? sixteen : seventeen).push_back(fixture::MakeCandidate(i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  EXPECT_TRUE(Verify(fixture::Request(sixteen)));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Verify(fixture::Request(seventeen))), ErrRequest));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Verify(fixture::Request({}))), ErrRequest));

  // Equal generations are ordered by enrollment identifier.
  Candidate a = fixture::MakeCandidate(2), b = fixture::MakeCandidate(3);
  b.CredentialGeneration = 2;
  ASSERT_LT(base::ToBytes(a.EnrollmentID), base::ToBytes(b.EnrollmentID));
  EXPECT_TRUE(Verify(fixture::Request({a, b})));
  EXPECT_FALSE(Verify(fixture::Request({b, a})));

  const std::pair<const char*, std::function<void(RequestBody&)>> flaws[] = {
      {"descending generations", [](auto& r) { std::swap(r.Candidates[0], r.Candidates[2]); }},
      {"duplicate digest", [](auto& r) { r.Candidates[1].Digest = r.Candidates[0].Digest; }},
      {"duplicate enrollment",
       [](auto& r) { r.Candidates[2].EnrollmentID = r.Candidates[0].EnrollmentID; }},
      {"duplicate credential",
       [](auto& r) {
         r.Candidates[2].CredentialIdentifier = r.Candidates[1].CredentialIdentifier;
       }},
      {"duplicate login handle",
       [](auto& r) { r.Candidates[1].LoginHandle = r.Candidates[0].LoginHandle; }},
      {"reference generation 0", [](auto& r) { r.Candidates[0].CredentialGeneration = 0; }},
      {"reference digest zero", [](auto& r) { r.Candidates[0].Digest = Fill(0); }},
      {"reference login handle 31", [](auto& r) { r.Candidates[0].LoginHandle = Fill(1, 31); }},
      {"domain", [](auto& r) { r.Domain = "QS prepared reconciliation request v2"; }},
      {"version", [](auto& r) { r.Version = 2; }},
      {"kind", [](auto& r) { r.Kind = std::string(kEvidenceKind); }},
      {"challenge zero", [](auto& r) { r.Challenge = Fill(0); }},
      {"transcript zero", [](auto& r) { r.TranscriptHash = Fill(0); }},
      {"other transcript", [](auto& r) { r.TranscriptHash = Fill(0xE9); }},
      {"other agent fingerprint", [](auto& r) { r.AgentFingerprint = Fill(0xD9); }},
      {"other companion fingerprint", [](auto& r) { r.CompanionFingerprint = Fill(0xDA); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    RequestBody r = fixture::Request(candidates);
    flaw(r);
    auto result = Verify(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "prepared reconciliation request rejected");
  }
}

TEST_F(ReconcileTest, RequestWindowAndWrapper) {
  const std::int64_t now = fixture::kNowMS;
  const std::pair<std::pair<std::int64_t, std::int64_t>, bool> windows[] = {
      {{now - 1000, now - 1000 + 300000}, true},
      {{now - 1000, now - 1000 + 300001}, false},
      {{now + 30000, now + 60000}, true},
      {{now + 30001, now + 60000}, false},
      {{now - 10000, now}, true},
      {{now - 10000, now - 1}, false},
      {{now, now}, false},
      {{0, 1000}, false},
  };
  for (const auto& [times, ok] : windows) {
    SCOPED_TRACE(times.first - now);
    RequestBody r = fixture::Request(candidates);
    r.IssuedAtMS = static_cast<std::uint64_t>(times.first);
    r.DeadlineMS = static_cast<std::uint64_t>(times.second);
    EXPECT_EQ(Verify(r).has_value(), ok);
  }
  EXPECT_FALSE(validWindow(1, 2, base::WallTime()));
  EXPECT_FALSE(validWindow(1, 2, base::WallTime::FromUnixMillis(-1)));
  EXPECT_TRUE(validWindow(1, 2, base::WallTime::FromUnixMillis(0)));

  RequestBody r = fixture::Request(candidates);
  base::Bytes good = fixture::SignBody(r, agent);
  auto verify = [&](base::ByteView bytes, base::ByteView key) {
    return VerifyRequest(bytes, fixture::Now(), key, fixture::kTranscript,
                         fixture::kAgentFingerprint, fixture::kCompanionFingerprint);
  };
  EXPECT_TRUE(verify(good, agent.publicKey));
  EXPECT_FALSE(verify(fixture::SignBody(r, companion), agent.publicKey));
  EXPECT_FALSE(verify(good, base::ByteView(agent.publicKey).first(31)));
  auto trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(verify(trailing, agent.publicKey));
  EXPECT_FALSE(verify(base::Bytes(8193, 0xA2), agent.publicKey));
  EXPECT_FALSE(verify({}, agent.publicKey));
}

TEST_F(ReconcileTest, EvidenceSubstitutionAndRejection) {
  auto request = ASSERT_VALUE(Verify(fixture::Request(candidates)));
  Candidate handle = candidates[1];
  handle.LoginHandle = Fill(0x3F);  // its digest no longer matches the listing
  auto substituted =
      VerifyCandidateEvidence(fixture::Evidence(request.digest, handle), agent.publicKey, request);
  EXPECT_EQ(testkit::ErrorOf(substituted).Message(),
            "prepared reconciliation evidence substitution");
  Candidate unlisted = fixture::MakeCandidate(9);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(VerifyCandidateEvidence(
                           fixture::Evidence(request.digest, unlisted), agent.publicKey, request)),
                       ErrEvidenceSubstitution));

  auto otherRequest = ASSERT_VALUE(Verify(fixture::Request({candidates[0]})));
  const std::pair<const char*, base::Bytes> rejected[] = {
      {"bound to another request", fixture::Evidence(otherRequest.digest, candidates[0])},
      {"signed by the companion", fixture::Evidence(request.digest, candidates[0], companion)},
      {"candidate breaks a rule",
       [&] {
         Candidate c = candidates[0];
         c.RouteSet = base::NullableBytes::Empty();
         return fixture::Evidence(request.digest, c);
       }()},
      {"oversized", base::Bytes(28673, 0xA2)},
  };
  for (const auto& [name, bytes] : rejected) {
    SCOPED_TRACE(name);
    auto result = VerifyCandidateEvidence(bytes, agent.publicKey, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "prepared reconciliation evidence rejected");
  }
  VerifiedRequest zero = request;
  zero.digest = {};
  EXPECT_TRUE(base::Is(testkit::ErrorOf(VerifyCandidateEvidence(
                           fixture::Evidence(zero.digest, candidates[0]), agent.publicKey, zero)),
                       ErrEvidence));
}

TEST_F(ReconcileTest, CandidateAndEvidenceBodyRules) {
  EXPECT_EQ(ASSERT_VALUE(CandidateDigest(candidates[0])),
            base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(candidates[0]))));
  const std::pair<const char*, std::function<void(Candidate&)>> flaws[] = {
      {"enrollment zero", [](auto& c) { c.EnrollmentID = Fill(0); }},
      {"generation 0", [](auto& c) { c.CredentialGeneration = 0; }},
      {"generation 2^63", [](auto& c) { c.CredentialGeneration = std::uint64_t(1) << 63; }},
      {"credential 31", [](auto& c) { c.CredentialIdentifier = Fill(1, 31); }},
      {"login handle absent", [](auto& c) { c.LoginHandle.reset(); }},
      {"offer zero", [](auto& c) { c.OfferID = Fill(0); }},
      {"transcript 33", [](auto& c) { c.EnrollmentTranscriptHash = Fill(1, 33); }},
      {"attachment zero", [](auto& c) { c.AttachmentID = Fill(0); }},
      {"boot generation 32", [](auto& c) { c.BootGeneration = Fill(1, 32); }},
      {"boot generation zero", [](auto& c) { c.BootGeneration = Fill(0, 16); }},
      {"setup generation 0", [](auto& c) { c.ServerSetupGeneration = 0; }},
      {"setup id zero", [](auto& c) { c.ServerSetupID = Fill(0); }},
      {"nonce zero", [](auto& c) { c.ClientCommitNonce = Fill(0); }},
      {"consent zero", [](auto& c) { c.ConsentRecordHash = Fill(0); }},
      {"grant zero", [](auto& c) { c.EffectiveGrantDigest = Fill(0); }},
      {"registration request 32", [](auto& c) { c.RegistrationRequestHash = Fill(1); }},
      {"response hash zero", [](auto& c) { c.ResponseHash = Fill(0, 64); }},
      {"registration record 63", [](auto& c) { c.RegistrationRecordHash = Fill(1, 63); }},
      {"binding record zero", [](auto& c) { c.BindingRecordHash = Fill(0); }},
      {"upload zero", [](auto& c) { c.UploadHash = Fill(0); }},
      {"prepared request zero", [](auto& c) { c.PreparedRequestSHA256 = Fill(0); }},
      {"prepared upload 31", [](auto& c) { c.PreparedUploadSHA256 = Fill(1, 31); }},
      {"enrollment context empty",
       [](auto& c) { c.EnrollmentContext = base::NullableBytes::Empty(); }},
      {"enrollment context 2049", [](auto& c) { c.EnrollmentContext = Fill(1, 2049); }},
      {"binding context 6145", [](auto& c) { c.PreparedBindingContext = Fill(1, 6145); }},
      {"route set 9217", [](auto& c) { c.RouteSet = Fill(1, 9217); }},
      {"route set absent", [](auto& c) { c.RouteSet.reset(); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    Candidate c = candidates[0];
    flaw(c);
    EXPECT_EQ(testkit::ErrorOf(CandidateDigest(c)).Message(),
              "prepared reconciliation candidate rejected");
  }
  Candidate largest = candidates[0];
  largest.EnrollmentContext = Fill(1, 2048);
  largest.PreparedBindingContext = Fill(1, 6144);
  largest.RouteSet = Fill(1, 9216);
  EXPECT_TRUE(CandidateDigest(largest));

  auto request = ASSERT_VALUE(Verify(fixture::Request(candidates)));
  const std::pair<const char*, std::function<void(CandidateEvidenceBody&)>> bodyFlaws[] = {
      {"domain", [](auto& b) { b.Domain = "QS prepared reconciliation evidence v2"; }},
      {"version", [](auto& b) { b.Version = 0; }},
      {"kind", [](auto& b) { b.Kind = std::string(kRequestKind); }},
      {"request digest 31", [](auto& b) { b.RequestSHA256.mutable_bytes().pop_back(); }},
      {"candidate with trailing byte", [](auto& b) { b.Candidate.mutable_bytes().push_back(0); }},
      {"candidate over 24576 bytes", [](auto& b) { b.Candidate = Fill(0xA0, 24577); }},
  };
  for (const auto& [name, flaw] : bodyFlaws) {
    SCOPED_TRACE(name);
    CandidateEvidenceBody body{std::string(kEvidenceDomain), 1, std::string(kEvidenceKind),
                               base::ByteView(request.digest),
                               ASSERT_VALUE(cspwire::Marshal(candidates[0]))};
    flaw(body);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(VerifyCandidateEvidence(fixture::SignBody(body, agent),
                                                                  agent.publicKey, request)),
                         ErrEvidence));
  }
}

TEST_F(ReconcileTest, BatchStandsInRequestOrder) {
  RequestBody request = fixture::Request(candidates);
  EXPECT_FALSE(ValidateCandidateBatch(candidates, request));
  std::vector<Candidate> reordered = {candidates[1], candidates[0], candidates[2]};
  EXPECT_EQ(ValidateCandidateBatch(reordered, request).Message(),
            "prepared reconciliation candidate batch rejected");
  EXPECT_TRUE(ValidateCandidateBatch(std::span(candidates).first(2), request));
  EXPECT_TRUE(ValidateCandidateBatch({}, fixture::Request({})));
  std::vector<Candidate> changed = candidates;
  changed[2].UploadHash = Fill(0xEE);
  EXPECT_TRUE(ValidateCandidateBatch(changed, request));

  Candidate broken = candidates[0];
  broken.BootGeneration = Fill(0, 16);
  EXPECT_EQ(testkit::ErrorOf(CandidateDigest(broken)).Message(),
            "prepared reconciliation candidate rejected");
}

TEST_F(ReconcileTest, UnsignableResponsesAreRefused) {
  auto request = ASSERT_VALUE(Verify(fixture::Request(candidates)));
  const std::vector<Outcome> good = Classified(candidates, after);
  const HeadSnapshot afterSnapshot = fixture::Snapshot(after, 1);
  ASSERT_TRUE(Respond(request, good, afterSnapshot));

  auto refused = [&](const char* name, base::Result<base::Bytes> result) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "prepared reconciliation response rejected");
  };
  auto withOutcome = [&](std::size_t i, const std::function<void(Outcome&)>& change) {
    auto outcomes = good;
    change(outcomes[i]);
    return Respond(request, outcomes, afterSnapshot);
  };
  refused("terminal above ClosedThrough", [&] {
    auto head = after;
    head.ClosedThroughGeneration = 1;
    return Respond(request, good, fixture::Snapshot(head, 1));
  }());
  refused("terminal carrying an active field",
          withOutcome(0, [&](auto& o) { o.Active.ChannelSlotID = Fill(0x5C); }));
  refused("terminal carrying a generation",
          withOutcome(1, [&](auto& o) { o.Active.Generation = 1; }));
  refused("unknown state", withOutcome(0, [](auto& o) { o.State = "NOT_APPLIED"; }));
  refused("outcome substitution",
          withOutcome(0, [&](auto& o) { o.CandidateDigest = good[1].CandidateDigest; }));
  refused("active graph not the after head's",
          withOutcome(2, [](auto& o) { o.Active.ChannelSlotID = Fill(0x5D); }));
  refused("active graph of another reference", withOutcome(1, [&](auto& o) {
            o.State = std::string(kStateActiveCommitted);
            o.Active = good[2].Active;
          }));
  refused("one outcome missing", Respond(request, {good[0], good[1]}, afterSnapshot));
  refused("same record generation",
          Respond(request, good, afterSnapshot,
                  fixture::Snapshot(fixture::AfterHead(candidates[1]), 1)));
  refused("after generation 0", Respond(request, good, HeadSnapshot{afterSnapshot.Head, 0, {}}));
  refused("all-zero committed digest",
          Respond(request, good, HeadSnapshot{afterSnapshot.Head, 1, Fill(0)}));
  refused("generation without digest",
          Respond(request, good, HeadSnapshot{afterSnapshot.Head, 1, {}}));
  refused("head of another pairing", [&] {
    auto head =
        cspcredentialhead::Head::New(fixture::kRealm, Fill(0xD9), fixture::kCompanionFingerprint);
    return Respond(request, good, afterSnapshot,
                   HeadSnapshot{ASSERT_VALUE(cspcredentialhead::Encode(head)), 0, {}});
  }());
  refused("heads of two realms", [&] {
    auto head = cspcredentialhead::Head::New("other.test", fixture::kAgentFingerprint,
                                             fixture::kCompanionFingerprint);
    return Respond(request, good, afterSnapshot,
                   HeadSnapshot{ASSERT_VALUE(cspcredentialhead::Encode(head)), 0, {}});
  }());
  refused("non-canonical head bytes", [&] {
    HeadSnapshot s = afterSnapshot;
    s.Head.mutable_bytes().push_back(0);
    return Respond(request, good, s);
  }());
  refused("deadline passed",
          Respond(request, good, afterSnapshot, fixture::BeforeSnapshot(),
                  base::WallTime::FromUnixMillis(std::int64_t(request.body.DeadlineMS) + 1)));
  refused("private key 63 bytes",
          NewResponse(fixture::BeforeSnapshot(), request, afterSnapshot, good, fixture::Now(),
                      companion.privateKey.view().first(63)));
  // A 64-byte key whose public half is not its seed's is refused, never used.
  base::SecretBytes mismatched = companion.privateKey.Clone();
  std::copy(agent.publicKey.begin(), agent.publicKey.end(), mismatched.data() + 32);
  refused("mismatched public half", NewResponse(fixture::BeforeSnapshot(), request, afterSnapshot,
                                                good, fixture::Now(), mismatched.view()));
  refused("no time",
          Respond(request, good, afterSnapshot, fixture::BeforeSnapshot(), base::WallTime()));

  // HeadBefore with generation 0 and no digest is the accepted form; a before
  // head with a record generation needs its digest.
  EXPECT_TRUE(Respond(
      request, good, fixture::Snapshot(after, 5),
      fixture::Snapshot(cspcredentialhead::Head::New(fixture::kRealm, fixture::kAgentFingerprint,
                                                     fixture::kCompanionFingerprint),
                        4)));
}

TEST_F(ReconcileTest, TerminalOutcomeIsWrittenAsTheNullEmptyGraph) {
  // A classifier may hand back a terminal outcome whose byte fields are
  // present but empty; it is still the empty graph, and goes out in its one
  // wire form (key 1 = 0, keys 2-6, 9 and 10 null), never as empty strings.
  auto request = ASSERT_VALUE(Verify(fixture::Request(candidates)));
  const std::vector<Outcome> good = Classified(candidates, after);
  std::vector<Outcome> presentEmpty = good;
  for (auto* o : {&presentEmpty[0], &presentEmpty[1]}) {
    ASSERT_NE(o->State, kStateActiveCommitted);
    ActiveGraph& g = o->Active;
    for (auto* f : {&g.CredentialIdentifier, &g.LoginHandle, &g.EnrollmentID, &g.AttachmentID,
                    &g.BootGeneration, &g.ConsentRecordID, &g.AuditRecordID, &g.BindingRecordHash,
                    &g.ChannelSlotID, &g.RegistrationRecordID, &g.BindingRecordID,
                    &g.ReceiptRecordID, &g.AttachmentStateID})
      *f = base::NullableBytes::Empty();
  }
  auto expected = Respond(request, good, fixture::Snapshot(after, 1));
  auto written = Respond(request, presentEmpty, fixture::Snapshot(after, 1));
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, *expected);
}

TEST_F(ReconcileTest, DeadlineFarAheadVerifiesButCannotBeAnswered) {
  // The agent's clock runs 30 s ahead: issued 29 s after our time, deadline a
  // full window later, 329 s after our time.
  RequestBody r = fixture::Request(candidates);
  r.IssuedAtMS = fixture::kNowMS + 29000;
  r.DeadlineMS = r.IssuedAtMS + 300000;
  auto request = Verify(r);
  ASSERT_TRUE(request);
  auto response = Respond(*request, Classified(candidates, after), fixture::Snapshot(after, 1));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(response), ErrResponse));
  // At most 300000 ms ahead it can.
  r.DeadlineMS = fixture::kNowMS + 300000;
  auto near = ASSERT_VALUE(Verify(r));
  EXPECT_TRUE(Respond(near, Classified(candidates, after), fixture::Snapshot(after, 1)));
}

TEST_F(ReconcileTest, ActiveGraphAndCredentialGraph) {
  const cspcredentialhead::Graph graph = fixture::ActiveHeadGraph(candidates[2]);
  ActiveGraph active = activeGraphFromCredential(graph);
  // The head writes key 8 (absent) as null and leaves nothing out before key
  // 10; the response graph omits key 8. The same graph, two encodings.
  EXPECT_NE(ASSERT_VALUE(cspwire::Marshal(active)), ASSERT_VALUE(cspwire::Marshal(graph)));
  auto back = ASSERT_VALUE(active.CredentialGraph());
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(back)), ASSERT_VALUE(cspwire::Marshal(graph)));

  ActiveGraph decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(ASSERT_VALUE(cspwire::Marshal(active)), decoded));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(decoded)), ASSERT_VALUE(cspwire::Marshal(active)));

  const std::pair<const char*, std::function<void(ActiveGraph&)>> flaws[] = {
      {"optional id 31", [](auto& g) { g.AuditRecordID = Fill(1, 31); }},
      {"optional id zero", [](auto& g) { g.ReceiptRecordID = Fill(0); }},
      {"channel slot absent", [](auto& g) { g.ChannelSlotID.reset(); }},
      {"boot generation zero", [](auto& g) { g.BootGeneration = Fill(0, 16); }},
      {"generation 0", [](auto& g) { g.Generation = 0; }},
      {"generation 2^63", [](auto& g) { g.Generation = std::uint64_t(1) << 63; }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    ActiveGraph g = active;
    flaw(g);
    EXPECT_EQ(testkit::ErrorOf(g.CredentialGraph()).Message(),
              "active reconciliation graph rejected");
  }
  ActiveGraph optional = active;
  optional.AttachmentStateID = Fill(0x5E);
  optional.ConsentRecordID.reset();
  EXPECT_TRUE(optional.CredentialGraph());

  // The empty graph of a terminal outcome: key 1 = 0 and keys 2-6, 9, 10 null.
  const base::Bytes empty = {0xA8, 0x01, 0x00, 0x02, 0xF6, 0x03, 0xF6, 0x04, 0xF6,
                             0x05, 0xF6, 0x06, 0xF6, 0x09, 0xF6, 0x0A, 0xF6};
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(ActiveGraph{})), empty);
}

}  // namespace
}  // namespace cspreconcile
