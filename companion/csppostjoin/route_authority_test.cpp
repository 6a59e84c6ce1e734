#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/scripted_random.h"
#include "companion/csppostjoin/authority_testing.h"
#include "companion/csppostjoin/csppostjoin_testing.h"
#include "companion/csppostjoin/route_authority_testing.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace csppostjoin {
namespace {

using fixture::At;
using namespace std::chrono_literals;

class RouteAuthorityTest : public testing::Test, protected fixture::AuthorityFixture {
 protected:
  void SetUp() override {
    auto made = Make();
    ASSERT_TRUE(made) << made.error().Message();
    authority = std::move(*made);
  }
  std::unique_ptr<CompanionRouteSetAuthority> authority;
};

TEST_F(RouteAuthorityTest, PreparedSetPassesEveryVerifier) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes) << routes.error().Message();
  const cspenroll::EnrollmentConsent consent = With(*routes);

  EXPECT_FALSE(authority->RequireCurrent(consent, chain.agent, chain.companion, At(3000)));
  int commits = 0;
  base::WallTime committedAt;
  EXPECT_FALSE(authority->WithCurrentRouteSet(consent, chain.agent, chain.companion, At(3000),
                                              [&](base::WallTime at) {
                                                ++commits;
                                                committedAt = at;
                                                return base::Error();
                                              }));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(committedAt, At(3000));

  // The registry's view of both capabilities.
  const base::ByteView companionKey = chain.companion.IdentityKey;
  EXPECT_FALSE(routes->WithPrimaryRegistryCapability(
      [&](base::ByteView envelope, const RegistryCapabilityProjection& p) {
        // An error returned here fails the EXPECT_FALSE around the call.
        auto verified = VerifyRegistryCapability(envelope, companionKey);
        if (!verified) return verified.error();
        auto projected = verified->Projection();
        if (!projected) return projected.error();
        EXPECT_EQ(projected->Body, p.Body);
        EXPECT_EQ(projected->Authority, p.Authority);
        EXPECT_EQ(p.Body.IssuedAtMS, std::uint64_t(fixture::kT0 + 2000));  // the request time
        EXPECT_EQ(p.Body.ExpiresAtMS, p.Body.IssuedAtMS + 120000);
        return base::Error();
      }));

  auto restored = RestorePreparedRouteSet(routes->Bytes(), routes->EnrollmentContextBytes(),
                                          routes->PreparedBindingBytes(),
                                          routes->ArtifactAuthorityBytes(), companionKey);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Digest(), routes->Digest());

  auto evidence = VerifyHistoricalRouteEvidence(routes->EnrollmentContextBytes(),
                                                routes->PreparedBindingBytes(), routes->Bytes(),
                                                chain.agent, chain.companion);
  ASSERT_TRUE(evidence) << evidence.error().Message();
  EXPECT_EQ(evidence->RouteSetSHA256, routes->Digest());
  EXPECT_EQ(evidence->AttachmentID, attachment);
  EXPECT_EQ(evidence->PreparedBinding.EnrollmentID, chain.consent.EnrollmentID);

  // The route set the authority rebuilds from the consent is the one it made.
  auto received = prepareReceivedRouteSet(At(3000), consent, chain.agent, chain.companion,
                                          connection->snapshot);
  ASSERT_TRUE(received) << received.error().Message();
  EXPECT_EQ(received->EnrollmentContextBytes(), routes->EnrollmentContextBytes());
  EXPECT_EQ(received->PreparedBindingBytes(), routes->PreparedBindingBytes());
  EXPECT_EQ(received->ArtifactAuthorityBytes(), routes->ArtifactAuthorityBytes());
}

TEST_F(RouteAuthorityTest, CurrencyEndsOnTheContinuousClock) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  const cspenroll::EnrollmentConsent consent = With(*routes);
  // The remaining lifetime was 119 s at the authority time (issued at +2 s,
  // authority time +3 s); the deadline instant itself still counts.
  clock->Advance(119s);
  EXPECT_FALSE(authority->RequireCurrent(consent, chain.agent, chain.companion, At(3000)));
  clock->Advance(1ns);
  // The wall clock set back: still over.
  EXPECT_ERROR(authority->RequireCurrent(consent, chain.agent, chain.companion, At(3000)),
               ErrAuthorityNotCurrent);
  bool called = false;
  EXPECT_ERROR(authority->WithCurrentRouteSet(consent, chain.agent, chain.companion, At(3000),
                                              [&](base::WallTime) {
                                                called = true;
                                                return base::Error();
                                              }),
               ErrCommitAuthority);
  EXPECT_FALSE(called);
}

TEST_F(RouteAuthorityTest, ASecondAuthorityDoesNotRecogniseTheSet) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  auto second = Make();
  ASSERT_TRUE(second);
  EXPECT_ERROR((*second)->RequireCurrent(With(*routes), chain.agent, chain.companion, At(3000)),
               ErrAuthorityNotCurrent);
}

// Only the bytes this authority prepared give their holder back, until it closes.
TEST_F(RouteAuthorityTest, PreparedRouteSetForItsOwnBytesOnly) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  auto found = authority->PreparedRouteSetFor(routes->Bytes());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->Bytes(), routes->Bytes());
  EXPECT_EQ(found->Digest(), routes->Digest());

  auto second = Make();
  ASSERT_TRUE(second);
  EXPECT_ERROR(testkit::ErrorOf((*second)->PreparedRouteSetFor(routes->Bytes())),
               ErrRememberedDeadline);
  base::Bytes altered = routes->Bytes();
  altered.back() ^= 1;
  EXPECT_ERROR(testkit::ErrorOf(authority->PreparedRouteSetFor(altered)), ErrRememberedDeadline);
  authority->Close();
  EXPECT_ERROR(testkit::ErrorOf(authority->PreparedRouteSetFor(routes->Bytes())),
               ErrAuthorityUnavailable);
}

TEST_F(RouteAuthorityTest, CommitRunsOnlyWhenCurrentAndItsErrorPassesUnchanged) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  const base::Error own = base::Error::Fixed("registration response failed");
  EXPECT_ERROR(authority->WithCurrentRouteSet(With(*routes), chain.agent, chain.companion, At(3000),
                                              [&](base::WallTime) { return own; }),
               own);

  struct Case {
    const char* name;
    std::function<void(cspenroll::EnrollmentConsent&)> edit;
  };
  const Case cases[] = {
      {"digest does not match", [](auto& c) { c.RouteSetSHA256.mutable_bytes()[0] ^= 1; }},
      {"no route set", [](auto& c) { c.RouteSet.reset(), c.RouteSetSHA256.reset(); }},
      {"other enrollment", [](auto& c) { c.EnrollmentID.mutable_bytes()[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    cspenroll::EnrollmentConsent consent = With(*routes);
    c.edit(consent);
    bool called = false;
    EXPECT_ERROR(authority->WithCurrentRouteSet(consent, chain.agent, chain.companion, At(3000),
                                                [&](base::WallTime) {
                                                  called = true;
                                                  return base::Error();
                                                }),
                 ErrCommitAuthority)
        << c.name;
    EXPECT_FALSE(called) << c.name;
  }
}

TEST_F(RouteAuthorityTest, ARouteSetOfAnotherSignerIsNotCurrent) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  cspidentity::Binding other = chain.companion;
  other.IdentityKey = base::NullableBytes(base::ByteView(chain.fx.otherKey.publicKey));
  EXPECT_ERROR(authority->RequireCurrent(With(*routes), chain.agent, other, At(3000)),
               ErrAuthorityNotCurrent);
}

TEST_F(RouteAuthorityTest, CallsFromInsideCommitAreRefused) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  const cspenroll::EnrollmentConsent consent = With(*routes);
  base::Error inner, prepared;
  EXPECT_FALSE(authority->WithCurrentRouteSet(
      consent, chain.agent, chain.companion, At(3000), [&](base::WallTime) {
        inner = authority->RequireCurrent(consent, chain.agent, chain.companion, At(3000));
        prepared = testkit::ErrorOf(Prepare(*authority));
        authority->Close();  // deferred to the end of the outer call
        return base::Error();
      }));
  EXPECT_ERROR(inner, ErrAuthorityUnavailable);
  EXPECT_ERROR(prepared, ErrEnrollmentAuthorityUnavailable);
  EXPECT_RESULT_ERROR(Prepare(*authority), ErrEnrollmentAuthorityClosed);
}

TEST_F(RouteAuthorityTest, AuthorityTimeIsTheLaterOfCallerAndStore) {
  // The store ahead of the caller: the store's time is the authority time.
  store->SetTimes(At(5000), At(2000));
  auto routes = Prepare(*authority, At(3000));
  ASSERT_TRUE(routes);
  base::WallTime seen;
  EXPECT_FALSE(authority->WithCurrentRouteSet(With(*routes), chain.agent, chain.companion, At(3000),
                                              [&](base::WallTime at) {
                                                seen = at;
                                                return base::Error();
                                              }));
  EXPECT_EQ(seen, At(5000));
}

// Preparations and commits from several tasks at once on one authority: the
// locks serialise them and every prepared set stays current for its task.
TEST_F(RouteAuthorityTest, ConcurrentPreparationsAndCommits) {
  std::atomic<int> commits{0}, failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        auto routes = Prepare(*authority);
        if (!routes) {
          failures.fetch_add(1);
          continue;
        }
        base::Error err = authority->WithCurrentRouteSet(
            With(*routes), chain.agent, chain.companion, At(3000), [&](base::WallTime) {
              commits.fetch_add(1);
              return base::Error();
            });
        if (err) failures.fetch_add(1);
      }
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(commits.load(), 32);
  EXPECT_RESULT_ERROR(
      [&] {
        base::Result<PreparedRouteSet> last = base::Fail(base::Error());
        for (int i = 0; i < 33; ++i) last = Prepare(*authority);
        return last;
      }(),
      ErrRouteDeadlineLimit);
}

TEST_F(RouteAuthorityTest, PreparationEdges) {
  struct Case {
    const char* name;
    base::WallTime verifiedAt, requestTime, now;
    base::Error want;
  };
  const Case cases[] = {
      {"request 1 ms before activation", At(3000), At(999), At(3000), ErrEnrollmentActivationClock},
      {"request at activation", At(3000), At(1000), At(3000), base::Error()},
      {"request after the store's verification time", At(3000), At(3001), At(3000),
       ErrEnrollmentActivationClock},
      {"request at the verification time", At(3000), At(3000), At(3000), base::Error()},
      {"no request time", At(3000), base::WallTime(), At(3000), ErrEnrollmentActivationClock},
      // Issued at the request time, but the deadline counts from the caller's time.
      {"caller at the capability expiry", At(3000), At(2000), At(122000), ErrRouteDeadline},
      {"caller 1 ms before the expiry", At(3000), At(2000), At(121999), base::Error()},
  };
  for (const Case& c : cases) {
    auto fresh = Make();
    ASSERT_TRUE(fresh);
    store->SetTimes(c.verifiedAt, c.requestTime);
    EXPECT_RESULT_ERROR(Prepare(**fresh, c.now), c.want) << c.name;
  }
}

TEST_F(RouteAuthorityTest, PreparationRefusesBeforeTheLock) {
  EXPECT_RESULT_ERROR(authority->PrepareEnrollment(chain.consent, base::Bytes(32, 0), chain.agent,
                                                   chain.companion, activation, At(3000)),
                      ErrEnrollmentAuthorityUnavailable);
  EXPECT_RESULT_ERROR(authority->PrepareEnrollment(chain.consent, attachment, chain.companion,
                                                   chain.agent, activation, At(3000)),
                      ErrEnrollmentInput);
  EXPECT_EQ(store->Steps(), 0);
}

TEST_F(RouteAuthorityTest, TheSixtyFifthPreparationFails) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Prepare(*authority)) << i;
  EXPECT_RESULT_ERROR(Prepare(*authority), ErrRouteDeadlineLimit);
}

TEST_F(RouteAuthorityTest, ConstructionRules) {
  EXPECT_RESULT_ERROR(NewCompanionRouteSetAuthority(connection, clock, store, At(0),
                                                    chain.fx.companionKey.publicKey, nullptr),
                      ErrAuthorityRejected);
  EXPECT_RESULT_ERROR(
      NewCompanionRouteSetAuthority(connection, nullptr, store, At(0),
                                    chain.fx.companionKey.privateKey.view(), nullptr),
      ErrAuthorityRejected);
  EXPECT_RESULT_ERROR(
      NewCompanionRouteSetAuthority(connection, clock, store, base::WallTime(),
                                    chain.fx.companionKey.privateKey.view(), nullptr),
      ErrAuthorityRejected);
  store->SetFailure(testkit::ErrFakeRegistryAuthority);
  EXPECT_RESULT_ERROR(Make(), ErrAuthorityRejected);
  store->SetFailure(base::Error());
  clock->SetFailing(true);
  EXPECT_RESULT_ERROR(Make(), ErrAuthorityClock);
}

TEST_F(RouteAuthorityTest, TrustStoreErrorsPassThrough) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  store->SetFailure(testkit::ErrFakeRegistryAuthority);
  EXPECT_RESULT_ERROR(Prepare(*authority), testkit::ErrFakeRegistryAuthority);
  EXPECT_ERROR(authority->WithCurrentRouteSet(With(*routes), chain.agent, chain.companion, At(3000),
                                              [](base::WallTime) { return base::Error(); }),
               testkit::ErrFakeRegistryAuthority);
}

TEST_F(RouteAuthorityTest, CloseWipesTheKeyAndIsFinal) {
  const base::Bytes marker = base::ToBytes(chain.fx.companionKey.privateKey.view());
  {
    testkit::FreedMemoryWatch watch(marker);
    auto made = Make();
    ASSERT_TRUE(made);
    const base::ByteView held = RouteAuthorityTestPeer::Key(**made);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), marker.begin(), marker.end()));
    (*made)->Close();
    // The key is gone from the authority, and the buffer it was dropped with
    // (watched as it was freed) held zeros.
    EXPECT_TRUE(RouteAuthorityTestPeer::Key(**made).empty());
    (*made)->Close();
    EXPECT_RESULT_ERROR(Prepare(**made), ErrEnrollmentAuthorityClosed);
    EXPECT_ERROR((*made)->RequireCurrent(chain.consent, chain.agent, chain.companion, At(3000)),
                 ErrAuthorityUnavailable);
    EXPECT_ERROR((*made)->WithCurrentRouteSet(chain.consent, chain.agent, chain.companion, At(3000),
                                              [](base::WallTime) { return base::Error(); }),
                 ErrCommitAuthority);
    made->reset();
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
}

// Randomness: all zero, repeated, or equal to a known identifier.
TEST_F(RouteAuthorityTest, RandomIdentifiersAreRefusedWhenWeak) {
  const IssuanceSnapshot& s = connection->snapshot;
  struct Case {
    const char* name;
    base::Bytes script;
    base::Error want;
  };
  auto ids = [](std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const base::Bytes a(32, 0xD1), b(32, 0xD2), c(32, 0xD3), d(32, 0xD4);
  const Case cases[] = {
      {"all zero", base::Bytes(32, 0), ErrProducerRandomness},
      {"third repeats the first", ids({a, b, a}), ErrProducerRandomnessCollision},
      {"the connection information's identifier", ids({a, s.ConnectionInfoID}),
       ErrProducerIdentityCollision},
      {"its route handle", ids({s.RouteHandle}), ErrProducerIdentityCollision},
      {"the enrollment identifier",
       ids({a, b, c, base::ToBytes(chain.consent.EnrollmentID.view())}),
       ErrProducerIdentityCollision},
      {"the attachment identifier", ids({a, b, attachment}), ErrProducerIdentityCollision},
      {"four distinct", ids({a, b, c, d}), base::Error()},
  };
  for (const Case& cs : cases) {
    base::ScriptedRandom random(cs.script);
    auto made = Make(&random);
    ASSERT_TRUE(made);
    auto routes = Prepare(**made);
    EXPECT_RESULT_ERROR(routes, cs.want) << cs.name;
    if (routes) {
      auto primary = ASSERT_VALUE(routes->routeSet().primary().body());
      EXPECT_EQ(primary.RouteAuthorityID, base::NullableBytes(a));
      EXPECT_EQ(primary.RouteHandle, base::NullableBytes(b));
    }
  }
}

// A route set prepared again from the same identifiers, request time and
// authority time is the same set; at the same continuous reading it has the
// same deadline and passes as a repeat, one reading later its deadline moved:
// refused, and the deadline first remembered stays.
TEST_F(RouteAuthorityTest, ARepeatWhoseDeadlineMovedIsRefused) {
  base::Bytes ids;
  for (std::uint8_t b : {0xD1, 0xD2, 0xD3, 0xD4}) ids.insert(ids.end(), 32, b);
  base::ScriptedRandom random;
  for (int i = 0; i < 3; ++i) random.Push(ids);
  auto made = Make(&random);
  ASSERT_TRUE(made) << made.error();
  auto first = Prepare(**made);
  ASSERT_TRUE(first) << first.error();
  auto repeat = Prepare(**made);
  ASSERT_TRUE(repeat) << repeat.error();
  EXPECT_EQ(repeat->Digest(), first->Digest());

  clock->Advance(1ms);
  EXPECT_RESULT_ERROR(Prepare(**made), ErrRouteDeadlineChanged);
  // Remembered at the first reading, 119 s before the primary's expiry.
  const cspenroll::EnrollmentConsent consent = With(*first);
  clock->Advance(119s - 1ms);
  EXPECT_FALSE((*made)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)));
  clock->Advance(1ns);
  EXPECT_ERROR((*made)->RequireCurrent(consent, chain.agent, chain.companion, At(3000)),
               ErrAuthorityNotCurrent);
}

// A received route set passes in the millisecond its primary expires and is
// expired one millisecond later.
TEST_F(RouteAuthorityTest, AReceivedSetPassesInItsLastMillisecond) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes) << routes.error();
  auto primary = routes->routeSet().primary().body();
  ASSERT_TRUE(primary) << primary.error();
  const cspenroll::EnrollmentConsent consent = With(*routes);
  const auto at = [](std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); };
  auto last = prepareReceivedRouteSet(at(primary->ExpiresAtMS), consent, chain.agent,
                                      chain.companion, connection->snapshot);
  EXPECT_TRUE(last) << last.error();
  EXPECT_RESULT_ERROR(prepareReceivedRouteSet(at(primary->ExpiresAtMS + 1), consent, chain.agent,
                                              chain.companion, connection->snapshot),
                      ErrReceivedExpired);
}

TEST_F(RouteAuthorityTest, CapabilitiesEndWithTheConnectionInformation) {
  connection->snapshot.ExpiresAtMS = fixture::kT0 + 2000 + 30000;
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes) << routes.error().Message();
  auto primary = ASSERT_VALUE(routes->routeSet().primary().body());
  auto retry = ASSERT_VALUE(routes->routeSet().retry().body());
  EXPECT_EQ(primary.ExpiresAtMS, connection->snapshot.ExpiresAtMS);
  EXPECT_EQ(capabilityTuple::Of(primary).PreparedBindingContextSHA256,
            capabilityTuple::Of(retry).PreparedBindingContextSHA256);
  EXPECT_TRUE(sameCapabilityTuple(primary, retry));
  EXPECT_EQ(primary.IssuedAtMS, retry.IssuedAtMS);
  EXPECT_EQ(primary.ExpiresAtMS, retry.ExpiresAtMS);
  EXPECT_EQ(retry.Generation, 1u);
}

TEST_F(RouteAuthorityTest, ProducerInputAndParentEdges) {
  struct Case {
    const char* name;
    std::function<void(RouteSetProducerInput&, IssuanceSnapshot&)> edit;
    base::Error want;
  };
  const Case cases[] = {
      {"approved after the request time",
       [](auto& in, auto&) { in.LocalApprovedAtMS = fixture::kT0 + 2001; }, ErrProducerInput},
      {"approved before the connection information",
       [](auto& in, auto&) { in.LocalApprovedAtMS = fixture::kT0 - 1; },
       ErrProducerCompanionBinding},
      {"agent of kind companion", [](auto& in, auto&) { in.Agent.Kind = "companion"; },
       ErrProducerInput},
      {"enrollment equals attachment", [](auto& in, auto&) { in.AttachmentID = in.EnrollmentID; },
       ErrProducerInput},
      {"another artifact channel", [](auto&, auto& s) { s.ArtifactChannel = "beta"; },
       ErrProducerParentAuthority},
      {"zero build", [](auto&, auto& s) { s.ArtifactBuildID = base::Bytes(32, 0); },
       ErrProducerParentAuthority},
      {"display name differs",
       [](auto& in, auto&) { in.PreparedBinding.AgentDisplayName = "Someone else"; },
       ErrProducerPreparedBinding},
      {"grant digest differs",
       [](auto& in, auto&) { in.PreparedBinding.EffectiveGrantSHA256.mutable_bytes()[0] ^= 1; },
       ErrProducerPreparedBinding},
  };
  for (const Case& c : cases) {
    auto in = routeSetInputFromConsent(activation, chain.consent, attachment, chain.agent,
                                       chain.companion);
    ASSERT_TRUE(in);
    testkit::FakeIssuedConnection conn(connection->snapshot);
    c.edit(*in, conn.snapshot);
    EXPECT_RESULT_ERROR(prepareCompanionRouteSet(conn, chain.fx.companionKey.privateKey.view(),
                                                 &base::SystemRandom(), *in, At(2000), At(3000), 0),
                        c.want)
        << c.name;
  }
  // A key whose public half is not the companion binding's.
  auto in =
      routeSetInputFromConsent(activation, chain.consent, attachment, chain.agent, chain.companion);
  ASSERT_TRUE(in) << in.error();
  EXPECT_RESULT_ERROR(prepareCompanionRouteSet(*connection, chain.fx.otherKey.privateKey.view(),
                                               &base::SystemRandom(), *in, At(2000), At(3000), 0),
                      ErrProducerInput);
}

TEST_F(RouteAuthorityTest, HistoricalEvidenceRules) {
  auto routes = Prepare(*authority);
  ASSERT_TRUE(routes);
  const base::Bytes ctx = routes->EnrollmentContextBytes(), pb = routes->PreparedBindingBytes();
  EXPECT_RESULT_ERROR(
      VerifyHistoricalRouteEvidence(ctx, pb, routes->Bytes(), chain.companion, chain.agent),
      ErrHistoricalIdentity);
  const verifiedRouteSet foreign = fixture::RouteSet(fixture::SigningKey(0xA2));
  EXPECT_RESULT_ERROR(
      VerifyHistoricalRouteEvidence(ctx, pb, foreign.encoded(), chain.agent, chain.companion),
      ErrHistoricalEvidence);

  EnrollmentContext otherAttachment = ASSERT_VALUE(DecodeEnrollmentContext(ctx));
  otherAttachment.AttachmentID = base::Bytes(32, 0xA8);
  EXPECT_RESULT_ERROR(
      VerifyHistoricalRouteEvidence(ASSERT_VALUE(EncodeEnrollmentContext(otherAttachment)), pb,
                                    routes->Bytes(), chain.agent, chain.companion),
      ErrHistoricalIdentityBinding);

  PreparedBindingContext otherConsent = ASSERT_VALUE(DecodePreparedBindingContext(pb));
  otherConsent.ConsentRecordSHA256.mutable_bytes()[0] ^= 1;
  EXPECT_RESULT_ERROR(
      VerifyHistoricalRouteEvidence(ctx, ASSERT_VALUE(EncodePreparedBindingContext(otherConsent)),
                                    routes->Bytes(), chain.agent, chain.companion),
      ErrHistoricalContextBinding);
}

// ---- status-2 reconciliation ------------------------------------------------

class Status2PreparationTest : public RouteAuthorityTest {
 protected:
  void SetUp() override {
    RouteAuthorityTest::SetUp();
    auto prepared = Prepare(*authority);
    ASSERT_TRUE(prepared);
    routes = *prepared;
    core = ASSERT_VALUE(EncodeStatus2ReconciliationCore(Status2ReconciliationCore{
        std::string(kStatus2CoreDomain), 1, base::Bytes(32, 0x51), base::Bytes(32, 0x52),
        base::Bytes(64, 0x53), base::Bytes(32, 0x54), 2}));
  }
  RouteCapabilityBody Retry() const { return ASSERT_VALUE(routes.routeSet().retry().body()); }
  base::Bytes Observation(std::uint64_t waitingAtMS,
                          std::string_view role = kRoleStatus2NormalRetry) {
    const verifiedCapability capability =
        role == kRolePrimaryLogin ? routes.routeSet().primary() : routes.routeSet().retry();
    RouteCapabilityBody body = ASSERT_VALUE(capability.body());
    WaitingObservation o{std::string(kWaitingObservationDomain),
                         1,
                         body.RouteAuthorityID,
                         body.RouteHandle,
                         std::string(role),
                         base::NullableBytes(capability.digest()),
                         body.CompanionBindingSHA256,
                         1,
                         waitingAtMS,
                         body.ExpiresAtMS};
    return ASSERT_VALUE(EncodeWaitingObservation(o));
  }
  PreparedRouteSet routes;
  base::Bytes core;
};

TEST_F(Status2PreparationTest, ReleaseVerifiesOnBothSides) {
  const base::Bytes observation = Observation(fixture::kT0 + 2500);
  EXPECT_FALSE(routes.ValidateRetryWaitingObservation(observation));
  auto prepared = authority->PrepareStatus2Reconciliation(routes, core, observation, At(3000));
  ASSERT_TRUE(prepared) << prepared.error().Message();

  base::Bytes gotCore, gotDigest, gotRelease, gotObservation;
  std::vector<base::MutableByteView> handedOut;
  EXPECT_FALSE(prepared->WithExtension(
      [&](base::ByteView c, base::ByteView d, base::ByteView r, base::ByteView o) {
        gotCore = base::ToBytes(c), gotDigest = base::ToBytes(d);
        gotRelease = base::ToBytes(r), gotObservation = base::ToBytes(o);
        for (base::ByteView v : {c, d, r, o})
          handedOut.emplace_back(const_cast<std::uint8_t*>(v.data()), v.size());
        return base::Error();
      }));
  EXPECT_EQ(gotCore, core);
  EXPECT_EQ(gotObservation, observation);
  // What WithExtension handed out is zero once the callback returned. The
  // buffers are freed by then, so look through the watch instead of reading them.
  for (const base::Bytes* piece : {&gotCore, &gotDigest, &gotRelease, &gotObservation}) {
    testkit::FreedMemoryWatch watch(
        base::ByteView(*piece).subspan(0, std::min<std::size_t>(64, piece->size())));
    EXPECT_FALSE(prepared->WithExtension([](base::ByteView, base::ByteView, base::ByteView,
                                            base::ByteView) { return base::Error(); }));
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u) << piece - &gotCore;
  }

  // The registry's check of the release under the retry capability.
  auto retryCapability =
      VerifyRegistryCapability(routes.routeSet().retry().encoded(), chain.companion.IdentityKey);
  ASSERT_TRUE(retryCapability);
  auto digest = VerifyRegistryRetryRelease(gotRelease, *retryCapability,
                                           chain.companion.IdentityKey, fixture::kT0 + 3000);
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, base::crypto::Sha256(gotRelease));

  // Rebuilt from its pieces against the same route set.
  auto rebuilt =
      routes.PrepareVerifiedStatus2Reconciliation(gotCore, gotDigest, gotRelease, gotObservation);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  base::Bytes flipped = gotRelease;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_RESULT_ERROR(
      routes.PrepareVerifiedStatus2Reconciliation(gotCore, gotDigest, flipped, gotObservation),
      ErrStatus2ReleaseGraph);
  EXPECT_RESULT_ERROR(
      routes.PrepareVerifiedStatus2Reconciliation(gotCore, base::ByteView(gotDigest).subspan(0, 31),
                                                  gotRelease, gotObservation),
      ErrStatus2VerificationUnavailable);

  // Retry controller material and its ticket.
  EXPECT_FALSE(rebuilt->WithRetryControllerMaterial(
      routes, [&](base::ByteView capability, const RegistryCapabilityProjection& p,
                  base::ByteView release) {
        EXPECT_EQ(base::ToBytes(capability), base::ToBytes(routes.routeSet().retry().encoded()));
        EXPECT_EQ(p.Body.Role, kRoleStatus2NormalRetry);
        EXPECT_EQ(base::ToBytes(release), gotRelease);
        return base::Error();
      }));
  const RouteCapabilityBody retry = Retry();
  EXPECT_FALSE(rebuilt->ValidateRetryControllerRelayTicketBinding(
      routes, retry.RouteAuthorityID, retry.RouteHandle, routes.routeSet().retry().digest(),
      retry.AgentBindingSHA256, retry.CompanionBindingSHA256, *digest, 1));
  base::Bytes otherRelease = base::ToBytes(*digest);
  otherRelease[0] ^= 1;
  EXPECT_ERROR(
      rebuilt->ValidateRetryControllerRelayTicketBinding(
          routes, retry.RouteAuthorityID, retry.RouteHandle, routes.routeSet().retry().digest(),
          retry.AgentBindingSHA256, retry.CompanionBindingSHA256, otherRelease, 1),
      ErrRetryTicketBinding);

  // Not serialisable either way.
  EXPECT_RESULT_ERROR(rebuilt->MarshalCBOR(), ErrStatus2NotSerializable);
  EXPECT_ERROR(rebuilt->UnmarshalCBOR(gotRelease), ErrStatus2NotDeserializable);
  EXPECT_ERROR(rebuilt->WithExtension([](auto, auto, auto, auto) { return base::Error(); }),
               ErrStatus2ExtensionUnavailable);
}

TEST_F(Status2PreparationTest, IssueTimeEdges) {
  // Authority time 1 ms after issue: an observation 120 s ahead still lies
  // within the retry capability (issued at +2 s, expiring at +122 s).
  const std::uint64_t atMS = fixture::kT0 + 1;
  const std::uint64_t expires = Retry().ExpiresAtMS;
  struct Case {
    const char* name;
    std::uint64_t waitingAtMS;
    base::WallTime now;
    bool ok;
    std::uint64_t issuedAtMS;
  };
  const Case cases[] = {
      {"observation 120000 ms ahead", atMS + 120000, At(1), true, atMS + 120000},
      {"observation 120001 ms ahead", atMS + 120001, At(1), false, 0},
      {"observation behind the authority time", fixture::kT0 + 2500, At(3000), true,
       fixture::kT0 + 3000},
      {"issue time at the capability expiry", fixture::kT0 + 2500, At(122000), false, 0},
      {"1 ms before the expiry", fixture::kT0 + 2500, At(121999), true, expires - 1},
  };
  for (const Case& c : cases) {
    store->SetTimes(c.now, c.now);
    auto prepared =
        authority->PrepareStatus2Reconciliation(routes, core, Observation(c.waitingAtMS), c.now);
    EXPECT_EQ(bool(prepared), c.ok) << c.name;
    if (!prepared) {
      EXPECT_RESULT_ERROR(prepared, ErrStatus2Preparation) << c.name;
      continue;
    }
    EXPECT_FALSE(prepared->WithExtension([&](auto, auto, base::ByteView release, auto) {
      auto envelope = decodeSignedEnvelope(release, kMaxStatus2Release, kMaxStatus2ReleaseBody,
                                           ErrStatus2Release);
      if (!envelope) return envelope.error();
      auto body = decodeStatus2RouteReleaseBody(envelope->Body);
      if (!body) return body.error();
      EXPECT_EQ(body->IssuedAtMS, c.issuedAtMS) << c.name;
      EXPECT_EQ(body->ExpiresAtMS, expires) << c.name;
      return base::Error();
    }));
  }
}

TEST_F(Status2PreparationTest, AStoreAheadOfTheCallerSetsTheIssueTime) {
  store->SetTimes(At(4000), At(2000));
  auto prepared = authority->PrepareStatus2Reconciliation(
      routes, core, Observation(fixture::kT0 + 2500), At(3000));
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->WithExtension([&](auto, auto, base::ByteView release, auto) {
    auto envelope = decodeSignedEnvelope(release, kMaxStatus2Release, kMaxStatus2ReleaseBody,
                                         ErrStatus2Release);
    if (!envelope) return envelope.error();
    auto body = decodeStatus2RouteReleaseBody(envelope->Body);
    if (!body) return body.error();
    EXPECT_EQ(body->IssuedAtMS, std::uint64_t(fixture::kT0 + 4000));
    return base::Error();
  }));
}

TEST_F(Status2PreparationTest, RefusedInputs) {
  const base::Bytes observation = Observation(fixture::kT0 + 2500);
  EXPECT_RESULT_ERROR(
      authority->PrepareStatus2Reconciliation(
          routes, core, Observation(fixture::kT0 + 2500, kRolePrimaryLogin), At(3000)),
      ErrStatus2Preparation);
  base::Bytes status1 =
      EncodeStatus2ReconciliationCore(
          Status2ReconciliationCore{std::string(kStatus2CoreDomain), 1, base::Bytes(32, 0x51),
                                    base::Bytes(32, 0x52), base::Bytes(64, 0x53),
                                    base::Bytes(32, 0x54), 1})
          .value_or(base::Bytes{});
  EXPECT_RESULT_ERROR(
      authority->PrepareStatus2Reconciliation(routes, status1, observation, At(3000)),
      ErrStatus2Preparation);
  // A route set this authority does not remember.
  auto second = Make();
  ASSERT_TRUE(second);
  EXPECT_RESULT_ERROR((*second)->PrepareStatus2Reconciliation(routes, core, observation, At(3000)),
                      ErrStatus2Preparation);
  // Its continuous deadline has passed.
  clock->Advance(120s);
  EXPECT_RESULT_ERROR(authority->PrepareStatus2Reconciliation(routes, core, observation, At(3000)),
                      ErrStatus2Preparation);
  authority->Close();
  EXPECT_RESULT_ERROR(authority->PrepareStatus2Reconciliation(routes, core, observation, At(3000)),
                      ErrStatus2AuthorityClosed);
  EXPECT_RESULT_ERROR(
      authority->PrepareStatus2Reconciliation(PreparedRouteSet(), core, observation, At(3000)),
      ErrStatus2AuthorityUnavailable);
}

}  // namespace
}  // namespace csppostjoin
