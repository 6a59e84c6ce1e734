#include "companion/accountapi/presentation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/hash.h"
#include "base/testing/manual_clock.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountsignin/phase_timings.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

namespace cci = cspconnectioninfo;
using testkit::TrustFactory;

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";  // FakeRequests'
constexpr std::uint64_t kGrantAtS = kT0 / 1000 + 1;
constexpr std::uint64_t kNotBeforeS = kT0 / 1000 + 10;  // the presentation's "iat" and "nbf"
constexpr std::uint64_t kPresentationExpS = kNotBeforeS + 600;

// An authenticated time interval the test sets, in Unix milliseconds.
class BoundsSource : public accountsignin::accountTimeSource {
 public:
  base::Result<accountsignin::accountTimeBounds> Bounds() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      hook = std::exchange(onNextBounds, nullptr);
    }
    if (hook) hook();
    return accountsignin::accountTimeBounds{AtMS(lower.load()), AtMS(upper.load())};
  }
  base::Error Refresh(const base::Context&) override { return base::Error(); }
  bool HasAuthenticatedReference() override { return true; }
  void Set(std::uint64_t lowerMS, std::uint64_t upperMS) {
    lower = lowerMS;
    upper = upperMS;
  }
  std::atomic<std::uint64_t> lower{kT0 + 1000}, upper{kT0 + 1000};
  // Run by the next reading of the bounds, once.
  std::mutex mu;
  std::function<void()> onNextBounds;  // guarded by mu
};

// A mobile controller's assignment for a company, its controller grant and
// presentations minted for it.
class PresentationTest : public AssignmentFixture {
 protected:
  PresentationTest() : AssignmentFixture(std::make_shared<BoundsSource>()) {
    bounds = std::static_pointer_cast<BoundsSource>(timeSource);
    authorityRoles = {"qs-mobile"};
    UseManufacturerProfile("qs-mobile");
  }

  void SetUp() override {
    selection = Select("company", kOtherCompany);
    assignment = ASSERT_VALUE(verifyRegistryAssignment(account.client, selection, profile,
                                                       Sign(ValidClaims(*selection, kRequestID)),
                                                       kRequestID, AtMS(kT0 + 1000)));
    holder = trust.PublicKey32("controller");
    binding = TrustFactory::ControllerBinding(holder);
    binding.ProductRole = "qs-mobile";
    grantClaims = GrantClaims(assignment, binding, kRequestID, kGrantAtS);
    grant = ASSERT_VALUE(Grant(grantClaims, binding));
  }

  base::Result<RegistryServiceGrant> Grant(const Claims& claims,
                                           const AccountServiceAdmissionBinding& b) {
    return verifyRegistryServiceGrantTarget(account.client, assignment,
                                            Sign(claims, cci::kServiceGrantType), kRequestID,
                                            AtMS(kT0 + 2000), b);
  }

  // The presentation for `controllerGrant` (whose claims are `claimsOf`),
  // bent by `bend`, as the account service answers it.
  std::string Answer(const std::function<void(Claims&)>& bend = nullptr) {
    return AnswerFor(grantClaims, grant.verified().Compact(), bend);
  }
  std::string AnswerFor(const Claims& claimsOf, const std::string& controllerGrant,
                        const std::function<void(Claims&)>& bend = nullptr) {
    Claims card =
        TrustFactory::PresentationCard(TrustFactory::PresentationDisplay(), kPresentationExpS);
    // The permissions last as long as the controller grant they carry.
    Claims permissions = TrustFactory::PresentationPermissions(controllerGrant, kGrantAtS + 900);
    Claims claims = TrustFactory::PresentationClaims(claimsOf, kAccountIssuer, holder, kNotBeforeS,
                                                     kPresentationExpS, card, permissions);
    claims.SetString("request_id", kRequestID);
    if (bend) bend(claims);
    const std::string compact =
        trust.SignAccountDocument(Authority(), cci::kPresentationType, claims);
    return "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
           ",\"presentation\":" + Quoted(compact) +
           ",\"images\":{\"avatar\":null,\"company_logo\":null}}";
  }

  // Bounds around the presentation's start: [start + lowerS, start + upperS].
  void BoundsAround(std::int64_t lowerS, std::int64_t upperS) {
    bounds->Set((kNotBeforeS + lowerS) * 1000, (kNotBeforeS + upperS) * 1000);
  }

  std::shared_ptr<BoundsSource> bounds;
  base::ManualContinuousClock continuous;
  std::shared_ptr<ContextSelection> selection;
  RegistryAssignment assignment;
  std::array<std::uint8_t, 32> holder{};
  AccountServiceAdmissionBinding binding;
  Claims grantClaims;
  RegistryServiceGrant grant;
};

TEST_F(PresentationTest, AMaturePresentationIsReturnedAndSent) {
  BoundsAround(1, 1);
  requests.answer = Answer();
  auto p = ASSERT_VALUE(PresentationFor(account.client, kBg, grant, requests, continuous));
  EXPECT_EQ(p.holder(), holder);
  EXPECT_EQ(p.verified().RequestID(), kRequestID);
  EXPECT_EQ(p.selection(), selection);

  ASSERT_EQ(requests.posts.size(), 1u);
  EXPECT_EQ(requests.posts[0].first, kPresentationPath);
  const auto hash = base::crypto::Sha256(base::AsBytes(assignment.document().Compact()));
  EXPECT_EQ(requests.posts[0].second,
            "{\"version\":1,\"request_id\":" + Quoted(kRequestID) +
                ",\"context\":{\"kind\":\"company\",\"id\":" + Quoted(kOtherCompany) +
                "},\"assignment_id\":" + Quoted(kAssignmentID) + ",\"assignment_sha256\":" +
                Quoted(base::EncodeBase64url(base::ByteView(hash.data(), hash.size()))) +
                ",\"service_grant_request_id\":" + Quoted(kRequestID) + "}");

  std::ostringstream printed;
  printed << p;
  EXPECT_EQ(printed.str(), "Telvora account presentation [redacted]");
}

// The bodies the account service reads, against vectors written from the
// request's rules by testdata/make_grant_requests.py.
TEST(PresentationRequest, TheBodyIsWrittenExactly) {
  constexpr std::string_view kCompact =
      "eyJhbGciOiJFZERTQSIsImtpZCI6ImEiLCJ0eXAiOiJ4In0.eyJ2ZXJzaW9uIjoxfQ.c2lnbmF0dXJl";
  struct Case {
    ContextChoice choice;
    std::string_view grantRequestID;
  };
  const Case cases[] = {
      {{"company", "7e2a0b3c-4d5e-4f60-9b1c-2d3e4f5a6b7c", "Company", true, 7},
       "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
      {{"private", std::string(kSubject), "Private", true, 0}, kRequestID},
  };
  std::istringstream expected(ReadTestFile("presentation_requests.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.Kind);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    auto body = ASSERT_VALUE(encodePresentationRequestFields(kRequestID, c.choice, kAssignmentID,
                                                             kCompact, c.grantRequestID));
    EXPECT_EQ(base::AsString(body.view()), line);
  }
  EXPECT_RESULT_ERROR(
      encodePresentationRequestFields(kRequestID, cases[0].choice, kAssignmentID, kCompact, "\xff"),
      ErrAuthenticationRejected);
}

// The account time lies somewhere between its bounds: a presentation that
// starts between them matures by waiting for the spread, up to 3 s.
TEST_F(PresentationTest, MaturityWaitFollowsTheSpread) {
  requests.answer = Answer();
  auto timings = accountsignin::PhaseTimings::StartNow(continuous);
  const base::Context ctx = accountsignin::WithPhaseTimings(kBg, timings);
  const auto matured = [&] {
    for (const auto& r : timings->Records())
      if (r.Phase == accountsignin::kPhasePresentationMaturity) return true;
    return false;
  };

  // Spread 0: valid at once, no timer.
  BoundsAround(1, 1);
  EXPECT_TRUE(PresentationFor(account.client, ctx, grant, requests, continuous));
  EXPECT_EQ(continuous.Timers().PendingCount(), 0u);
  EXPECT_FALSE(matured());

  // Spread 4 s: refused at once.
  BoundsAround(-2, 2);
  EXPECT_RESULT_ERROR(PresentationFor(account.client, ctx, grant, requests, continuous),
                      ErrAuthenticationRejected);
  EXPECT_EQ(continuous.Timers().PendingCount(), 0u);
  EXPECT_FALSE(matured());

  // Spread 2 s: waits for it on the clock's timers, then verifies again.
  BoundsAround(-1, 1);
  base::Result<AccountPresentation> got = base::Fail(base::Error::Fixed("not run"));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    got = PresentationFor(account.client, ctx, grant, requests, continuous);
    returned = true;
  });
  // The wait is a timer on the clock's service.
  while (continuous.Timers().PendingCount() == 0 && !returned) std::this_thread::yield();
  BoundsAround(1, 3);  // the time the wait let pass
  continuous.Advance(std::chrono::seconds(2));
  t.join();
  EXPECT_TRUE(got) << testkit::ErrorOf(got);
  EXPECT_TRUE(matured());
  EXPECT_EQ(continuous.Timers().PendingCount(), 0u);
}

TEST_F(PresentationTest, AContextEndingDuringTheMaturityWaitEndsTheCall) {
  requests.answer = Answer();
  BoundsAround(-1, 1);
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Result<AccountPresentation> got = base::Fail(base::Error::Fixed("not run"));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    got = PresentationFor(account.client, ctx, grant, requests, continuous);
    returned = true;
  });
  while (continuous.Timers().PendingCount() == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned);
  cancel();
  t.join();
  EXPECT_RESULT_ERROR(got, base::ErrCanceled);
}

// The context ending while the matured presentation is verified again still
// ends the call with its error.
TEST_F(PresentationTest, AContextEndingDuringTheSecondVerificationEndsTheCall) {
  requests.answer = Answer();
  BoundsAround(-1, 1);
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Result<AccountPresentation> got = base::Fail(base::Error::Fixed("not run"));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    got = PresentationFor(account.client, ctx, grant, requests, continuous);
    returned = true;
  });
  while (continuous.Timers().PendingCount() == 0 && !returned) std::this_thread::yield();
  ASSERT_FALSE(returned);
  BoundsAround(1, 3);
  {
    std::lock_guard l(bounds->mu);
    bounds->onNextBounds = [&cancel] { cancel(); };  // the fresh bounds after the wait
  }
  continuous.Advance(std::chrono::seconds(2));
  t.join();
  EXPECT_RESULT_ERROR(got, base::ErrCanceled);
}

TEST_F(PresentationTest, OnlyAControllerGrantGetsAPresentation) {
  BoundsAround(1, 1);
  AccountServiceAdmissionBinding endpoint = binding;
  endpoint.Operation = "rendezvous_endpoint";
  auto endpointGrant =
      ASSERT_VALUE(Grant(GrantClaims(assignment, endpoint, kRequestID, kGrantAtS), endpoint));
  EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, endpointGrant, requests, continuous),
                      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(
      PresentationFor(account.client, kBg, RegistryServiceGrant(), requests, continuous),
      ErrAuthenticationRejected);
  EXPECT_TRUE(requests.posts.empty());

  // No usable time bounds: nothing is sent either.
  bounds->Set(kT0 + 2000, kT0 + 1000);
  EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, grant, requests, continuous),
                      ErrTimeUnavailable);
  EXPECT_TRUE(requests.posts.empty());
}

// Signed and valid, but not the presentation of this request, grant, account
// or context.
TEST_F(PresentationTest, APresentationBoundToSomethingElseIsRejected) {
  BoundsAround(1, 1);
  Claims otherGrantClaims = grantClaims;
  otherGrantClaims.SetString("jti", "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  const auto otherGrant = ASSERT_VALUE(Grant(otherGrantClaims, binding));
  struct Case {
    const char* name;
    std::function<std::string()> answer;
  };
  const std::vector<Case> cases = {
      {"another request",
       [&] { return Answer([](Claims& c) { c.SetString("request_id", kAssignmentID); }); }},
      {"another controller grant",
       [&] { return AnswerFor(grantClaims, otherGrant.verified().Compact()); }},
      {"another subject",
       [&] {
         return Answer(
             [](Claims& c) { c.SetString("sub", "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"); });
       }},
      {"another company",
       [&] {
         return Answer([](Claims& c) {
           c.Set("context", "{\"kind\":\"company\",\"id\":" + Quoted(kDelegatedCompany) + "}");
         });
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    requests.answer = k.answer();
    EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, grant, requests, continuous),
                        ErrAuthenticationRejected);
  }
  requests.answer = "{\"version\":1}";
  EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, grant, requests, continuous),
                      ErrAuthenticationRejected);
}

TEST_F(PresentationTest, ASignOutBeforeTheVerificationIsChanged) {
  BoundsAround(1, 1);
  requests.answer = Answer();
  requests.onPost = [&] { EXPECT_FALSE(account.client->Logout()); };
  EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, grant, requests, continuous),
                      ErrContextChanged);
}

TEST_F(PresentationTest, ASelectionChangeWhileTakingTheTokensSendsNothing) {
  BoundsAround(1, 1);
  requests.answer = Answer();
  requests.onTokens = [&] { Select("company", kDelegatedCompany); };
  EXPECT_RESULT_ERROR(PresentationFor(account.client, kBg, grant, requests, continuous),
                      ErrContextChanged);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(PresentationTest, UseForConnection) {
  BoundsAround(1, 1);
  requests.answer = Answer();
  auto p = ASSERT_VALUE(PresentationFor(account.client, kBg, grant, requests, continuous));
  base::Bytes handed;
  base::Error otherLock;
  const auto use = [&](base::ByteView package) {
    handed.assign(package.begin(), package.end());
    std::thread t([&] {
      auto [ctx, stop] =
          base::WithTimeout(kBg, std::chrono::milliseconds(20), base::SystemContinuousClock());
      otherLock = account.client->ownerLock().LockContext(&ctx);
      if (!otherLock) account.client->ownerLock().Unlock();
    });
    t.join();
    return base::Error();
  };
  EXPECT_FALSE(p.UseForConnection(kBg, use, holder));
  EXPECT_EQ(handed, p.packet().Bytes());
  EXPECT_ERROR(otherLock, base::ErrDeadlineExceeded);  // held while `use` ran
  const base::Error own = base::Error::Fixed("the connection refused it");
  EXPECT_ERROR(p.UseForConnection(kBg, [&](base::ByteView) { return own; }, holder), own);

  // Another holder is refused before the lock is asked for (an ended
  // context would have given its error there).
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  std::array<std::uint8_t, 32> otherHolder = holder;
  otherHolder[31] ^= 1;
  handed.clear();
  EXPECT_ERROR(p.UseForConnection(ended, use, otherHolder), ErrAuthenticationRejected);
  EXPECT_ERROR(p.UseForConnection(ended, use, holder), base::ErrCanceled);
  EXPECT_ERROR(p.UseForConnection(kBg, nullptr, holder), ErrAuthenticationRejected);

  // After the presentation's validity, and after another selection.
  bounds->Set(kPresentationExpS * 1000 - 1000, kPresentationExpS * 1000);
  EXPECT_ERROR(p.UseForConnection(kBg, use, holder), ErrAuthenticationRejected);
  BoundsAround(1, 1);
  Select("company", kDelegatedCompany);
  EXPECT_ERROR(p.UseForConnection(kBg, use, holder), ErrContextChanged);
  EXPECT_TRUE(handed.empty());
}

}  // namespace
}  // namespace accountapi::testing
