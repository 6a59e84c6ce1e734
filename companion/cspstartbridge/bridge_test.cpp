#include "companion/cspstartbridge/bridge.h"
#include "companion/cspstartbridge/bridge_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/cspstartapi/service_testing.h"
#include "testkit/error_assert.h"
#include "testkit/scripted_phone.h"

namespace cspstartbridge {
namespace {

using cspstartapi::testing_util::AgentContext;
using cspstartapi::testing_util::HandleOf;
using testkit::ScriptedPhone;
using Reply = std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

class BridgeTest : public cspstartapi::testing_util::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    wall.Set(T(1000));
    auto b = BridgeTestPeer::New(Deps());
    ASSERT_TRUE(b) << b.error();
    bridge = std::move(*b);
  }

  detail::Dependencies Deps() {
    detail::Dependencies d;
    d.Service = service.get();
    d.Transport = &phone;
    d.Now = [this] { return wall.Now(); };
    d.Random = &base::SystemRandom();
    d.Clock = &clock;
    d.NewLimit = [](base::Duration dur) { return cspcontinuous::NewLimit(dur); };
    return d;
  }

  // A new pending request and its prompt.
  cspstartapi::LocalPrompt Pending(
      cspstartapi::Options options = cspstartapi::testing_util::StartOptions()) {
    auto a = service->RequestStart(HandleOf(1), Key(1), options, t0);
    EXPECT_TRUE(a) << testkit::ErrorOf(a);
    auto prompts = service->PendingLocal(T(1000));
    EXPECT_TRUE(prompts && prompts->size() == 1) << testkit::ErrorOf(prompts);
    return prompts && !prompts->empty() ? prompts->front() : cspstartapi::LocalPrompt{};
  }

  cspstartapi::Record State(const std::string& ref) {
    auto r = service->Status(HandleOf(1), ref, wall.Now());
    EXPECT_TRUE(r) << testkit::ErrorOf(r);
    return r ? *r : cspstartapi::Record{};
  }

  // Answers the prompt with `onPrompt` and the commit with `onCommit`.
  void Script(Reply onPrompt, Reply onCommit = nullptr) {
    phone.SetScript([=](const base::Context& ctx, std::string_view m) -> base::Result<std::string> {
      const auto type = ScriptedPhone::Read(m).Type;
      if (type == kTypePrompt) return onPrompt(ctx, m);
      if (type == kTypeCommit && onCommit) return onCommit(ctx, m);
      return std::string("{}");  // an abort's reply is not read
    });
  }

  static Reply Approving() {
    return [](const base::Context&, std::string_view m) -> base::Result<std::string> {
      return ScriptedPhone::Approve(m, wireOptions(Canonical()));
    };
  }
  static cspstartapi::Options Canonical() {
    return cspstartrequest::CanonicalOptions(cspstartapi::testing_util::StartOptions());
  }

  base::ManualContinuousClock clock;
  base::ManualWallClock wall{base::WallTime()};
  ScriptedPhone phone;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, ApprovedAndCommittedIsStarting) {
  const auto p = Pending();
  Script(Approving(), [](const base::Context&, std::string_view m) -> base::Result<std::string> {
    return ScriptedPhone::Result(m);
  });
  const auto r = ASSERT_VALUE(bridge->Present(base::Context::Background(), p));
  EXPECT_EQ(r.State, cspstartrequest::kStarting);
  EXPECT_EQ(State(p.OperationRef).State, cspstartrequest::kStarting);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto prompt = ScriptedPhone::Read(sent[0]);
  const auto commit = ScriptedPhone::Read(sent[1]);
  EXPECT_EQ(commit.Type, kTypeCommit);
  EXPECT_EQ(commit.OperationRef, p.OperationRef);
  EXPECT_EQ(commit.AttemptNonce, prompt.AttemptNonce);
  EXPECT_EQ(commit.EffectiveDigest, effectiveOptionsDigest(wireOptions(Canonical())));
  EXPECT_TRUE(commit.Code.empty());
}

TEST_F(BridgeTest, EveryPresentationHasItsOwnNonce) {
  auto a =
      service->RequestStart(HandleOf(1), Key(1), cspstartapi::testing_util::StartOptions(), t0);
  auto b =
      service->RequestStart(HandleOf(1), Key(2), cspstartapi::testing_util::StartOptions(), t0);
  ASSERT_TRUE(a && b);
  auto prompts = ASSERT_VALUE(service->PendingLocal(T(1000)));
  ASSERT_EQ(prompts.size(), 2u);
  Script([](const base::Context&, std::string_view m) -> base::Result<std::string> {
    return ScriptedPhone::Decide(m, "denied");
  });
  for (const auto& p : prompts) (void)bridge->Present(base::Context::Background(), p);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(ScriptedPhone::Read(sent[0]).AttemptNonce, ScriptedPhone::Read(sent[1]).AttemptNonce);
}

struct DecisionCase {
  const char* name;
  Reply reply;
  std::string_view state;
  std::string_view code;
};

TEST_F(BridgeTest, DecisionsEndTheRequest) {
  auto decide = [](std::string outcome, std::string code) -> Reply {
    return [=](const base::Context&, std::string_view m) -> base::Result<std::string> {
      return ScriptedPhone::Decide(m, outcome, code);
    };
  };
  const std::vector<DecisionCase> cases = {
      {"denied", decide("denied", ""), cspstartrequest::kDenied, kCodeUserDenied},
      {"denied with code", decide("denied", "NOT_NOW"), cspstartrequest::kDenied, "NOT_NOW"},
      // The person denied; a code the service cannot record must not bring the
      // prompt back.
      {"denied with malformed code", decide("denied", "not now"), cspstartrequest::kDenied,
       kCodeUserDenied},
      {"expired", decide("expired", ""), cspstartrequest::kCancelled, kCodePromptExpired},
      {"cancelled", decide("cancelled", ""), cspstartrequest::kCancelled, kCodeUserCancelled},
      {"nonce of another presentation",
       [](const base::Context&, std::string_view m) -> base::Result<std::string> {
         std::string d = ScriptedPhone::Decide(m, "denied");
         const auto nonce = ScriptedPhone::Read(m).AttemptNonce;
         const std::string other = base::EncodeBase64url(std::vector<std::uint8_t>(32, 9));
         d.replace(d.find(nonce), nonce.size(), other);
         return d;
       },
       cspstartrequest::kCancelled, kCodeDecisionRejected},
      {"unreadable",
       [](const base::Context&, std::string_view) -> base::Result<std::string> {
         return std::string("[1]");
       },
       cspstartrequest::kCancelled, kCodeDecisionRejected},
      {"transport fails",
       [](const base::Context&, std::string_view) -> base::Result<std::string> {
         return base::Fail("no link");
       },
       cspstartrequest::kCancelled, kCodePromptUnavailable},
  };
  std::uint8_t key = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = service->RequestStart(HandleOf(1), Key(key++),
                                   cspstartapi::testing_util::StartOptions(), t0);
    ASSERT_TRUE(a) << testkit::ErrorOf(a);
    auto prompts = ASSERT_VALUE(service->PendingLocal(T(1000)));
    ASSERT_EQ(prompts.size(), 1u);
    Script(c.reply);
    (void)bridge->Present(base::Context::Background(), prompts[0]);
    const auto r = State(a->OperationRef);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.FailureCode, c.code);
    // Settled: nothing is left to prompt again.
    EXPECT_TRUE(ASSERT_VALUE(service->PendingLocal(T(1000))).empty());
  }
}

struct CommitCase {
  const char* name;
  Reply reply;
  std::string_view state;
  std::string_view code;
};

TEST_F(BridgeTest, CommitOutcomes) {
  auto tampered = [](std::string member) -> Reply {
    return [=](const base::Context&, std::string_view m) -> base::Result<std::string> {
      std::string r = ScriptedPhone::Result(m);
      const auto seen = ScriptedPhone::Read(m);
      const std::string& old = member == "nonce" ? seen.AttemptNonce : seen.EffectiveDigest;
      r.replace(r.find(old), old.size(), base::EncodeBase64url(std::vector<std::uint8_t>(32, 1)));
      return r;
    };
  };
  auto refused = [](std::string code) -> Reply {
    return [=](const base::Context&, std::string_view m) -> base::Result<std::string> {
      return ScriptedPhone::Result(m, code);
    };
  };
  const std::vector<CommitCase> cases = {
      {"accepted", refused(""), cspstartrequest::kStarting, ""},
      {"refused", refused("NO_USB_STICK"), cspstartrequest::kFailed, "NO_USB_STICK"},
      {"refused, outcome unknown", refused("START_DISPATCH_OUTCOME_UNKNOWN"),
       cspstartrequest::kOutcomeUnknown, kCodeDispatchOutcomeUnknown},
      // A refusal code the service cannot record is an untrusted reply.
      {"refused with malformed code", refused("no usb"), cspstartrequest::kOutcomeUnknown,
       kCodeCommitOutcomeUnknown},
      {"transport fails",
       [](const base::Context&, std::string_view) -> base::Result<std::string> {
         return base::Fail("link lost");
       },
       cspstartrequest::kOutcomeUnknown, kCodeCommitOutcomeUnknown},
      {"unreadable",
       [](const base::Context&, std::string_view) -> base::Result<std::string> {
         return std::string("{\"accepted\":true}");
       },
       cspstartrequest::kOutcomeUnknown, kCodeCommitOutcomeUnknown},
      {"other nonce", tampered("nonce"), cspstartrequest::kOutcomeUnknown,
       kCodeCommitOutcomeUnknown},
      {"other digest", tampered("digest"), cspstartrequest::kOutcomeUnknown,
       kCodeCommitOutcomeUnknown},
  };
  std::uint8_t key = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = service->RequestStart(HandleOf(1), Key(key++),
                                   cspstartapi::testing_util::StartOptions(), t0);
    ASSERT_TRUE(a) << testkit::ErrorOf(a);
    auto prompts = ASSERT_VALUE(service->PendingLocal(T(1000)));
    ASSERT_EQ(prompts.size(), 1u);
    Script(Approving(), c.reply);
    (void)bridge->Present(base::Context::Background(), prompts[0]);
    const auto r = State(a->OperationRef);
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.FailureCode, c.code);
  }
}

TEST_F(BridgeTest, ChangedConsentRejectsTheApprovalAndAbortsOnThePhone) {
  const auto p = Pending();
  Script([this](const base::Context& ctx, std::string_view m) {
    auto changed = AgentContext(1);
    changed.GrantVersion = 8;
    authorizer.Set(changed);
    return Approving()(ctx, m);
  });
  EXPECT_FALSE(bridge->Present(base::Context::Background(), p));
  const auto r = State(p.OperationRef);
  EXPECT_EQ(r.State, cspstartrequest::kRejected);
  EXPECT_EQ(r.FailureCode, kCodeAuthorizationChanged);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto abort = ScriptedPhone::Read(sent[1]);
  EXPECT_EQ(abort.Type, kTypeAbort);
  EXPECT_EQ(abort.Code, kCodeAuthorizationChanged);
  EXPECT_EQ(abort.AttemptNonce, ScriptedPhone::Read(sent[0]).AttemptNonce);
}

// Consent changes between the recorded approval and the start mark: nothing is
// committed, the phone is told to withdraw, and the request ends cancelled.
TEST_F(BridgeTest, RefusedStartMarkAbortsInsteadOfCommitting) {
  const auto p = Pending();
  const auto id = ASSERT_VALUE(cspstartrequest::ParseOperationRef(p.OperationRef));
  auto d = Deps();
  d.Now = [this, id] {
    // The bridge reads the clock right before the start mark; change consent
    // once the approval has been recorded.
    auto r = broker->LocalStatus(id);
    if (r && r->State == cspstartrequest::kApproved) {
      auto changed = AgentContext(1);
      changed.ConsentRecordHash = cspstartapi::testing_util::Filled<32>(0x45);
      authorizer.Set(changed);
    }
    return wall.Now();
  };
  auto b = ASSERT_VALUE(BridgeTestPeer::New(d));
  Script(Approving(), [](const base::Context&, std::string_view m) -> base::Result<std::string> {
    return ScriptedPhone::Result(m);
  });
  EXPECT_FALSE(b->Present(base::Context::Background(), p));
  const auto r = State(p.OperationRef);
  EXPECT_EQ(r.State, cspstartrequest::kCancelled);
  EXPECT_EQ(r.FailureCode, kCodeAuthorizationChanged);
  const auto sent = phone.Messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto abort = ScriptedPhone::Read(sent[1]);
  EXPECT_EQ(abort.Type, kTypeAbort);
  EXPECT_EQ(abort.Code, kCodeRevalidationFailed);
  EXPECT_EQ(abort.AttemptNonce, ScriptedPhone::Read(sent[0]).AttemptNonce);
  EXPECT_EQ(abort.EffectiveDigest, effectiveOptionsDigest(wireOptions(Canonical())));
}

// The abort outlives the presentation's context (the endpoint closing) but
// holds the exchange for at most its own 2 s.
TEST_F(BridgeTest, AbortOutlivesTheEndpointForItsOwnBound) {
  const auto p = Pending();
  auto endpoint = base::WithCancel(base::Context::Background());
  // Read by the phone before the test moves the clock past the abort's bound.
  std::promise<bool> abortSawLiveContext;
  phone.SetScript([&](const base::Context& ctx, std::string_view m) -> base::Result<std::string> {
    if (ScriptedPhone::Read(m).Type == kTypePrompt) {
      endpoint.cancel();
      auto changed = AgentContext(1);
      changed.GrantVersion = 8;
      authorizer.Set(changed);
      return Approving()(ctx, m);
    }
    abortSawLiveContext.set_value(!ctx.Done());
    return ScriptedPhone::Hang(ctx);
  });
  std::thread presenting([&] { (void)bridge->Present(endpoint.ctx, p); });
  const bool live = abortSawLiveContext.get_future().get();
  clock.Advance(kAbortTimeout);
  presenting.join();
  EXPECT_TRUE(live);
  EXPECT_EQ(ScriptedPhone::Read(phone.Messages()[1]).Type, kTypeAbort);
  EXPECT_EQ(State(p.OperationRef).State, cspstartrequest::kRejected);
}

// A phone that never answers the commit: the exchange ends when the commit's
// own bound passes or when the endpoint closes, and what the phone did is
// unknown.
TEST_F(BridgeTest, HangingCommitEndsOutcomeUnknown) {
  for (bool closeEndpoint : {false, true}) {
    SCOPED_TRACE(closeEndpoint ? "endpoint closes" : "commit bound passes");
    ScriptedPhone hanging;
    auto d = Deps();
    d.Transport = &hanging;
    auto b = ASSERT_VALUE(BridgeTestPeer::New(d));
    auto a = service->RequestStart(HandleOf(1), Key(closeEndpoint ? 2 : 1),
                                   cspstartapi::testing_util::StartOptions(), t0);
    ASSERT_TRUE(a) << testkit::ErrorOf(a);
    auto prompts = ASSERT_VALUE(service->PendingLocal(T(1000)));
    ASSERT_EQ(prompts.size(), 1u);
    hanging.SetScript(
        [](const base::Context& ctx, std::string_view m) -> base::Result<std::string> {
          if (ScriptedPhone::Read(m).Type == kTypePrompt) {
            return ScriptedPhone::Approve(m, wireOptions(Canonical()));
          }
          return ScriptedPhone::Hang(ctx);
        });
    auto endpoint = base::WithCancel(base::Context::Background());
    std::thread presenting([&] { (void)b->Present(endpoint.ctx, prompts[0]); });
    hanging.WaitForMessages(2);
    if (closeEndpoint) {
      endpoint.cancel();
    } else {
      clock.Advance(kCommitTimeout);
    }
    presenting.join();
    endpoint.cancel();
    const auto r = State(a->OperationRef);
    EXPECT_EQ(r.State, cspstartrequest::kOutcomeUnknown);
    EXPECT_EQ(r.FailureCode, kCodeCommitOutcomeUnknown);
  }
}

TEST_F(BridgeTest, SilentPhoneEndsThePromptWithTheRequestsLifetime) {
  const auto p = Pending();
  Script([](const base::Context& ctx, std::string_view) { return ScriptedPhone::Hang(ctx); });
  std::thread presenting([&] { (void)bridge->Present(base::Context::Background(), p); });
  phone.WaitForMessages(1);
  clock.Advance(std::chrono::milliseconds(299000));
  presenting.join();
  const auto r = State(p.OperationRef);
  EXPECT_EQ(r.State, cspstartrequest::kCancelled);
  EXPECT_EQ(r.FailureCode, kCodePromptUnavailable);
}

// The same silence, but the wall clock passes the request's expiry before the
// prompt call ends: the service refuses the late cancellation, and the next
// pass of the prompt loop expires the request instead.
TEST_F(BridgeTest, SilentPhonePastExpiryEndsExpiredOnTheNextPass) {
  const auto p = Pending();
  Script([](const base::Context& ctx, std::string_view) { return ScriptedPhone::Hang(ctx); });
  base::Result<cspstartapi::Record> presented;
  std::thread presenting([&] { presented = bridge->Present(base::Context::Background(), p); });
  phone.WaitForMessages(1);
  wall.Set(*p.ExpiresAt.Add(std::chrono::milliseconds(1)));
  clock.Advance(std::chrono::milliseconds(299000));
  presenting.join();
  EXPECT_FALSE(presented);
  const auto id = ASSERT_VALUE(cspstartrequest::ParseOperationRef(p.OperationRef));
  EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(id)).State, cspstartrequest::kAwaitingUser);
  EXPECT_TRUE(ASSERT_VALUE(service->PendingLocal(wall.Now())).empty());
  const auto r = ASSERT_VALUE(broker->LocalStatus(id));
  EXPECT_EQ(r.State, cspstartrequest::kExpired);
  EXPECT_EQ(r.FailureCode, cspstartrequest::kCodeExpired);
}

TEST_F(BridgeTest, PromptsOutsideTheirLifetimeAreNotSent) {
  auto p = Pending();
  p.ExpiresAt = T(1000 + 300001);
  Script(Approving());
  EXPECT_RESULT_ERROR(bridge->Present(base::Context::Background(), p), ErrPromptLifetime);
  EXPECT_TRUE(phone.Messages().empty());
  const auto r = State(p.OperationRef);
  EXPECT_EQ(r.State, cspstartrequest::kCancelled);
  EXPECT_EQ(r.FailureCode, kCodePromptExpired);
}

TEST_F(BridgeTest, NoContinuousLifetimeCancelsBeforeSending) {
  auto d = Deps();
  d.NewLimit = [](base::Duration) -> base::Result<std::shared_ptr<cspcontinuous::Limit>> {
    return base::Fail(cspcontinuous::ErrLifetimeUnavailable);
  };
  auto b = ASSERT_VALUE(BridgeTestPeer::New(d));
  const auto p = Pending();
  Script(Approving());
  EXPECT_RESULT_ERROR(b->Present(base::Context::Background(), p),
                      cspcontinuous::ErrLifetimeUnavailable);
  EXPECT_TRUE(phone.Messages().empty());
  EXPECT_EQ(State(p.OperationRef).FailureCode, kCodePromptTimeUnavailable);
}

// A request suggesting internet sharing is never put before the person; it
// stays pending until the service expires it.
TEST_F(BridgeTest, InternetSharingRequestIsNeverShown) {
  auto options = cspstartapi::testing_util::StartOptions();
  options.InternetSharing = true;
  const auto p = Pending(options);
  Script(Approving());
  EXPECT_RESULT_ERROR(bridge->Present(base::Context::Background(), p), ErrPromptOptions);
  EXPECT_TRUE(phone.Messages().empty());
  EXPECT_EQ(State(p.OperationRef).State, cspstartrequest::kAwaitingUser);
}

TEST_F(BridgeTest, DependenciesRequired) {
  EXPECT_RESULT_ERROR(NewWithClock(nullptr, &phone, [] { return base::WallTime(); }),
                      ErrDependencies);
  EXPECT_RESULT_ERROR(NewWithClock(service.get(), &phone, nullptr), ErrDependencies);
  EXPECT_RESULT_ERROR(NewWithClock(service.get(), nullptr, [] { return base::WallTime(); }),
                      ErrDependencies);
  EXPECT_TRUE(NewWithClock(service.get(), &phone, [] { return base::WallTime(); }));
}

}  // namespace
}  // namespace cspstartbridge
