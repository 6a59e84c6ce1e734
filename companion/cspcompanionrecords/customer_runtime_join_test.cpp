#include "companion/cspcompanionrecords/customer_runtime_join.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

using cspcustomeraccess::testing::kSecondNS;
using cspcustomeraccess::testing::kT0;
using testing::FakeConnection;
using testing::FakePackage;
using testing::JoinWorld;

using testing::kDayMS;

std::string B64(std::string_view text) { return base::EncodeBase64url(base::AsBytes(text)); }

// ---- whether reservations are required -------------------------------------------

TEST(CustomerJoinPolicy, RequiredOnlyWithAUsableRuntimeLeasePolicy) {
  JoinWorld w;
  auto presentationOnly = w.rt.trust.AccountAuthority(
      "presentation-authority", cspcustomeraccess::testing::kAccountIssuer, kT0 * 1000 - kDayMS,
      kT0 * 1000 + 365 * kDayMS, {"qs-companion"}, {"account_presentation"});
  struct Row {
    const char* name;
    std::vector<cspidentity::AccountAuthorityEntry> authorities;
    bool required;
  };
  const Row rows[] = {
      {"runtime lease authority", {w.rt.authority}, true},
      {"no account authority", {}, false},
      {"presentation only", {presentationOnly}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.package->profile = testing::EmbeddedProfile(w.rt.trust, row.authorities);
    auto policy = customerJoinPolicyVerifier(w.package, w.connection);
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->required, row.required);
    EXPECT_EQ(static_cast<bool>(policy->verify), row.required);
  }
}

TEST(CustomerJoinPolicy, RefusalsOfTheRun) {
  const base::Error scopeError = base::Error::Fixed("scope digest refused");
  struct Row {
    const char* name;
    std::function<void(JoinWorld&)> bend;
    bool dropConnection;
    base::Error want;
  };
  const Row rows[] = {
      {"embedded profile does not verify",
       [](JoinWorld& w) { w.package->profile = base::Fail(base::Error::New("bad profile")); },
       false, ErrRuntimeAuthorityUnavailable},
      {"no connection", [](JoinWorld&) {}, true, ErrRuntimeAuthorityUnavailable},
      {"empty envelope", [](JoinWorld& w) { w.package->envelope.clear(); }, false,
       ErrRuntimeAuthorityUnavailable},
      {"scope digest error passes through",
       [&](JoinWorld& w) { w.connection->scopeError = scopeError; }, false, scopeError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinWorld w;
    row.bend(w);
    auto policy = customerJoinPolicyVerifier(
        w.package,
        row.dropConnection ? nullptr : std::shared_ptr<const ProductConnection>(w.connection));
    EXPECT_RESULT_ERROR(policy, row.want);
  }
  EXPECT_RESULT_ERROR(customerJoinPolicyVerifier(nullptr, nullptr), ErrRuntimeAuthorityUnavailable);
}

// ---- the token's kind from its header --------------------------------------------

TEST(CustomerReservationKind, HeaderRules) {
  const std::string kid = base::EncodeBase64url(base::Bytes(32, 0x4B));
  const std::string kid31 = base::EncodeBase64url(base::Bytes(31, 0x4B));
  auto header = [&](std::string_view typ, std::string_view k = {}, std::string_view extra = {}) {
    return B64(std::string(R"({"alg":"EdDSA","kid":")") + std::string(k.empty() ? kid : k) +
               R"(","typ":")" + std::string(typ) + "\"" + std::string(extra) + "}");
  };
  auto token = [](const std::string& h) { return h + ".cGF5bG9hZA.c2ln"; };
  const std::string registered = token(header(cspcustomeraccess::kReservationType));
  const std::string installation = token(header(cspcustomeraccess::kInstallationReservationType));

  ASSERT_EQ(ASSERT_VALUE(customerReservationKind(registered)), false);
  ASSERT_EQ(ASSERT_VALUE(customerReservationKind(installation)), true);

  std::string padded = header(cspcustomeraccess::kReservationType);
  while (padded.size() % 4) padded += '=';
  ASSERT_NE(padded, header(cspcustomeraccess::kReservationType));
  const std::string refused[] = {
      "",
      registered + ".x",                                                        // four parts
      header(cspcustomeraccess::kReservationType) + ".cGF5bG9hZA",              // two parts
      token(header(cspcustomeraccess::kReservationType, {}, R"(,"cty":"x")")),  // fourth member
      token(header(cspcustomeraccess::kReservationType, kid31)),                // 31-byte kid
      token(header(cspcustomeraccess::kReservationType, kid + "=")),            // padded kid
      token(padded),                                                            // padded header
      token(header(cspcustomeraccess::kLeaseType)),                             // a lease
      token(header(cspcustomeraccess::kInstallationLeaseType)),
      token(
          B64(R"({"alg":"none","kid":")" + kid + R"(","typ":"telvora-runtime-reservation+jwt"})")),
      token(B64(R"({"alg":"EdDSA","kid":")" + kid + R"(","typ":null})")),
      token(B64(R"({"alg":"EdDSA","kid":")" + kid +
                R"(","typ":"telvora-runtime-reservation+jwt","alg":"EdDSA"})")),
      token(B64("[1,2,3]")),
      "not base64!.cGF5bG9hZA.c2ln",
      registered + std::string(4096, 'A'),  // too long
      token(std::string(2733, 'A')),        // header text too long
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t.substr(0, 120));
    EXPECT_RESULT_ERROR(customerReservationKind(t), ErrRuntimeAuthorityUnavailable);
  }
}

// ---- the verifier function --------------------------------------------------------

TEST(CustomerJoinVerifier, AdmitsBothKinds) {
  JoinWorld w;
  auto registered = ASSERT_VALUE(w.Join(w.Registered()));
  EXPECT_TRUE(registered->verifier);
  EXPECT_FALSE(registered->installation);
  EXPECT_EQ(registered->connection, w.connection);
  auto pending = ASSERT_VALUE(registered->pendingPolicy());
  EXPECT_EQ(pending.Kind(), cspcustomeraccess::kRegisteredPendingPolicy);
  EXPECT_FALSE(registered->requireCurrent());

  auto installation = ASSERT_VALUE(w.Join(w.Installation()));
  EXPECT_FALSE(installation->verifier);
  ASSERT_TRUE(installation->installation);
  EXPECT_TRUE(installation->installation->verifier);
  EXPECT_EQ(installation->product, w.package);
  EXPECT_EQ(ASSERT_VALUE(installation->pendingPolicy()).Kind(),
            cspcustomeraccess::kInstallationPendingPolicy);
  // Each Join gets its own admission verifier and time source.
  EXPECT_EQ(w.package->sources.size(), 2u);
}

TEST(CustomerJoinVerifier, DecisionTable) {
  struct Row {
    const char* name;
    std::function<void(JoinWorld&)> bend;
    bool installation;
  };
  const Row rows[] = {
      {"offer announces no policy", [](JoinWorld& w) { w.offer.HasCustomerRuntimePolicy = false; },
       false},
      {"invalid controller binding", [](JoinWorld& w) { w.controller.Kind = "nonsense"; }, false},
      {"connection no longer current", [](JoinWorld& w) { w.package->currentChecks = 0; }, false},
      {"registered: connection replaced during verification",
       [](JoinWorld& w) { w.package->currentChecks = 1; }, false},
      {"installation: connection replaced during verification",
       [](JoinWorld& w) { w.package->currentChecks = 1; }, true},
      {"installation on an account-delegated bootstrap",
       [](JoinWorld& w) { w.connection->delegated = true; }, true},
      {"registered: another Join intent", [](JoinWorld& w) { w.intent.push_back('!'); }, false},
      {"installation: another Join intent", [](JoinWorld& w) { w.intent.push_back('!'); }, true},
      {"registered: another controller",
       [](JoinWorld& w) {
         w.controller = w.rt.trust.Identity("other-controller", "agent", "test.realm", 987654321,
                                            "Helper", 1, kT0 * 1000 - kDayMS);
       },
       false},
      {"registered: reservation expired at the registry time",
       [](JoinWorld& w) { w.package->bounds.Set(200, 202); }, false},
      {"installation: reservation expired at the registry time",
       [](JoinWorld& w) { w.package->bounds.Set(200, 202); }, true},
      {"embedded authority gone after the run began",
       [](JoinWorld& w) { w.package->profile = base::Fail(base::Error::New("gone")); }, false},
      {"no registry time source",
       [](JoinWorld& w) { w.package->timeError = base::Error::New("no bootstrap"); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinWorld w;
    const std::string token = row.installation ? w.Installation() : w.Registered();
    auto verify = w.Verifier();
    row.bend(w);
    auto admission = verify(base::Context::Background(), w.offer, w.controller, w.intent, token);
    EXPECT_RESULT_ERROR(admission, ErrRuntimeAuthorityUnavailable);
  }
}

TEST(CustomerJoinVerifier, RegisteredOnADelegatedBootstrapIsAdmitted) {
  JoinWorld w;
  w.connection->delegated = true;
  EXPECT_TRUE(w.Join(w.Registered()));
}

TEST(CustomerJoinVerifier, EndedContextAndUnknownTypeAreRefused) {
  JoinWorld w;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(w.Join(w.Registered(), ctx), ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(w.Join(w.rt.Lease(w.rt.LeaseClaims())), ErrRuntimeAuthorityUnavailable);
}

TEST(CustomerJoinVerifier, RegisteredPendingPolicyEndsWithTheReservation) {
  JoinWorld w;
  auto admission = ASSERT_VALUE(w.Join(w.Registered()));
  // Verified at U = T0 + 7 s, the reservation (exp T0 + 120 s) lives 113 s here.
  w.rt.clock->Advance(base::Duration(112 * kSecondNS));
  EXPECT_EQ(ASSERT_VALUE(admission->pendingPolicy()).Kind(),
            cspcustomeraccess::kRegisteredPendingPolicy);
  w.rt.clock->Advance(base::Duration(2 * kSecondNS));
  EXPECT_RESULT_ERROR(admission->pendingPolicy(), cspcustomeraccess::ErrProofRejected);
  EXPECT_ERROR(admission->requireCurrent(), cspcustomeraccess::ErrProofRejected);
}

TEST(CustomerJoinVerifier, MalformedInstallationAdmissionHasNoPendingPolicy) {
  JoinWorld w;
  auto installation = ASSERT_VALUE(w.Join(w.Installation()));
  auto registered = ASSERT_VALUE(w.Join(w.Registered()));
  customerRuntimeAdmission mixed;
  mixed.installation = installation->installation;
  mixed.verifier = registered->verifier;
  EXPECT_RESULT_ERROR(mixed.pendingPolicy(), ErrRuntimeAuthorityUnavailable);
  customerRuntimeAdmission filled;
  filled.installation = installation->installation;
  filled.reserved = registered->reserved;
  EXPECT_RESULT_ERROR(filled.pendingPolicy(), ErrRuntimeAuthorityUnavailable);
}

TEST(CustomerJoinVerifier, AdmissionKeepsItsOwnControllerCopy) {
  JoinWorld w;
  const cspidentity::Binding before = w.controller;
  auto admission = ASSERT_VALUE(w.Join(w.Registered()));
  w.controller.IdentityKey.mutable_bytes()[0] ^= 0xFF;
  w.controller.Fingerprint.mutable_bytes()[0] ^= 0xFF;
  w.controller.DisplayName = "Changed";
  EXPECT_TRUE(admission->controller.Equal(before));
}

}  // namespace
}  // namespace cspcompanionrecords
