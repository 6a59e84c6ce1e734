// Preparation, the clocks of a prepared request and the request windows.
#include "companion/cspregistryv2/client.h"

#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A reference without a clock never has bounds.
std::shared_ptr<const authenticatedTime> noBounds() {
  return std::make_shared<authenticatedTime>(nullptr, 0, 0, 0);
}

class acceptingMobile : public mobileAdmissionAuthority {
 public:
  base::Error acceptsProof(const Client&, base::ByteView, base::WallTime) const override {
    return {};
  }
  base::Error requireAdmissionCurrent(const Client&, base::WallTime) const override { return {}; }
};

TEST_F(ClientTest, PreparedRequestCarriesItsWindows) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  const ServiceRequest& r = prepared->request;
  EXPECT_EQ(r.Audience, kAudience);
  EXPECT_EQ(r.Operation, kOpChallenge);
  EXPECT_EQ(r.IssuedAtMS, kT0 + 1000);
  EXPECT_EQ(r.ExpiresAtMS, r.IssuedAtMS + 30000);
  EXPECT_EQ(prepared->continuousDeadline, 5'000'000'000 + 30'000'000'000);
  EXPECT_EQ(prepared->continuousHighWater, 5'000'000'000);
  EXPECT_EQ(prepared->encoded, ASSERT_VALUE(EncodeRequest(r)));
  EXPECT_EQ(prepared->owner, client.get());
  EXPECT_EQ(dials.load(), 0);  // preparing never touches the network
}

TEST_F(ClientTest, PreparationRefusals) {
  base::ScriptedRandom zeros{base::Bytes(32, 0)};
  struct Case {
    const char* name;
    std::function<void(ClientParts&)> bendParts;
    std::string operation;
    base::Bytes payload;  // the challenge payload when empty, but for "empty payload"
    base::Error want;
  };
  const std::string challenge(kOpChallenge);
  const base::Bytes big(12289, 0xA0), small(100, 0xA0);
  std::vector<Case> cases = {
      {"empty payload", {}, challenge, {}, ErrRequestUnavailable},
      {"no random",
       [](ClientParts& p) { p.random = nullptr; },
       challenge,
       {},
       ErrRequestUnavailable},
      {"zero request id",
       [&](ClientParts& p) { p.random = &zeros; },
       challenge,
       {},
       ErrRequestUnavailable},
      {"no trust", [](ClientParts& p) { p.trust = nullptr; }, challenge, {}, ErrRequestUnavailable},
      {"no continuous clock",
       [](ClientParts& p) { p.continuous = nullptr; },
       challenge,
       {},
       ErrRequestUnavailable},
      {"payload over the limit", {}, std::string(kOpLookup), big, ErrRequestUnavailable},
      {"payload check", {}, std::string(kOpLookup), small, ErrRequestUnavailable},
      {"rendezvous ticket without authority",
       {},
       std::string(kOpRendezvousTicket),
       small,
       ErrRequestUnavailable},
      {"post-join ticket without authority",
       {},
       std::string(kOpPostJoinRendezvousTicket),
       small,
       ErrRequestUnavailable},
      {"mobile ticket without Mobile authority",
       {},
       std::string(kOpMobileRendezvousTicket),
       small,
       ErrMobileRequestAuthority},
      {"request clock 121 s ahead",
       [this](ClientParts& p) {
         p.requestClock = [this] { return ASSERT_VALUE(wall.Now().Add(seconds(121))); };
       },
       challenge,
       {},
       ErrRequestUnavailable},
      {"registry time without bounds",
       [](ClientParts& p) { p.registryTime = noBounds(); },
       challenge,
       {},
       ErrRequestUnavailable},
  };
  for (auto& c : cases) {
    ClientParts parts = Parts();
    if (c.bendParts) c.bendParts(parts);
    auto client = Client::New(std::move(parts));
    base::Bytes payload = c.payload.empty() && std::string_view(c.name) != "empty payload"
                              ? ChallengePayload()
                              : c.payload;
    auto got = client->prepareWithAccount(c.operation, payload, "", {});
    EXPECT_RESULT_ERROR(got, c.want) << c.name;
  }
}

TEST_F(ClientTest, RequestClockWithinSkewStampsTheIssueTime) {
  ClientParts parts = Parts();
  parts.requestClock = [this] { return ASSERT_VALUE(wall.Now().Add(seconds(120))); };
  auto prepared =
      Client::New(std::move(parts))->prepareWithAccount(kOpChallenge, ChallengePayload(), "", {});
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)->request.IssuedAtMS, kT0 + 1000 + 120000);
}

TEST_F(ClientTest, MobileAuthorityOnlyForTheMobileTicket) {
  // The client's own authority accepts every proof, so only the Mobile
  // authority's purpose can refuse.
  ClientParts parts = Parts();
  parts.authority = std::make_shared<acceptingAuthority>(bundle);
  auto client = Client::New(std::move(parts));
  const base::Bytes proof(64, 0x5A);
  for (auto [operation, payload] :
       {std::pair{kOpChallenge, ChallengePayload()}, std::pair{kOpRendezvousTicket, proof},
        std::pair{kOpPostJoinRendezvousTicket, proof}})
    EXPECT_RESULT_ERROR(client->prepareAdmissionRequest(
                            operation, payload, "", std::make_shared<acceptingMobile>(), "", {}),
                        ErrMobileRequestPurpose)
        << operation;
}

TEST_F(ClientTest, IssueClockFailureIsAFreshnessTimeError) {
  ClientParts parts = Parts();
  parts.requestClock = [] { return base::WallTime(); };
  auto client = Client::New(std::move(parts));
  auto issue = client->requestNow();
  ASSERT_FALSE(issue);
  const auto* err = base::As<TimeReferenceError>(issue.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Kind(), kTimeKindFreshness);
  auto prepared = client->prepareWithAccount(kOpChallenge, ChallengePayload(), "", {});
  ASSERT_FALSE(prepared);
  ASSERT_NE(base::As<TimeReferenceError>(prepared.error()), nullptr);
  EXPECT_EQ(base::As<TimeReferenceError>(prepared.error())->Kind(), kTimeKindFreshness);
}

TEST_F(ClientTest, WallRollbackOf120SecondsPassesAnd121Fails) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  wall.Set(At(kT0 + 1000 - 120000));
  EXPECT_TRUE(prepared->captureAndAdvanceClocks(*client));
  wall.Set(At(kT0 + 1000 - 121000));
  EXPECT_RESULT_ERROR(prepared->captureAndAdvanceClocks(*client), ErrPreparedClock);
  // The mark stayed at the highest reading seen.
  EXPECT_EQ(prepared->wallHighWater, At(kT0 + 1000));
}

TEST_F(ClientTest, ContinuousReadingBelowTheMarkFails) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  mono->Advance(seconds(1));
  ASSERT_TRUE(prepared->captureAndAdvanceClocks(*client));
  EXPECT_EQ(prepared->continuousHighWater, 6'000'000'000);
  mono->Set(5'999'999'999);
  EXPECT_RESULT_ERROR(prepared->captureAndAdvanceClocks(*client), ErrPreparedClock);
  mono->Set(6'000'000'000);
  mono->SetFailing(true);
  EXPECT_RESULT_ERROR(prepared->captureAndAdvanceClocks(*client), ErrPreparedClock);
}

TEST_F(ClientTest, ContinuousDeadlineEndsThePreparedLifetimeWhileTheWallClockIsValid) {
  auto client = NewClient();
  auto prepared = Prepared(client);
  const ServiceRequest& r = prepared->request;
  base::WallTime now = At(kT0 + 2000);  // well inside the request's wall window
  EXPECT_FALSE(validatePreparedLifetime(prepared->preparedWall, prepared->continuousDeadline, now,
                                        prepared->continuousDeadline, r));
  EXPECT_ERROR(validatePreparedLifetime(prepared->preparedWall, prepared->continuousDeadline, now,
                                        prepared->continuousDeadline + 1, r),
               ErrPreparedExpired);
  EXPECT_ERROR(validatePreparedLifetime(prepared->preparedWall, prepared->continuousDeadline,
                                        At(r.ExpiresAtMS + 1), 6'000'000'000, r),
               ErrPreparedExpired);
  EXPECT_ERROR(validateClientRequestWindow(base::WallTime(), r), ErrRequestExpired);
}

TEST_F(ClientTest, PreferredKeyIsACopyOfTheNamedKey) {
  auto key = preferredTrustKey(bundle);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->KeyID, bundle.PreferredKeyID);
  auto other = bundle;
  other.PreferredKeyID = base::NullableBytes(base::Bytes(32, 0x77));
  EXPECT_FALSE(preferredTrustKey(other));
}

TEST_F(ClientTest, SameServiceRequestComparesEveryField) {
  auto client = NewClient();
  ServiceRequest r = Prepared(client)->request;
  EXPECT_TRUE(sameServiceRequest(r, r));
  std::vector<std::function<void(ServiceRequest&)>> bends = {
      [](ServiceRequest& x) { x.Domain += "x"; },
      [](ServiceRequest& x) { x.Version = 3; },
      [](ServiceRequest& x) { x.Operation = "lookup"; },
      [](ServiceRequest& x) { x.Audience += "x"; },
      [](ServiceRequest& x) { x.RequestID.mutable_bytes()[0] ^= 1; },
      [](ServiceRequest& x) { x.Payload.mutable_bytes().push_back(0); },
      [](ServiceRequest& x) { x.IssuedAtMS++; },
      [](ServiceRequest& x) { x.ExpiresAtMS++; },
      [](ServiceRequest& x) { x.OwnerBinding = base::Bytes{1}; },
      [](ServiceRequest& x) { x.OwnerSignature = base::Bytes{1}; },
      [](ServiceRequest& x) { x.AccountGrant = std::string("g"); },
      [](ServiceRequest& x) { x.EndpointRelease = base::Bytes{1}; },
      [](ServiceRequest& x) { x.InstallationGrant = std::string("g"); },
  };
  for (std::size_t i = 0; i < bends.size(); ++i) {
    ServiceRequest b = r;
    bends[i](b);
    EXPECT_FALSE(sameServiceRequest(r, b)) << i;
  }
}

}  // namespace
}  // namespace cspregistryv2
