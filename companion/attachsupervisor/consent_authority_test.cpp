// The local consent authority over a recording persistence: the record a
// request builds (against testdata/consent_records.py), the grant checks in
// their order, and the order of commit and apply in every decision.
#include "companion/attachsupervisor/consent_authority.h"
#include "companion/attachsupervisor/supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using cspsupervisor::ConsentAudit;
using cspsupervisor::EffectiveConsent;

testkit::KnownAnswers Answers() {
  testkit::KnownAnswers a(std::string(QS_SOURCE_ROOT) +
                          "/companion/attachsupervisor/testdata/consent_records.txt");
  EXPECT_FALSE(a.empty());
  return a;
}

// Keeps what it is given; fails a commit when told to.
class RecordingPersistence final : public cspsupervisor::ConsentPersistence {
 public:
  struct Consent {
    base::Bytes Encoded;
    Hash32 Hash;
    ConsentAudit Audit;
  };
  base::Error CommitConsent(const cspsupervisor::ConsentRecord&, base::ByteView encoded,
                            const Hash32& hash, const ConsentAudit& audit) override {
    ++calls;
    if (fail) return fail;
    consents.push_back({base::Bytes(encoded.begin(), encoded.end()), hash, audit});
    return base::Error();
  }
  base::Error CommitDenial(const ConsentAudit& audit) override {
    ++calls;
    if (fail) return fail;
    denials.push_back(audit);
    return base::Error();
  }

  int calls = 0;
  base::Error fail;
  std::vector<Consent> consents;
  std::vector<ConsentAudit> denials;
};

const base::Error kVaultDown = base::Error::Fixed("vault down for the test");
const base::Error kApplyFailed = base::Error::Fixed("apply failed for the test");

class ConsentAuthorityTest : public ::testing::Test {
 protected:
  RecordingPersistence persistence;
  std::unique_ptr<LocalConsentAuthority> authority = NewLocalConsentAuthority(persistence);
  std::shared_ptr<AttachmentContext> attachment = AwaitingAttachment();
};

TEST_F(ConsentAuthorityTest, RecordsMatchTheIndependentEncoding) {
  const auto want = Answers();
  const struct {
    const char* name;
    ConsentRequest request;
  } cases[] = {{"minimal", MinimalRequest()}, {"full", FullRequest()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto prepared = prepareConsent(attachment.get(), c.request);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(base::ToHex(prepared->Encoded), want.Text(name + "_record"));
    EXPECT_EQ(base::ToHex(prepared->Hash), want.Text(name + "_record_digest"));
    EXPECT_EQ(base::ToHex(prepared->Effective.ConsentRecordHash),
              want.Text(name + "_record_digest"));
    EXPECT_EQ(base::ToHex(prepared->Effective.GrantHash), want.Text(name + "_grant_digest"));
    EXPECT_EQ(base::ToHex(prepared->Record.GrantHash), want.Text(name + "_grant_digest"));
    // The same attachment, transcript and request: the same bytes.
    auto again = prepareConsent(attachment.get(), c.request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Encoded, prepared->Encoded);
  }
}

// Keys 10, 13 and 21 to 24 of a request without lists are CBOR null (0xF6),
// never an empty array (0x80); the windows are whole milliseconds.
TEST_F(ConsentAuthorityTest, EmptyListsAreNullAndWindowsWholeMilliseconds) {
  auto prepared = prepareConsent(attachment.get(), MinimalRequest());
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string hex = base::ToHex(prepared->Encoded);
  for (const char* key : {"0af6", "0df6", "15f6", "16f6", "17f6", "1818f6"})
    EXPECT_NE(hex.find(key), std::string::npos) << key;
  EXPECT_EQ(hex.find("0d80"), std::string::npos);
  EXPECT_EQ(prepared->Record.IdleWindowMS, 1u);
  EXPECT_EQ(prepared->Record.ReconnectWindowMS, 300000u);
  EXPECT_EQ(prepared->Record.ResumptionWindowMS, 899999u);
  EXPECT_EQ(prepared->Record.AuthorizationExpiryMS, 0u);
}

TEST_F(ConsentAuthorityTest, TheEffectiveConsentAndAuditFollowTheRequest) {
  const ConsentRequest request = FullRequest();
  auto prepared = prepareConsent(attachment.get(), request);
  ASSERT_TRUE(prepared) << prepared.error();
  const EffectiveConsent& e = prepared->Effective;
  EXPECT_EQ(e.TranscriptHash, kTranscript);
  EXPECT_EQ(e.GrantVersion, 3u);
  EXPECT_EQ(e.Capabilities, request.EffectiveCapabilities);
  EXPECT_EQ(e.AllowedRoots, request.AllowedRoots);
  EXPECT_EQ(e.Classifications, request.Classifications);
  EXPECT_EQ(e.Lifetime, "bounded");
  EXPECT_EQ(e.AuthorizationExpiry, request.AuthorizationExpiry);
  EXPECT_EQ(e.IdleWindow, request.IdleWindow);
  EXPECT_EQ(prepared->Audit.AttachmentID, attachment->ID.bytes());
  EXPECT_EQ(prepared->Audit.Action, "authorized");
  EXPECT_EQ(prepared->Audit.Reason, "");
  EXPECT_EQ(prepared->Audit.At, request.AuthorizedAt);
}

TEST_F(ConsentAuthorityTest, GrantChecksInTheirOrderWriteNothing) {
  const std::string entry512(512, 'x');
  struct Case {
    const char* name;
    std::function<void(ConsentRequest&)> change;
    base::Error want;  // no error: accepted
  };
  const Case cases[] = {
      {"endpoint identity zero", [](auto& r) { r.EndpointIdentity = {}; }, ErrEffectiveLocalGrant},
      {"companion identity zero", [](auto& r) { r.CompanionIdentity = {}; },
       ErrEffectiveLocalGrant},
      {"grant version 0", [](auto& r) { r.GrantVersion = 0; }, ErrEffectiveLocalGrant},
      {"companion public ID 99999999",
       [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(99999999); },
       ErrEffectiveLocalGrant},
      {"invalid realm", [](auto& r) { r.Realm = cspidentity::Realm(""); }, ErrEffectiveLocalGrant},
      {"realm of another proposal", [](auto& r) { r.Realm = cspidentity::Realm("other.test"); },
       ErrEffectiveLocalGrant},
      {"companion name 80 bytes", [](auto& r) { r.CompanionName = std::string(80, 'n'); },
       base::Error()},
      {"companion name 81 bytes", [](auto& r) { r.CompanionName = std::string(81, 'n'); },
       ErrEffectiveLocalGrant},
      {"empty companion name", [](auto& r) { r.CompanionName.clear(); }, ErrEffectiveLocalGrant},
      {"empty workspace", [](auto& r) { r.Workspace.clear(); }, ErrEffectiveLocalGrant},
      {"empty privilege level", [](auto& r) { r.PrivilegeLevel.clear(); }, ErrEffectiveLocalGrant},
      {"empty canonical grant", [](auto& r) { r.CanonicalGrant.clear(); }, ErrEffectiveLocalGrant},
      {"canonical grant 65536 bytes", [](auto& r) { r.CanonicalGrant.assign(65536, 7); },
       base::Error()},
      {"canonical grant 65537 bytes", [](auto& r) { r.CanonicalGrant.assign(65537, 7); },
       ErrEffectiveLocalGrant},
      {"no authorization time", [](auto& r) { r.AuthorizedAt = {}; }, ErrEffectiveLocalGrant},
      {"authorized before 1970",
       [](auto& r) { r.AuthorizedAt = base::WallTime::FromUnixMillis(-1); },
       ErrEffectiveLocalGrant},
      {"authorized at 1970", [](auto& r) { r.AuthorizedAt = base::WallTime::FromUnixMillis(0); },
       base::Error()},
      {"expiry before 1970",
       [](auto& r) { r.AuthorizationExpiry = base::WallTime::FromUnixMillis(-1); },
       ErrEffectiveLocalGrant},
      {"reconnect 300 s", [](auto& r) { r.ReconnectWindow = 300s; }, base::Error()},
      {"reconnect 300 s + 1 ns", [](auto& r) { r.ReconnectWindow = 300s + 1ns; },
       ErrEffectiveLocalGrant},
      {"negative reconnect", [](auto& r) { r.ReconnectWindow = -1ns; }, ErrEffectiveLocalGrant},
      {"negative idle", [](auto& r) { r.IdleWindow = -1ns; }, ErrEffectiveLocalGrant},
      {"negative resumption", [](auto& r) { r.ResumptionWindow = -1ns; }, ErrEffectiveLocalGrant},
      {"two groups fail: the first answers",
       [](auto& r) {
         r.GrantVersion = 0;
         r.Lifetime = "forever";
       },
       ErrEffectiveLocalGrant},
      {"unknown lifetime", [](auto& r) { r.Lifetime = "forever"; }, ErrAuthorizationLifetime},
      {"lifetime in capitals", [](auto& r) { r.Lifetime = "BOUNDED"; }, ErrAuthorizationLifetime},
      {"bounded without expiry",
       [](auto& r) {
         r.Lifetime = "bounded";
         r.AuthorizationExpiry = {};
       },
       ErrBoundedExpiryMissing},
      {"capability of 512 bytes", [&](auto& r) { r.EffectiveCapabilities = {entry512}; },
       base::Error()},
      {"capability of 513 bytes", [&](auto& r) { r.EffectiveCapabilities = {entry512 + "x"}; },
       ErrCanonicalGrantLists},
      {"duplicate capability", [](auto& r) { r.EffectiveCapabilities = {"a", "a"}; },
       ErrCanonicalGrantLists},
      {"capabilities out of order", [](auto& r) { r.EffectiveCapabilities = {"b", "a"}; },
       ErrCanonicalGrantLists},
      {"65 allowed roots",
       [](auto& r) {
         r.AllowedRoots.clear();
         for (int i = 0; i < 65; ++i) r.AllowedRoots.push_back(std::to_string(100 + i));
       },
       ErrCanonicalGrantLists},
      {"empty revocation right", [](auto& r) { r.RevocationRights = {""}; },
       ErrCanonicalGrantLists},
      {"unknown class", [](auto& r) { r.Classifications = {{"exec.run", "everything"}}; },
       ErrCanonicalGrantLists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsentRequest request = FullRequest();
    c.change(request);
    auto a = AwaitingAttachment();
    auto result = authority->Authorize(a.get(), request);
    if (c.want) {
      EXPECT_RESULT_ERROR(result, c.want);
      EXPECT_EQ(a->State(), AttachmentState::kAwaitingLocalY);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(a->State(), AttachmentState::kAuthorizedAwaitingChannel);
    }
  }
  int accepted = 0;
  for (const Case& c : cases) accepted += c.want ? 0 : 1;
  EXPECT_EQ(persistence.calls, accepted);
}

TEST_F(ConsentAuthorityTest, UntilRevocationWithoutExpiryRecordsZero) {
  ConsentRequest request = FullRequest();
  request.Lifetime = "until_local_revocation";
  request.AuthorizationExpiry = {};
  auto prepared = prepareConsent(attachment.get(), request);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->Record.AuthorizationExpiryMS, 0u);
}

TEST_F(ConsentAuthorityTest, OnlyAPendingAttachmentWithATranscript) {
  EXPECT_RESULT_ERROR(authority->Authorize(nullptr, MinimalRequest()), ErrConsentNotPending);
  auto proposed = newAttachment(SampleAttachmentID(), SampleBoot(), SampleProposal());
  ASSERT_TRUE(proposed);
  EXPECT_RESULT_ERROR(authority->Authorize(proposed->get(), MinimalRequest()),
                      ErrConsentNotPending);
  AttachmentContextTestPeer::DropConsent(*attachment);
  EXPECT_RESULT_ERROR(authority->Authorize(attachment.get(), MinimalRequest()),
                      ErrTranscriptNotPending);
  EXPECT_EQ(persistence.calls, 0);
}

TEST_F(ConsentAuthorityTest, DurableFirstThenApplied) {
  std::vector<std::string> order;
  auto result = authority->authorizeWithApply(
      attachment.get(),
      [&](const EffectiveConsent& c) {
        order.push_back(persistence.consents.size() == 1 ? "applied after commit" : "too early");
        return attachment->authorize(c);
      },
      MinimalRequest());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(order, std::vector<std::string>{"applied after commit"});
  ASSERT_EQ(persistence.consents.size(), 1u);
  EXPECT_EQ(persistence.consents[0].Hash, result->ConsentRecordHash);
  EXPECT_EQ(attachment->Consent()->ConsentRecordHash, result->ConsentRecordHash);
}

TEST_F(ConsentAuthorityTest, ACommitFailureAppliesNothing) {
  persistence.fail = kVaultDown;
  int applied = 0;
  auto result = authority->authorizeWithApply(
      attachment.get(), [&](const EffectiveConsent&) { return ++applied, base::Error(); },
      MinimalRequest());
  EXPECT_RESULT_ERROR(result, kVaultDown);
  EXPECT_EQ(applied, 0);
  EXPECT_ERROR(authority->Deny(attachment.get(), "declined", MinimalRequest().AuthorizedAt),
               kVaultDown);
  EXPECT_EQ(attachment->State(), AttachmentState::kAwaitingLocalY);
}

TEST_F(ConsentAuthorityTest, AnApplyFailureAfterTheCommitRequiresRecovery) {
  auto result = authority->authorizeWithApply(
      attachment.get(), [](const EffectiveConsent&) { return kApplyFailed; }, MinimalRequest());
  EXPECT_RESULT_ERROR(result, ErrConsentCommittedRecovery);
  EXPECT_FALSE(base::Is(testkit::ErrorOf(result), kApplyFailed));
  EXPECT_EQ(persistence.consents.size(), 1u);
  EXPECT_EQ(attachment->State(), AttachmentState::kAwaitingLocalY);

  const base::WallTime at = base::WallTime::FromUnixMillis(1750000000999);
  EXPECT_ERROR(
      authority->denyWithApply(attachment.get(), "declined", at, [] { return kApplyFailed; }),
      ErrDenialCommittedRecovery);
  EXPECT_EQ(persistence.denials.size(), 1u);
  EXPECT_EQ(attachment->State(), AttachmentState::kAwaitingLocalY);
}

TEST_F(ConsentAuthorityTest, MissingApplySteps) {
  EXPECT_RESULT_ERROR(authority->authorizeWithApply(attachment.get(), nullptr, MinimalRequest()),
                      ErrConsentApplyRequired);
  EXPECT_ERROR(authority->denyWithApply(attachment.get(), "declined",
                                        base::WallTime::FromUnixMillis(1), nullptr),
               ErrLocalDenial);
  EXPECT_EQ(persistence.calls, 0);
}

TEST_F(ConsentAuthorityTest, DenialRules) {
  const base::WallTime at = base::WallTime::FromUnixMillis(1750000000999);
  EXPECT_ERROR(authority->Deny(attachment.get(), "", at), ErrLocalDenial);
  EXPECT_ERROR(authority->Deny(attachment.get(), "declined", base::WallTime()), ErrLocalDenial);
  EXPECT_ERROR(authority->Deny(nullptr, "declined", at), ErrLocalDenial);
  EXPECT_EQ(persistence.calls, 0);

  ASSERT_FALSE(authority->Deny(attachment.get(), "declined", at));
  ASSERT_EQ(persistence.denials.size(), 1u);
  const ConsentAudit& audit = persistence.denials[0];
  EXPECT_EQ(audit.AttachmentID, attachment->ID.bytes());
  EXPECT_EQ(audit.Action, "denied");
  EXPECT_EQ(audit.Reason, "declined");
  EXPECT_EQ(audit.At, at);
  EXPECT_EQ(attachment->State(), AttachmentState::kDenied);
  EXPECT_ERROR(authority->Deny(attachment.get(), "declined", at), ErrLocalDenial);
  EXPECT_RESULT_ERROR(authority->Authorize(attachment.get(), MinimalRequest()),
                      ErrConsentNotPending);
}

// A step that calls the authority again gets an error instead of a deadlock.
TEST_F(ConsentAuthorityTest, ADecisionInsideADecisionIsRefused) {
  base::Error inner;
  auto result = authority->authorizeWithApply(
      attachment.get(),
      [&](const EffectiveConsent& c) {
        inner = authority->Deny(attachment.get(), "declined", base::WallTime::FromUnixMillis(1));
        return attachment->authorize(c);
      },
      MinimalRequest());
  ASSERT_TRUE(result) << result.error();
  EXPECT_ERROR(inner, ErrConsentReentered);
  EXPECT_TRUE(persistence.denials.empty());
  // The authority is free again afterwards.
  auto other = AwaitingAttachment(AttachmentID(Filled<32>(0x09)));
  EXPECT_TRUE(authority->Authorize(other.get(), MinimalRequest()));
}

TEST_F(ConsentAuthorityTest, EnrollmentStepsPersistCopiesThenApply) {
  std::vector<PreparedConsent> persisted;
  ConsentPersist persist = [&](const PreparedConsent& p) {
    persisted.push_back(p);
    return base::Error();
  };
  auto prepared = authority->prepareEnrollment(
      attachment.get(), persist,
      [&](const EffectiveConsent& c) { return attachment->confirmEnrollmentConsent(c); },
      FullRequest());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(attachment->State(), AttachmentState::kConsentConfirmedPendingEnrolment);
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].Encoded, prepared->Encoded);
  EXPECT_NE(persisted[0].Encoded.data(), prepared->Encoded.data());

  ASSERT_FALSE(authority->finalizeEnrollment(
      attachment.get(), persist,
      [&](const EffectiveConsent& c) { return attachment->enrollmentCommitted(c); }, *prepared));
  EXPECT_EQ(attachment->State(), AttachmentState::kAuthorizedAwaitingAgentAck);
  EXPECT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persistence.calls, 0);  // the enrollment's own persistence, not CommitConsent
}

TEST_F(ConsentAuthorityTest, EnrollmentRefusalsAndRecovery) {
  ConsentPersist ok = [](const PreparedConsent&) { return base::Error(); };
  ConsentApply confirm = [&](const EffectiveConsent& c) {
    return attachment->confirmEnrollmentConsent(c);
  };
  EXPECT_RESULT_ERROR(
      authority->prepareEnrollment(attachment.get(), nullptr, confirm, FullRequest()),
      ErrEnrollmentPersistenceRequired);
  EXPECT_RESULT_ERROR(authority->prepareEnrollment(attachment.get(), ok, nullptr, FullRequest()),
                      ErrEnrollmentPersistenceRequired);
  EXPECT_RESULT_ERROR(authority->prepareEnrollment(
                          attachment.get(), [](const PreparedConsent&) { return kVaultDown; },
                          confirm, FullRequest()),
                      kVaultDown);
  EXPECT_RESULT_ERROR(authority->prepareEnrollment(
                          attachment.get(), ok,
                          [](const EffectiveConsent&) { return kApplyFailed; }, FullRequest()),
                      ErrPendingEnrollmentRecovery);
  EXPECT_EQ(attachment->State(), AttachmentState::kAwaitingLocalY);

  auto prepared = authority->prepareEnrollment(attachment.get(), ok, confirm, FullRequest());
  ASSERT_TRUE(prepared) << prepared.error();
  ConsentApply committed = [&](const EffectiveConsent& c) {
    return attachment->enrollmentCommitted(c);
  };
  auto broken = [&](std::function<void(PreparedConsent&)> change) {
    PreparedConsent p = *prepared;
    change(p);
    return authority->finalizeEnrollment(attachment.get(), ok, committed, p);
  };
  EXPECT_ERROR(broken([](auto& p) { p.Hash = {}; }), ErrEnrollmentFinalization);
  EXPECT_ERROR(broken([](auto& p) { p.Effective.ConsentRecordHash[0] ^= 1; }),
               ErrEnrollmentFinalization);
  EXPECT_ERROR(broken([](auto& p) { p.Effective.TranscriptHash = {}; }), ErrEnrollmentFinalization);
  EXPECT_ERROR(authority->finalizeEnrollment(attachment.get(), nullptr, committed, *prepared),
               ErrEnrollmentFinalization);
  EXPECT_ERROR(
      authority->finalizeEnrollment(
          attachment.get(), ok, [](const EffectiveConsent&) { return kApplyFailed; }, *prepared),
      ErrEnrollmentCommittedRecovery);
  EXPECT_EQ(attachment->State(), AttachmentState::kConsentConfirmedPendingEnrolment);
  EXPECT_ERROR(authority->finalizeEnrollment(AwaitingAttachment().get(), ok, committed, *prepared),
               ErrEnrollmentFinalization);
}

}  // namespace
}  // namespace attachsupervisor
