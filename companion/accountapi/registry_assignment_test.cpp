#include "companion/accountapi/registry_assignment.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "companion/accountapi/assignment_testing.h"
#include "companion/cspwire/text.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";  // FakeRequests'

class RegistryAssignmentTest : public AssignmentFixture {
 protected:
  base::Result<RegistryAssignment> Verify(const std::shared_ptr<ContextSelection>& selection,
                                          const std::string& compact,
                                          std::uint64_t nowMS = kT0 + 1000) {
    return verifyRegistryAssignment(account.client, selection, profile, compact, kRequestID,
                                    AtMS(nowMS));
  }
};

TEST_F(RegistryAssignmentTest, ValidAssignmentVerifies) {
  auto selection = Select("company", kOtherCompany);
  auto a = ASSERT_VALUE(Verify(selection, Sign(ValidClaims(*selection, kRequestID))));
  EXPECT_EQ(a.id(), kAssignmentID);
  EXPECT_EQ(a.requestID(), kRequestID);
  EXPECT_EQ(a.mode(), "manufacturer");
  EXPECT_EQ(a.revision(), 7u);
  EXPECT_EQ(a.expiresAtMS(), kT0 + kHourMS);
  EXPECT_TRUE(a.bootstrap().Sealed());
  EXPECT_FALSE(a.RequireForNewConnection(AtMS(kT0 + 1000)));
  auto copy = ASSERT_VALUE(a.PublicRegistrySelection(AtMS(kT0 + 1000)));
  EXPECT_EQ(base::AsString(copy.view()), registry);

  std::ostringstream printed;
  printed << a;
  EXPECT_EQ(printed.str(), "Telvora Registry assignment [redacted]");
}

// Each defect of the signed claims, for the company selection with revision 7.
TEST_F(RegistryAssignmentTest, EachClaimDefectIsRejected) {
  auto selection = Select("company", kOtherCompany);
  const std::uint64_t iat = kT0 / 1000;
  const std::string uuidUpper = "3C9D2E1F-4A5B-4C6D-8E7F-9A0B1C2D3E4F";
  struct Case {
    const char* name;
    std::function<void(Claims&)> bend;
  };
  const std::vector<Case> cases = {
      {"version 2", [](Claims& c) { c.Set("version", "2"); }},
      {"jti not in UUID form", [&](Claims& c) { c.SetString("jti", uuidUpper); }},
      {"jti of 35 characters", [](Claims& c) { c.SetString("jti", kAssignmentID.substr(1)); }},
      {"another principal issuer",
       [](Claims& c) { c.SetString("principal_issuer", "https://other.example"); }},
      {"another subject", [](Claims& c) { c.SetString("sub", "someone-else"); }},
      {"principal kind service", [](Claims& c) { c.SetString("principal_kind", "service"); }},
      {"another DPoP key", [](Claims& c) { c.SetString("instance_jkt", "other-jkt"); }},
      {"another request", [](Claims& c) { c.SetString("request_id", kAssignmentID); }},
      {"another revision", [](Claims& c) { c.Set("revision", "8"); }},
      {"revision above 2^63-1", [](Claims& c) { c.Set("revision", "9223372036854775808"); }},
      {"iat differs from nbf", [&](Claims& c) { c.Set("iat", std::to_string(iat - 1)); }},
      {"no registry", [](Claims& c) { c.Remove("registry"); }},
      {"one more member", [](Claims& c) { c.Set("extra", "1"); }},
      {"null registry", [](Claims& c) { c.Set("registry", "null"); }},
      {"context with a third member",
       [&](Claims& c) {
         c.Set("context",
               "{\"kind\":\"company\",\"id\":" + Quoted(kOtherCompany) + ",\"label\":\"x\"}");
       }},
      {"context of another company",
       [&](Claims& c) {
         c.Set("context", "{\"kind\":\"company\",\"id\":" + Quoted(kDelegatedCompany) + "}");
       }},
      {"context of another kind",
       [&](Claims& c) {
         c.Set("context", "{\"kind\":\"team\",\"id\":" + Quoted(kOtherCompany) + "}");
       }},
      {"registry of another form",
       [](Claims& c) { c.Set("registry", "{\"mode\":\"manufacturer\"}"); }},
      {"exp beyond the bootstrap's statements",
       [&](Claims& c) { c.Set("exp", std::to_string(iat + 13 * 3600)); }},
      {"lifetime over a day", [&](Claims& c) { c.Set("exp", std::to_string(iat + 86401)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Claims claims = ValidClaims(*selection, kRequestID);
    k.bend(claims);
    EXPECT_RESULT_ERROR(Verify(selection, Sign(claims)), ErrAuthenticationRejected);
  }
  // A document of another type or for another audience.
  EXPECT_RESULT_ERROR(
      Verify(selection, Sign(ValidClaims(*selection, kRequestID), "telvora-service-grant+jwt")),
      ErrAuthenticationRejected);
  Claims other = ValidClaims(*selection, kRequestID);
  other.SetString("aud", "telvora-native-other");
  EXPECT_RESULT_ERROR(Verify(selection, Sign(other)), ErrAuthenticationRejected);
}

TEST_F(RegistryAssignmentTest, ContextKindRules) {
  auto zero = Select("company", kZeroRevisionCompany);
  EXPECT_RESULT_ERROR(Verify(zero, Sign(ValidClaims(*zero, kRequestID))),
                      ErrAuthenticationRejected);

  auto priv = Select("private", kSubject);
  EXPECT_EQ(ASSERT_VALUE(Verify(priv, Sign(ValidClaims(*priv, kRequestID)))).revision(), 0u);
  Claims otherID = ValidClaims(*priv, kRequestID);
  otherID.Set("context", "{\"kind\":\"private\",\"id\":" + Quoted(kAssignmentID) + "}");
  EXPECT_RESULT_ERROR(Verify(priv, Sign(otherID)), ErrAuthenticationRejected);
  Claims revised = ValidClaims(*priv, kRequestID);
  revised.Set("revision", "1");
  EXPECT_RESULT_ERROR(Verify(priv, Sign(revised)), ErrAuthenticationRejected);
}

TEST_F(RegistryAssignmentTest, ChangedBeforeAnythingIsVerified) {
  auto selection = Select("company", kOtherCompany);
  const std::string compact = Sign(ValidClaims(*selection, kRequestID));
  EXPECT_RESULT_ERROR(verifyRegistryAssignment(account.client, selection, profile, compact,
                                               "not-a-uuid", AtMS(kT0 + 1000)),
                      ErrContextChanged);
  EXPECT_RESULT_ERROR(verifyRegistryAssignment(account.client, selection, profile, compact,
                                               kRequestID, base::WallTime()),
                      ErrContextChanged);
  EXPECT_RESULT_ERROR(
      verifyRegistryAssignment(nullptr, selection, profile, compact, kRequestID, AtMS(kT0 + 1000)),
      ErrContextChanged);
  Select("company", kDelegatedCompany);
  EXPECT_RESULT_ERROR(Verify(selection, compact), ErrContextChanged);
}

TEST_F(RegistryAssignmentTest, RequireForNewConnectionFollowsSelectionAndTime) {
  auto selection = Select("company", kOtherCompany);
  auto a = ASSERT_VALUE(Verify(selection, Sign(ValidClaims(*selection, kRequestID))));
  EXPECT_FALSE(a.RequireForNewConnection(AtMS(kT0)));
  EXPECT_FALSE(a.RequireForNewConnection(AtMS(kT0 + kHourMS - 1)));
  EXPECT_ERROR(a.RequireForNewConnection(AtMS(kT0 + kHourMS)), ErrAuthenticationRejected);
  EXPECT_ERROR(a.RequireForNewConnection(AtMS(kT0 - 1000)), ErrAuthenticationRejected);
  EXPECT_ERROR(a.RequireForNewConnection(base::WallTime()), ErrAuthenticationRejected);
  EXPECT_ERROR(a.RequireForNewConnection(base::WallTime::FromUnixMillis(-1)),
               ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(a.PublicRegistrySelection(AtMS(kT0 + kHourMS)), ErrAuthenticationRejected);
  EXPECT_ERROR(RegistryAssignment().RequireForNewConnection(AtMS(kT0)), ErrContextChanged);

  Select("company", kDelegatedCompany);
  EXPECT_ERROR(a.RequireForNewConnection(AtMS(kT0 + 1000)), ErrContextChanged);
  EXPECT_RESULT_ERROR(a.PublicRegistrySelection(AtMS(kT0 + 1000)), ErrContextChanged);
}

TEST_F(RegistryAssignmentTest, DelegatedModeNeedsTheDelegatedCompany) {
  UseDelegatedProfile();
  auto delegated = Select("company", kDelegatedCompany);
  auto a = ASSERT_VALUE(Verify(delegated, Sign(ValidClaims(*delegated, kRequestID)), kT0 + 1000));
  EXPECT_EQ(a.mode(), "account_delegated");

  auto other = Select("company", kOtherCompany);
  EXPECT_RESULT_ERROR(Verify(other, Sign(ValidClaims(*other, kRequestID))),
                      ErrAuthenticationRejected);
  auto priv = Select("private", kSubject);
  Claims claims = ValidClaims(*priv, kRequestID);
  EXPECT_RESULT_ERROR(Verify(priv, Sign(claims)), ErrAuthenticationRejected);

  // A delegation naming the account's own id: the private context still is
  // not the delegated company.
  UseDelegatedProfile(kSubject);
  EXPECT_RESULT_ERROR(Verify(priv, Sign(ValidClaims(*priv, kRequestID))),
                      ErrAuthenticationRejected);
}

// The bodies the account service reads, against vectors written from the
// request's rules by testdata/make_assignment_requests.py.
TEST(AssignmentRequest, TheBodyIsWrittenExactly) {
  const ContextChoice choices[] = {
      {"company", "7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c", "Company", true, 7},
      {"private", "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d", "Private", true, 0},
      {"company", "8f3b1c4d-5e6f-4071-8c2d-3e4f5a6b7c8d", "Company", true, 9223372036854775807ULL},
  };
  std::istringstream expected(ReadTestFile("assignment_requests.txt"));
  for (const ContextChoice& choice : choices) {
    SCOPED_TRACE(choice.ID);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    auto body = ASSERT_VALUE(encodeAssignmentRequest(kRequestID, choice));
    EXPECT_EQ(base::AsString(body.view()), line);
  }
  EXPECT_RESULT_ERROR(encodeAssignmentRequest(kRequestID, {"company", "\xff", "", true, 1}),
                      ErrAuthenticationRejected);
}

TEST_F(RegistryAssignmentTest, UUIDForm) {
  EXPECT_TRUE(cspwire::CanonicalUUID("3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
  EXPECT_TRUE(cspwire::CanonicalUUID("00000000-0000-0000-0000-000000000000"));  // no version rule
  EXPECT_FALSE(cspwire::CanonicalUUID("3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4F"));
  EXPECT_FALSE(cspwire::CanonicalUUID("3c9d2e1f04a5b-4c6d-8e7f-9a0b1c2d3e4f"));
  EXPECT_FALSE(cspwire::CanonicalUUID("3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4"));
  EXPECT_FALSE(cspwire::CanonicalUUID("3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f0"));
  EXPECT_FALSE(cspwire::CanonicalUUID("3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3eg4"));
}

// ---- the request --------------------------------------------------------------

class RequestAssignmentTest : public AssignmentFixture {};

TEST_F(RequestAssignmentTest, RequestsAndVerifies) {
  auto selection = Select("company", kOtherCompany);
  requests.answer = "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
                    ",\"assignment\":" + Quoted(Sign(ValidClaims(*selection, kRequestID))) + "}";
  auto a =
      ASSERT_VALUE(RequestRegistryAssignment(account.client, kBg, selection, profile, requests));
  EXPECT_EQ(a.mode(), "manufacturer");
  ASSERT_EQ(requests.posts.size(), 1u);
  EXPECT_EQ(requests.posts[0].first, kAssignmentPath);
  EXPECT_EQ(
      requests.posts[0].second,
      "{\"version\":1,\"request_id\":\"0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93\",\"context\":{"
      "\"kind\":"
      "\"company\",\"id\":\"7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c\"},\"expected_revision\":7}");
}

TEST_F(RequestAssignmentTest, PrivateContextSendsNullRevision) {
  auto body = ASSERT_VALUE(encodeAssignmentRequest(kRequestID, Private()));
  EXPECT_EQ(base::AsString(body.view()),
            "{\"version\":1,\"request_id\":\"0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93\",\"context\":{"
            "\"kind\":"
            "\"private\",\"id\":\"" +
                kSubject + "\"},\"expected_revision\":null}");
}

TEST_F(RequestAssignmentTest, NoRegistryFailsBeforeSending) {
  requests.contextsBody =
      ContextsAnswer(kSubject, account.key.Thumbprint(), {ContextJSON(Private())});
  list = ASSERT_VALUE(Contexts(account.client, kBg, requests));
  auto selection = Select("private", kSubject);
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
                      ErrServiceUnavailable);
  EXPECT_TRUE(requests.posts.empty());
  auto company = cspconnectioninfo::VerifiedArtifactProfile();  // no account policy
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, company, requests),
                      ErrServiceUnavailable);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(RequestAssignmentTest, AnswerDefectsAreRejected) {
  auto selection = Select("company", kOtherCompany);
  const std::string compact = Quoted(Sign(ValidClaims(*selection, kRequestID)));
  const std::string id = Quoted(kRequestID);
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"a fourth member",
       "{\"version\":1,\"request_id\":" + id + ",\"assignment\":" + compact + ",\"x\":1}"},
      {"version 2", "{\"version\":2,\"request_id\":" + id + ",\"assignment\":" + compact + "}"},
      {"another request", "{\"version\":1,\"request_id\":" + Quoted(kAssignmentID) +
                              ",\"assignment\":" + compact + "}"},
      {"null assignment", "{\"version\":1,\"request_id\":" + id + ",\"assignment\":null}"},
      {"not JSON", "assignment"},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    requests.answer = answer;
    EXPECT_RESULT_ERROR(
        RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
        ErrAuthenticationRejected);
  }
}

TEST_F(RequestAssignmentTest, SelectionChangedDuringTheRequest) {
  auto selection = Select("company", kOtherCompany);
  requests.answer = "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
                    ",\"assignment\":" + Quoted(Sign(ValidClaims(*selection, kRequestID))) + "}";
  requests.onPost = [&] { Select("company", kDelegatedCompany); };
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
                      ErrContextChanged);
}

// A selection that moves on while the tokens are taken: nothing is sent.
TEST_F(RequestAssignmentTest, SelectionChangedWhileTakingTheTokens) {
  auto selection = Select("company", kOtherCompany);
  requests.onTokens = [&] { Select("company", kDelegatedCompany); };
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
                      ErrContextChanged);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(RequestAssignmentTest, ErrorsOfTheRequestPassThrough) {
  auto selection = Select("company", kOtherCompany);
  requests.postError = ErrRequestExpired;
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
                      ErrRequestExpired);
  requests.postError = {};
  requests.tokensError = ErrRenewalUncertain;
  EXPECT_RESULT_ERROR(RequestRegistryAssignment(account.client, kBg, selection, profile, requests),
                      ErrRenewalUncertain);
}

}  // namespace
}  // namespace accountapi::testing
