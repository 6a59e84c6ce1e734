// Authenticated registry time: references, acceptance of one answer, the
// synchronisation against the fake registry, and narrowing by responses.
#include "companion/cspregistryv2/client_registry_time.h"

#include <thread>

#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMS = 1000000;

std::string Kind(const base::Error& err) {
  auto* t = base::As<TimeReferenceError>(err);
  return t ? t->Kind() : "(not a TimeReferenceError: " + err.Message() + ")";
}
std::string NetStage(const base::Error& err) {
  auto* t = base::As<TimeReferenceError>(err);
  return t ? t->NetworkStage() : "";
}

TEST(AuthenticatedTime, BoundsFollowTheContinuousClockUpToTheirMaximumAge) {
  auto mono = std::make_shared<continuous::ManualClock>(1'000'000'000);
  authenticatedTime ref(mono, mono->Peek(), std::int64_t(kT0) * kMS, 2'000'000'000);
  mono->Advance(seconds(10));
  auto b = ASSERT_VALUE(ref.sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.lowerNS, std::int64_t(kT0 + 10000) * kMS);
  EXPECT_EQ(b.upperNS, std::int64_t(kT0 + 12000) * kMS);

  mono->Advance(seconds(590));  // exactly 600 s
  EXPECT_TRUE(ref.bounds());
  mono->Advance(nanoseconds(1));
  ASSERT_FALSE(ref.bounds());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(ref.bounds()), ErrTimeReferenceExpired));
  EXPECT_TRUE(ref.sampleBounds(kTimeResyncMaxAge));  // still valid

  mono->Set(mono->Peek() - 1);  // below the highest reading seen
  for (auto age : {nanoseconds(kTimeBoundsMaxAge), nanoseconds(kTimeResyncMaxAge)})
    EXPECT_TRUE(base::Is(testkit::ErrorOf(ref.sampleBounds(age)), ErrTimeReferenceInvalid));
  mono->Advance(seconds(1));  // reading normally again
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(ref.sampleBounds(kTimeResyncMaxAge)), ErrTimeReferenceInvalid));

  authenticatedTime noClock(nullptr, 0, 0, 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(noClock.bounds()), ErrTimeReferenceUnavailable));
}

TEST(AuthenticatedTime, WallBoundsRoundOutwards) {
  auto mono = std::make_shared<continuous::ManualClock>(0);
  authenticatedTime ref(mono, 0, std::int64_t(kT0) * kMS + 1, 3);
  auto b = ASSERT_VALUE(ref.bounds());
  EXPECT_EQ(b.lower, At(kT0));
  EXPECT_EQ(b.upper, At(kT0 + 1));
}

TEST(TimeReferenceError, UserTextsAndNetworkStage) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"network",
       "Connection blocked: fresh Registry time could not be reached. Check the network and "
       "Registry availability, then retry."},
      {"response",
       "Connection blocked: the Registry time response could not be authenticated as a fresh "
       "answer to this request. Retry; no device-clock fallback was used."},
      {"authority",
       "Connection blocked: the trusted Registry time authority is unavailable or outside its "
       "validity period. Check the current signed app package and Registry configuration."},
      {"cancelled", "Connection preparation cancelled before fresh Registry time was acquired."},
      {"freshness",
       "Connection blocked: the Registry time exchange exceeded its safe lifetime or its local "
       "timer became unreliable. Retry with a fresh request."},
      {"local_clock",
       "Connection blocked: the local continuous timer is unavailable. Restart the app; changing "
       "the device's displayed time is not a remedy."},
      {"other",
       "Connection blocked: a fresh authenticated Registry time reference could not be prepared. "
       "Retry."},
  };
  for (auto [kind, text] : texts) EXPECT_EQ(newTimeReferenceError(kind).Message(), text) << kind;
  auto plain = timeReferenceNetworkFailure(base::Error::New("no stage"));
  EXPECT_EQ(Kind(plain), "network");
  EXPECT_EQ(NetStage(plain), "");
}

class RegistryTimeTest : public ClientTest {
 protected:
  // The parts with a dial that moves the continuous clock by `roundTrip`
  // first, so the measured round trip is exactly known.
  ClientParts TimedParts(base::Duration roundTrip) {
    ClientParts p = Parts();
    p.dial = [inner = p.dial, roundTrip, this](const base::Context& ctx, const CheckFunc& check) {
      mono->Advance(roundTrip);
      return inner(ctx, check);
    };
    return p;
  }
  std::shared_ptr<Client> Synced(base::Duration roundTrip = milliseconds(250)) {
    auto client = Client::New(TimedParts(roundTrip));
    EXPECT_FALSE(client->synchronizeRegistryTime(base::Context::Background()));
    return client;
  }

  // One signed answer to a time request, exchanged without any acceptance.
  std::pair<ServiceRequest, exchangeResult> SignedAnswer() {
    auto client = NewClient();
    base::Bytes nonce = base::SystemRandom().Draw(32);
    auto request = ASSERT_VALUE(timeReferenceRequest(kAudience, nonce));
    auto encoded = ASSERT_VALUE(EncodeRequest(request));
    CheckFunc pass = [] { return base::Error(); };
    auto exchanged = ASSERT_VALUE(exchangeWithWriteCheck(
        *client, base::Context::Background(), encoded, pass,
        [] { return base::Duration(seconds(10)); }, {}, pass));
    return {request, std::move(exchanged)};
  }
  timeReferenceAttempt Attempt(const ServiceRequest& request, std::int64_t sent) {
    return timeReferenceAttempt(request, registry.PreferredKeyID(), registry.PreferredPublicKey(),
                                mono, sent);
  }
};

TEST_F(RegistryTimeTest, SynchronisationOverTCPGivesBoundsAsWideAsTheRoundTrip) {
  auto client = Synced(milliseconds(250));
  auto ref = client->registryTimeReference();
  ASSERT_TRUE(ref);
  // The round trip and the millisecond the registry's time was given in.
  EXPECT_EQ(ref->uncertainty(), 250 * kMS + kMS - 1);
  auto b = ASSERT_VALUE(ref->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.upperNS - b.lowerNS, 250 * kMS + kMS - 1);
  // The registry's own clock, not the device's, sets the bounds.
  EXPECT_NEAR(static_cast<double>(b.lowerNS / kMS), static_cast<double>(registry.NowMS()), 5000);
  auto c = Connections(1);
  EXPECT_EQ(c[0].operation, kOpTimeReference);
  // Requests are then stamped at the lower bound.
  auto prepared = Prepared(client);
  EXPECT_EQ(
      prepared->request.IssuedAtMS,
      static_cast<std::uint64_t>(ASSERT_VALUE(ASSERT_VALUE(ref->bounds()).lower.UnixMillis())));
}

TEST_F(RegistryTimeTest, RoundTripOfExactlyThreeSecondsIsAccepted) {
  auto [request, answer] = SignedAnswer();
  auto exact = Attempt(request, mono->Peek() - 3'000'000'000);
  auto ref = exact.accept(answer.body, answer.signature);
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ((*ref)->uncertainty(), 3'000'000'000 + kMS - 1);
  // The attempt is used up, by success and by failure alike.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(exact.accept(answer.body, answer.signature)),
                       ErrTimeRequestConsumed));
  auto late = Attempt(request, mono->Peek() - 3'000'000'001);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(late.accept(answer.body, answer.signature)),
                       ErrTimeReferenceFreshness));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(late.accept(answer.body, answer.signature)),
                       ErrTimeRequestConsumed));
}

TEST_F(RegistryTimeTest, SignedUnavailablePassesTheWireCheckButNotAcceptance) {
  testkit::FaultPlan plan = Fault(testkit::RegistryFault::kUnavailable);
  registry.SetFault(plan);
  auto [request, answer] = SignedAnswer();
  ServiceResponseBody body;
  ASSERT_FALSE(cspwire::UnmarshalExact(answer.body, body));
  EXPECT_EQ(body.Status, kStatusUnavailable);
  EXPECT_FALSE(validateTimeReferenceResponse(request, body));
  auto attempt = Attempt(request, mono->Peek());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(attempt.accept(answer.body, answer.signature)),
                       ErrTimeReferenceBinding));

  // A bad signature is the signature step's refusal.
  registry.SetFault(Fault(testkit::RegistryFault::kBadSignature));
  auto [request2, answer2] = SignedAnswer();
  auto second = Attempt(request2, mono->Peek());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(second.accept(answer2.body, answer2.signature)),
                       ErrTimeReferenceSignature));
}

TEST_F(RegistryTimeTest, LateAnswerIsFreshnessNotNetwork) {
  registry.SetFault(Fault(testkit::RegistryFault::kStall));
  auto client = NewClient();
  std::thread late([&] {
    ASSERT_TRUE(registry.WaitForRequests(1));
    mono->Advance(milliseconds(3200));  // the watchdog's next look closes the window
  });
  base::Error err = client->synchronizeRegistryTime(base::Context::Background());
  late.join();
  EXPECT_EQ(Kind(err), "freshness");
  EXPECT_FALSE(client->registryTimeReference());
  EXPECT_TRUE(Connections(1)[0].clientClosed);
}

TEST_F(RegistryTimeTest, FailuresByKind) {
  {
    ClientParts p = Parts();
    p.dial = [](const base::Context&,
                const CheckFunc&) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      return base::Fail(base::Error::New("connection refused"));
    };
    base::Error err = Client::New(p)->synchronizeRegistryTime(base::Context::Background());
    EXPECT_EQ(Kind(err), "network");
    EXPECT_EQ(NetStage(err), "dial");
  }
  {
    registry.SetFault(Fault(testkit::RegistryFault::kLengthZero));
    EXPECT_EQ(Kind(NewClient()->synchronizeRegistryTime(base::Context::Background())), "response");
    registry.SetFault(Fault(testkit::RegistryFault::kWrongRequestDigest));
    EXPECT_EQ(Kind(NewClient()->synchronizeRegistryTime(base::Context::Background())), "response");
    registry.SetFault({});
  }
  {
    auto ctx = base::WithCancel(base::Context::Background());
    ctx.cancel();
    EXPECT_EQ(Kind(NewClient()->synchronizeRegistryTime(ctx.ctx)), "cancelled");
  }
  {
    mono->SetFailing(true);
    EXPECT_EQ(Kind(NewClient()->synchronizeRegistryTime(base::Context::Background())),
              "local_clock");
    mono->SetFailing(false);
  }
  {
    registryTrust->Set(cspidentity::RegistryTrustBundle{});
    EXPECT_EQ(Kind(NewClient()->synchronizeRegistryTime(base::Context::Background())), "authority");
    registryTrust->Set(bundle);
  }
  {
    ClientParts p = Parts();
    p.random = nullptr;
    EXPECT_TRUE(base::Is(Client::New(p)->synchronizeRegistryTime(base::Context::Background()),
                         ErrClientConfiguration));
  }
}

TEST_F(RegistryTimeTest, EnsureRenewsOnlyAfterSixHundredSeconds) {
  auto client = Synced();
  ASSERT_EQ(dials.load(), 1);
  mono->Advance(seconds(599));
  EXPECT_FALSE(client->ensureRegistryTime(base::Context::Background()));
  EXPECT_EQ(dials.load(), 1);
  mono->Advance(seconds(2));
  auto old = client->registryTimeReference();
  EXPECT_FALSE(client->ensureRegistryTime(base::Context::Background()));
  EXPECT_EQ(dials.load(), 2);
  EXPECT_NE(client->registryTimeReference(), old);
}

TEST_F(RegistryTimeTest, ResynchronisationUsesTheHeldUpperBoundAndStopsAfterADay) {
  auto client = Synced();
  mono->Advance(hours(23));
  // The device clock is far off; the held reference's upper bound serves.
  wall.Set(At(kT0 - 40ull * 86400000));
  EXPECT_FALSE(client->synchronizeRegistryTime(base::Context::Background()));
  EXPECT_EQ(dials.load(), 2);

  // Kept as designed: a reference older than 24 h blocks the client for good.
  mono->Advance(hours(24) + nanoseconds(1));
  EXPECT_EQ(client->bootstrapTimeQueryTLSNow(), base::WallTime());
  EXPECT_EQ(Kind(client->synchronizeRegistryTime(base::Context::Background())), "freshness");
  EXPECT_EQ(dials.load(), 2);
}

TEST_F(RegistryTimeTest, TLSClockOfTimeQueries) {
  auto client = NewClient();
  EXPECT_EQ(client->bootstrapTimeQueryTLSNow(), wall.Now());  // no reference yet
  ASSERT_FALSE(client->synchronizeRegistryTime(base::Context::Background()));
  auto upper =
      ASSERT_VALUE(client->registryTimeReference()->sampleBounds(kTimeResyncMaxAge)).wall().upper;
  EXPECT_EQ(client->bootstrapTimeQueryTLSNow(), upper);
  mono->Advance(hours(25));
  EXPECT_EQ(client->bootstrapTimeQueryTLSNow(), base::WallTime());
}

TEST_F(RegistryTimeTest, BackwardClockMakesTheReferenceInvalidForGood) {
  auto client = Synced();
  mono->Set(mono->Peek() - 1);
  EXPECT_FALSE(client->registryTimeReference()->bounds());
  mono->Advance(seconds(5));
  EXPECT_EQ(Kind(client->synchronizeRegistryTime(base::Context::Background())), "freshness");
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(RegistryTimeTest, ResponsesNarrowTheReference) {
  auto client = NewClient();
  const std::int64_t at = std::int64_t(kT0) * kMS;
  auto ref = std::make_shared<const authenticatedTime>(mono, mono->Peek(), at, 2000 * kMS);
  const std::int64_t c = mono->Peek();
  ServiceResponseBody body;

  body.IssuedAtMS = kT0 + 2000;  // exactly the upper bound
  auto narrowed = ASSERT_VALUE(client->boundResponseTime(ref, c, body));
  auto b = ASSERT_VALUE(narrowed->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.lowerNS, (kT0 + 2000) * kMS);
  EXPECT_EQ(b.upperNS, b.lowerNS);

  body.IssuedAtMS = kT0 + 2001;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(client->boundResponseTime(ref, c, body)),
                       ErrResponseTimeContradicts));

  // Inside: lower rises, upper falls to the end of the issuing millisecond
  // plus the time since the request was admitted.
  body.IssuedAtMS = kT0 + 500;
  mono->Advance(milliseconds(100));
  b = ASSERT_VALUE(ASSERT_VALUE(client->boundResponseTime(ref, mono->Peek() - 300 * kMS, body))
                       ->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.lowerNS, (kT0 + 500) * kMS);
  EXPECT_EQ(b.upperNS, (kT0 + 800) * kMS + kMS - 1);

  body.IssuedAtMS = kT0 - 1000;  // too old to narrow: the same reference
  EXPECT_EQ(ASSERT_VALUE(client->boundResponseTime(ref, mono->Peek(), body)), ref);

  body.IssuedAtMS = kT0 + 1000;
  mono->Advance(seconds(10));
  const std::int64_t now = mono->Peek();
  EXPECT_TRUE(client->boundResponseTime(ref, now - 10'000'000'000, body));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(client->boundResponseTime(ref, now - 10'000'000'001, body)),
                       ErrResponseTimeFreshness));
}

// A registry stamps its time in whole milliseconds, so its time at receipt
// may lie up to a millisecond past the stamp. Over a round trip shorter than
// a millisecond, an answer issued in the next millisecond is no
// contradiction, whether the reference came from a time answer or from an
// earlier answer's narrowing.
TEST_F(RegistryTimeTest, AnAnswerInTheNextMillisecondIsNoContradictionHoweverSoon) {
  auto client = NewClient();
  constexpr std::int64_t kUS = 1000;
  auto [request, answer] = SignedAnswer();
  auto synced = ASSERT_VALUE(
      Attempt(request, mono->Peek() - 200 * kUS).accept(answer.body, answer.signature));
  const std::int64_t stampNS = ASSERT_VALUE(synced->sampleBounds(kTimeBoundsMaxAge)).lowerNS;
  ASSERT_EQ(stampNS % kMS, 0);
  const std::uint64_t stampMS = std::uint64_t(stampNS / kMS);
  ServiceResponseBody body;

  mono->Advance(nanoseconds(300 * kUS));
  body.IssuedAtMS = stampMS + 1;
  auto narrowed = ASSERT_VALUE(client->boundResponseTime(synced, mono->Peek() - 100 * kUS, body));
  auto b = ASSERT_VALUE(narrowed->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.lowerNS, std::int64_t(stampMS + 1) * kMS);

  mono->Advance(nanoseconds(600 * kUS));
  body.IssuedAtMS = stampMS + 2;
  b = ASSERT_VALUE(ASSERT_VALUE(client->boundResponseTime(narrowed, mono->Peek() - 100 * kUS, body))
                       ->sampleBounds(kTimeBoundsMaxAge));
  EXPECT_EQ(b.lowerNS, std::int64_t(stampMS + 2) * kMS);
  // Past what the time since the stamp allows is still refused.
  body.IssuedAtMS = stampMS + 3;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(client->boundResponseTime(narrowed, mono->Peek(), body)),
                       ErrResponseTimeContradicts));
}

TEST_F(RegistryTimeTest, ExecutionsNarrowAndBindTheirResponseTime) {
  auto client = Synced();
  auto prepared = Prepared(client);
  ASSERT_TRUE(client->execute(base::Context::Background(), *prepared));
  auto bound = authenticatedResponseTime(*prepared);
  ASSERT_TRUE(bound);
  EXPECT_LE(bound->uncertainty(), client->registryTimeReference()->uncertainty());
}

TEST_F(RegistryTimeTest, IntervalCoverageNeedsTheBundleAtBothBounds) {
  auto client = Synced();
  auto b = ASSERT_VALUE(client->registryTimeReference()->bounds());
  EXPECT_FALSE(client->validateRegistryIntervalTrust(bundle));
  // A bundle whose validity ends between the two bounds.
  auto shortLived = bundle;
  for (auto& key : shortLived.Keys)
    key.NotAfterMS = static_cast<std::uint64_t>(ASSERT_VALUE(b.upper.UnixMillis()));
  registryTrust->Set(shortLived);
  EXPECT_TRUE(base::Is(client->validateRegistryIntervalTrust(shortLived), ErrIntervalCoverage));
}

}  // namespace
}  // namespace cspregistryv2
