// The resolution rules and the login-kind table, from a real vault resolution
// of an enrolled controller: each row breaks exactly one rule.
#include <gtest/gtest.h>

#include <functional>

#include "companion/csploginflow/login_flow_testing.h"
#include "companion/csploginflow/records.h"
#include "testkit/error_assert.h"

namespace csploginflow {
namespace {

using testing_util::LoginFlowTest;

struct Case {
  const char* name;
  std::function<void(csplogin::LoginIntentBody&, BindingRecord&, ChannelPlan&)> change;
  base::Error want;
};

Bytes32 Filled(std::uint8_t b) {
  Bytes32 a{};
  a.fill(b);
  return a;
}

class RulesTest : public LoginFlowTest {
 protected:
  base::Error Check(const Case& c) {
    csplogin::LoginIntentBody intent = e.LoginIntent();
    BindingRecord record = cloneRecord(resolution->Record);
    ChannelPlan plan = resolution->Plan;
    c.change(intent, record, plan);
    return validateResolution(intent, record, plan, e.companion);
  }
};

TEST_F(RulesTest, TheVaultResolutionPasses) {
  EXPECT_FALSE(
      validateResolution(e.LoginIntent(), resolution->Record, resolution->Plan, e.companion));
}

TEST_F(RulesTest, EachRuleRefusesWithItsText) {
  using I = csplogin::LoginIntentBody;
  const Case cases[] = {
      {"1 realm invalid", [](I&, BindingRecord& r, ChannelPlan&) { r.Realm = ""; }, ErrResolution},
      {"1 realm differs from intent", [](I& i, BindingRecord&, ChannelPlan&) { i.Realm += "x"; },
       ErrResolution},
      {"2 agent public ID out of range",
       [](I&, BindingRecord& r, ChannelPlan&) { r.AgentPublicID = cspidentity::PublicID(99); },
       ErrResolution},
      {"2 display name differs",
       [](I&, BindingRecord& r, ChannelPlan&) { r.AgentDisplayName += "x"; }, ErrResolution},
      {"3 companion public ID differs",
       [](I&, BindingRecord& r, ChannelPlan&) {
         r.CompanionPublicID = cspidentity::PublicID(r.CompanionPublicID.value() + 1);
       },
       ErrResolution},
      {"3 agent key differs", [](I&, BindingRecord& r, ChannelPlan&) { r.AgentPublicKey[0] ^= 1; },
       ErrResolution},
      {"4 login handle zero", [](I&, BindingRecord& r, ChannelPlan&) { r.LoginHandle = {}; },
       ErrResolution},
      {"4 login handle differs", [](I&, BindingRecord& r, ChannelPlan&) { r.LoginHandle[5] ^= 1; },
       ErrResolution},
      {"5 credential generation 0",
       [](I&, BindingRecord& r, ChannelPlan&) { r.CredentialGeneration = 0; }, ErrResolution},
      {"5 binding record bytes empty",
       [](I&, BindingRecord& r, ChannelPlan&) { r.BindingRecordBytes.clear(); }, ErrResolution},
      {"5 OPAQUE binding invalid",
       [](I&, BindingRecord& r, ChannelPlan&) { r.OpaqueBinding.CredentialIdentifier[0] ^= 1; },
       ErrResolution},
      {"6 registration record 191 bytes",
       [](I&, BindingRecord& r, ChannelPlan&) {
         r.RegistrationRecord = base::SecretBytes(base::Bytes(191, 1));
       },
       ErrResolution},
      {"6 server setup empty",
       [](I&, BindingRecord& r, ChannelPlan&) { r.ServerSetupSecret.Clear(); }, ErrResolution},
      {"6 consent hash zero", [](I&, BindingRecord& r, ChannelPlan&) { r.ConsentRecordHash = {}; },
       ErrResolution},
      {"7 authorization",
       [](I&, BindingRecord& r, ChannelPlan&) { r.Authorization.GrantVersion = 0; }, ErrResolution},
      {"8 slot zero", [](I&, BindingRecord&, ChannelPlan& p) { p.ChannelSlotID = {}; },
       ErrResolution},
      {"9 generation not expected + 1",
       [](I&, BindingRecord&, ChannelPlan& p) { p.ChannelGeneration = 2; }, ErrResolution},
      {"9 recovery status 3", [](I&, BindingRecord&, ChannelPlan& p) { p.RecoveryStatus = 3; },
       ErrResolution},
      {"10 agent fingerprint differs",
       [](I& i, BindingRecord&, ChannelPlan&) {
         base::Bytes fp = base::ToBytes(i.AgentFingerprint.view());
         fp[0] ^= 1;
         i.AgentFingerprint = fp;
       },
       ErrIdentityOrGrant},
      {"11 requested grant differs",
       [](I& i, BindingRecord&, ChannelPlan&) { i.RequestedGrantDigest = base::Bytes(32, 9); },
       ErrIdentityOrGrant},
      {"14 status 1 without receipt",
       [](I&, BindingRecord&, ChannelPlan& p) { p.RecoveryStatus = 1; }, ErrRecovery},
      {"15 status 0 with a receipt hash",
       [](I&, BindingRecord& r, ChannelPlan&) { r.RecoveryReceiptHash = Filled(4); },
       ErrUnexpectedRecoveryData},
      {"16 status 0 with a recovery route",
       [](I&, BindingRecord&, ChannelPlan& p) { p.RecoveryRouteAttachmentID = Filled(4); },
       ErrUnexpectedRecoveryRoute},
      {"17 retired equals attachment",
       [](I&, BindingRecord&, ChannelPlan& p) { p.RetiredAttachmentID = p.AttachmentID; },
       ErrRetiredAttachmentPlan},
      {"17 retired without local Y",
       [](I&, BindingRecord&, ChannelPlan& p) {
         p.RetiredAttachmentID = Filled(4);
         p.LocalYRequired = false;
       },
       ErrRetiredAttachmentPlan},
      {"18 new attachment without local Y",
       [](I&, BindingRecord&, ChannelPlan& p) { p.LocalYRequired = false; }, ErrNewAttachmentPlan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(Check(c), c.want)) << Check(c);
  }
}

// Rules 12 and 13 look inside the OPAQUE identities, which the binding's own
// validation (rule 5) already ties together; a binding rebuilt consistently
// for another party reaches them.
TEST_F(RulesTest, OpaqueIdentitiesMustNameTheseParties) {
  const BindingRecord& base = resolution->Record;
  cspopaque::Context context;
  ASSERT_FALSE(cspwire::UnmarshalExact(base.OpaqueBinding.Context, context));
  const base::Bytes other(32, 0x77);
  auto companionFp = base::ToBytes(e.companion.Fingerprint.view());
  auto agentFp = ASSERT_VALUE(cspwire::JoinFingerprint(e.fx.agentKey.publicKey));
  struct Row {
    const char* name;
    base::ByteView client, server;
    std::uint64_t generation;
  } rows[] = {
      {"client fingerprint of another agent", other, companionFp, base.CredentialGeneration},
      {"server fingerprint of another companion", agentFp, other, base.CredentialGeneration},
      {"context of another credential generation", agentFp, companionFp,
       base.CredentialGeneration + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BindingRecord r = cloneRecord(base);
    r.OpaqueBinding = ASSERT_VALUE(cspopaque::BuildBinding(
        context.Realm, row.client, row.server, row.generation, context.EnrollmentTranscript,
        context.ServerSetupGeneration, context.ServerSetupID));
    EXPECT_TRUE(base::Is(validateResolution(e.LoginIntent(), r, resolution->Plan, e.companion),
                         ErrOpaqueIdentityBinding));
  }
}

TEST_F(RulesTest, LoginKindTable) {
  const Bytes32 attachment = resolution->Plan.AttachmentID;
  const Bytes32 slot = resolution->Plan.ChannelSlotID;
  const Bytes32 retired = Filled(0x5E);
  auto recovery = [&](csplogin::LoginIntentBody& i) {
    i.RecoveryEnrollmentID = base::Bytes(32, 1);
    i.RecoveryCommitNonce = base::Bytes(32, 2);
    i.RecoveryReceiptHash = base::Bytes(32, 3);
  };
  auto receipt = [](BindingRecord& r) {
    r.RecoveryEnrollmentID = Filled(1);
    r.RecoveryCommitNonce = Filled(2);
    r.RecoveryReceiptHash = Filled(3);
    r.RecoveryAuthorizedBytes = base::Bytes(8, 4);
  };
  auto rekey = [&](csplogin::LoginIntentBody& i, ChannelPlan& p) {
    i.AttachmentHint = base::NullableBytes(base::ByteView(attachment));
    i.ChannelSlotHint = base::NullableBytes(base::ByteView(slot));
    p.ExpectedChannelGeneration = 1;
    p.ChannelGeneration = 2;
  };
  using I = csplogin::LoginIntentBody;
  const Case cases[] = {
      {"recovery, status 1, retiring",
       [&](I& i, BindingRecord& r, ChannelPlan& p) {
         recovery(i);
         receipt(r);
         p.RecoveryStatus = 1;
         p.RetiredAttachmentID = retired;
       },
       base::Error()},
      {"recovery, status 2, route",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         recovery(i);
         p.RecoveryStatus = 2;
         p.RecoveryRouteAttachmentID = retired;
       },
       base::Error()},
      {"recovery with status 0", [&](I& i, BindingRecord&, ChannelPlan&) { recovery(i); },
       ErrRecoveryPlan},
      {"recovery on a second generation",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         recovery(i);
         p.RecoveryStatus = 2;
         p.ExpectedChannelGeneration = 1;
         p.ChannelGeneration = 2;
       },
       ErrRecoveryPlan},
      {"recovery, status 1, retiring nothing",
       [&](I& i, BindingRecord& r, ChannelPlan& p) {
         recovery(i);
         receipt(r);
         p.RecoveryStatus = 1;
       },
       ErrRecoveryRetirementPlan},
      {"recovery, status 2, retiring",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         recovery(i);
         p.RecoveryStatus = 2;
         p.RetiredAttachmentID = retired;
       },
       ErrRecoveryRetirementPlan},
      {"rekey", [&](I& i, BindingRecord&, ChannelPlan& p) { rekey(i, p); }, base::Error()},
      {"rekey without local Y",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         rekey(i, p);
         p.LocalYRequired = false;
       },
       base::Error()},
      {"rekey of generation 0",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         rekey(i, p);
         p.ExpectedChannelGeneration = 0;
         p.ChannelGeneration = 1;
       },
       ErrRekeyPlan},
      {"rekey of another slot",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         rekey(i, p);
         i.ChannelSlotHint = base::Bytes(32, 0x44);
       },
       ErrRekeyPlan},
      {"additional channel",
       [&](I& i, BindingRecord&, ChannelPlan&) {
         i.AttachmentHint = base::NullableBytes(base::ByteView(attachment));
       },
       base::Error()},
      {"additional channel of another attachment",
       [&](I& i, BindingRecord&, ChannelPlan&) { i.AttachmentHint = base::Bytes(32, 0x44); },
       ErrAdditionalChannelPlan},
      {"additional channel on a second generation",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         i.AttachmentHint = base::NullableBytes(base::ByteView(attachment));
         p.ExpectedChannelGeneration = 1;
         p.ChannelGeneration = 2;
       },
       ErrAdditionalChannelPlan},
      {"retirement with an attachment hint",
       [&](I& i, BindingRecord&, ChannelPlan& p) {
         i.AttachmentHint = base::NullableBytes(base::ByteView(attachment));
         p.RetiredAttachmentID = retired;
       },
       ErrRetiredAttachmentPlan},
      {"new attachment", [](I&, BindingRecord&, ChannelPlan&) {}, base::Error()},
      {"new attachment on a second generation",
       [](I&, BindingRecord&, ChannelPlan& p) {
         p.ExpectedChannelGeneration = 1;
         p.ChannelGeneration = 2;
       },
       ErrNewAttachmentPlan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = Check(c);
    if (c.want.ok())
      EXPECT_FALSE(got) << got;
    else
      EXPECT_TRUE(base::Is(got, c.want)) << got;
  }
}

AuthorizationRecord ValidAuthorization(const BindingRecord& r) { return r.Authorization; }

TEST_F(RulesTest, AuthorizationRules) {
  const BindingRecord& r = resolution->Record;
  using A = AuthorizationRecord;
  struct Row {
    const char* name;
    std::function<void(A&)> change;
    base::Error want;
  } rows[] = {
      {"as enrolled", [](A&) {}, base::Error()},
      {"empty lists",
       [](A& a) {
         a.EffectiveCapabilities.clear();
         a.AllowedRoots.clear();
         a.SupervisorRights.clear();
         a.RevocationRights.clear();
         a.GlobalResourceRights.clear();
         a.Classifications.clear();
       },
       base::Error()},
      {"other controller",
       [](A& a) { a.ControllerPublicID = cspidentity::PublicID(a.ControllerPublicID.value() + 1); },
       ErrAuthorizationProjection},
      {"companion name 80 bytes", [](A& a) { a.CompanionName = std::string(80, 'n'); },
       base::Error()},
      {"companion name 81 bytes", [](A& a) { a.CompanionName = std::string(81, 'n'); },
       ErrAuthorizationProjection},
      {"bounded without expiry",
       [](A& a) {
         a.Lifetime = "bounded";
         a.AuthorizationExpiryMS = 0;
       },
       ErrAuthorizationProjection},
      {"unknown lifetime", [](A& a) { a.Lifetime = "forever"; }, ErrAuthorizationProjection},
      {"authorized at 0", [](A& a) { a.AuthorizedAtMS = 0; }, ErrAuthorizationProjection},
      {"idle window above 2^63 - 1", [](A& a) { a.IdleWindowMS = std::uint64_t(1) << 63; },
       ErrAuthorizationProjection},
      {"entry of 512 bytes", [](A& a) { a.AllowedRoots = {std::string(512, 'r')}; }, base::Error()},
      {"entry of 513 bytes", [](A& a) { a.AllowedRoots = {std::string(513, 'r')}; },
       ErrAuthorizationLists},
      {"duplicate entry", [](A& a) { a.SupervisorRights = {"a", "a"}; }, ErrAuthorizationLists},
      {"entries out of order", [](A& a) { a.RevocationRights = {"b", "a"}; },
       ErrAuthorizationLists},
      {"empty entry", [](A& a) { a.GlobalResourceRights = {""}; }, ErrAuthorizationLists},
      {"65 roots",
       [](A& a) {
         a.AllowedRoots.clear();
         for (int i = 0; i < 65; ++i) a.AllowedRoots.push_back("r" + std::to_string(100 + i));
       },
       ErrAuthorizationLists},
      {"unknown class", [](A& a) { a.Classifications = {{"x", "root"}}; }, ErrAuthorizationLists},
      {"classifications out of order",
       [](A& a) { a.Classifications = {{"b", "host_observing"}, {"a", "host_observing"}}; },
       ErrAuthorizationLists},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    A a = ValidAuthorization(r);
    row.change(a);
    base::Error got = validateAuthorization(r.AgentPublicID, a);
    if (row.want.ok())
      EXPECT_FALSE(got) << got;
    else
      EXPECT_TRUE(base::Is(got, row.want)) << got;
  }
}

TEST_F(RulesTest, CloneSharesNoStorage) {
  const BindingRecord& original = resolution->Record;
  ASSERT_FALSE(original.Authorization.EffectiveCapabilities.empty());
  const base::Bytes registration = base::ToBytes(original.RegistrationRecord.view());
  const base::Bytes setup = base::ToBytes(original.ServerSetupSecret.view());
  BindingRecord copy = cloneRecord(original);
  EXPECT_NE(copy.RegistrationRecord.data(), original.RegistrationRecord.data());
  EXPECT_NE(copy.BindingRecordBytes.data(), original.BindingRecordBytes.data());
  EXPECT_NE(copy.OpaqueBinding.Context.data(), original.OpaqueBinding.Context.data());
  EXPECT_NE(copy.Authorization.EffectiveCapabilities.data(),
            original.Authorization.EffectiveCapabilities.data());
  base::Wipe(copy.RegistrationRecord.mutable_view());
  copy.ServerSetupSecret.Clear();
  copy.AgentPublicKey[0] ^= 0xFF;
  copy.Authorization.EffectiveCapabilities[0] = "changed";
  EXPECT_EQ(base::ToBytes(original.RegistrationRecord.view()), registration);
  EXPECT_EQ(base::ToBytes(original.ServerSetupSecret.view()), setup);
  EXPECT_EQ(original.AgentPublicKey, base::ToBytes(e.fx.agentKey.publicKey));
  EXPECT_NE(original.Authorization.EffectiveCapabilities[0], "changed");
}

}  // namespace
}  // namespace csploginflow
