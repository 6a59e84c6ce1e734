#include "companion/cspstartendpoint/endpoint.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/cspstartapi/service_testing.h"
#include "companion/cspstartendpoint/endpoint_testing.h"

namespace cspstartendpoint {
namespace {

using cspstartapi::testing_util::Filled;
using cspstartapi::testing_util::HandleOf;
using cspstartapi::testing_util::ServiceTest;
using testing_util::ScriptedPresenter;

constexpr std::string_view kOptions =
    R"({"platform":"automatic","console_start":true,"ocr_layout_detection":false,)"
    R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
    R"("internet_sharing":false,"authorization_mode":"bounded","capabilities":["fs.read","exec.run"],)"
    R"("lifetime_seconds":3600,"keep_mobile_connected":true})";

std::string KeyText(std::uint8_t k) { return base::EncodeBase64url(Filled<32>(k)); }

std::string RefArgs(std::string_view ref, std::string_view extra = "") {
  return "{\"operation_ref\":\"" + std::string(ref) + "\"" + std::string(extra) + "}";
}

class EndpointTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    auto e = NewWithClocks(base::Context::Background(), service.get(), &presenter, wall, ticks);
    ASSERT_TRUE(e) << e.error();
    endpoint = std::move(*e);
  }
  void TearDown() override {
    if (endpoint) endpoint->Close();
  }
  Result Do(std::string_view op, std::string_view args, std::uint8_t owner = 1,
            std::uint8_t key = 1, std::int64_t deadlineMS = 30000) {
    return endpoint->CallContext(&ctx, HandleOf(owner), op, args, KeyText(key), wall.Now(),
                                 *wall.Now().Add(std::chrono::milliseconds(deadlineMS)), false);
  }
  // A started request's external reference.
  std::string Started(std::uint8_t key = 1) {
    auto r = Do(kOperationStart, kOptions, 1, key);
    EXPECT_EQ(r.State, "accepted") << (r.Error ? r.Error->Code : "");
    return r.OperationRef;
  }
  static std::string Internal(const std::string& external) {
    auto r = internalOperationRef(external);
    return r ? *r : "";
  }
  static void ExpectFailure(const Result& r, std::string_view code, std::string_view message) {
    EXPECT_EQ(r.State, "failed");
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_EQ(r.Error->Code, code);
    EXPECT_EQ(r.Error->Message, message);
    EXPECT_FALSE(r.Error->Retryable);
  }

  base::ManualWallClock wall{t0};
  // Never moved unless a test says so: the prompt loop sees no tick.
  base::ManualContinuousClock ticks;
  base::Context ctx = base::Context::Background();
  ScriptedPresenter presenter;
  std::unique_ptr<Endpoint> endpoint;
};

TEST_F(EndpointTest, StartIsAcceptedAndPresentedOnTheWakeSignal) {
  auto r = Do(kOperationStart, kOptions);
  ASSERT_EQ(r.State, "accepted");
  EXPECT_EQ(r.Effect, "not_executed");
  EXPECT_TRUE(r.Result.empty());
  EXPECT_EQ(r.OperationRef.substr(0, 7), "cstart_");
  EXPECT_EQ(r.OperationRef.size(), 29u);
  EXPECT_EQ(r.StatusURL, "/v1/operations/" + r.OperationRef);
  // No tick ever fires here: only the wake-up can have run the pass.
  ASSERT_TRUE(presenter.entered.Await(1));
  auto prompts = presenter.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].OperationRef, Internal(r.OperationRef));
  EXPECT_EQ(prompts[0].Requested.TargetOS, "auto");
  EXPECT_EQ(*prompts[0].Requested.Capabilities, (std::vector<std::string>{"exec.run", "fs.read"}));
}

TEST_F(EndpointTest, TickPresentsRequestsMadeElsewhere) {
  auto a = ASSERT_VALUE(service->RequestStart(HandleOf(1), Filled<32>(9),
                                              cspstartapi::testing_util::StartOptions(), t0));
  while (ticks.Timers().PendingCount() == 0) std::this_thread::yield();  // the loop's tick is armed
  ticks.Advance(kPromptTick);
  ASSERT_TRUE(presenter.entered.Await(1));
  EXPECT_EQ(presenter.Prompts()[0].OperationRef, a.OperationRef);
}

// A silent phone: cancelled in time, the request ends "CANCELLED"; too late,
// the next pass of the loop expires it.
TEST_F(EndpointTest, SilentPhoneCancelsOrExpiresOnTheNextPass) {
  presenter.SetScript([&](const base::Context&, const cspstartapi::LocalPrompt& p) {
    return service->CancelLocal(p.OperationRef, "MOBILE_PROMPT_UNAVAILABLE", wall.Now());
  });
  const std::string first = Started(1);
  ASSERT_TRUE(presenter.presented.Await(1));
  auto r = Do(kOperationStatus, RefArgs(first));
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_NE(r.Result.find(R"("code":"MOBILE_PROMPT_UNAVAILABLE")"), std::string::npos) << r.Result;

  // The prompt's lifetime runs out while the phone stays silent.
  presenter.SetScript([&](const base::Context&, const cspstartapi::LocalPrompt& p) {
    wall.Set(*p.ExpiresAt.Add(std::chrono::milliseconds(1)));
    return service->CancelLocal(p.OperationRef, "MOBILE_PROMPT_UNAVAILABLE", wall.Now());
  });
  const std::string second = Started(2);
  ASSERT_TRUE(presenter.presented.Await(2));
  EXPECT_EQ(ASSERT_VALUE(service->Status(HandleOf(1), Internal(second), wall.Now())).State,
            cspstartrequest::kAwaitingUser);
  // The next pass (woken by another request) expires it first.
  presenter.SetScript(nullptr);
  const std::string third = Started(3);
  ASSERT_TRUE(presenter.presented.Await(3));
  EXPECT_EQ(presenter.Prompts().back().OperationRef, Internal(third));
  auto expired = Do(kOperationStatus, RefArgs(second));
  ExpectFailure(expired, "REQUEST_EXPIRED", "Companion start operation did not complete");
  EXPECT_EQ(expired.Error->Effect, "not_executed");
}

TEST_F(EndpointTest, DispatchRefusals) {
  auto invalid =
      endpoint->CallContext(nullptr, HandleOf(1), kOperationStatus, "{}", "", t0, t0, false);
  ExpectFailure(invalid, "CALL_INVALID", "call context is required");
  EXPECT_EQ(invalid.Effect, "not_executed");
  EXPECT_EQ(invalid.Error->Effect, "not_executed");
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  ExpectFailure(endpoint->CallContext(&ended.ctx, HandleOf(1), kOperationStart, kOptions,
                                      KeyText(1), t0, *t0.Add(std::chrono::seconds(1)), false),
                "CALL_CANCELLED", "call was cancelled before dispatch");
  for (auto op : {kOperationStart, kOperationStatus}) {
    SCOPED_TRACE(op);
    ExpectFailure(endpoint->CallContext(&ctx, HandleOf(1), op, kOptions, KeyText(1), t0,
                                        base::WallTime(), false),
                  "DEADLINE_INVALID", "call deadline has expired");
  }
  ExpectFailure(Do(kOperationStatus, RefArgs("cstart_AAAAAAAAAAAAAAAAAAAAAA"), 1, 1, 0),
                "DEADLINE_INVALID", "call deadline has expired");
  // A start past its deadline reaches the start service, which refuses a new
  // request whose deadline was given.
  auto late =
      endpoint->CallContext(&ctx, HandleOf(1), kOperationStart, kOptions, KeyText(1), t0, t0, true);
  ExpectFailure(late, "START_REQUEST_DEADLINE_REJECTED", "Companion start request was rejected");
  ExpectFailure(Do("operation_poke", "{}"), "OPERATION_UNAVAILABLE",
                "external start operation is unavailable");
  ExpectFailure(Do(kOperationStart, kOptions, 9), "AUTHENTICATED_ATTACHMENT_REQUIRED",
                "Companion start request was rejected");
}

TEST_F(EndpointTest, StartArgumentTable) {
  const std::string good = KeyText(1);
  std::string trailingBits = good;
  ASSERT_EQ(trailingBits.back(), 'E');  // 0x01 0x01 ends "...EBAQE": two unused zero bits
  trailingBits.back() = 'F';
  struct KeyCase {
    const char* name;
    std::string key;
  };
  const KeyCase keys[] = {
      {"padded", good + "="},
      {"standard base64", base::EncodeBase64(Filled<32>(0xFB))},
      {"stray trailing bits", trailingBits},
      {"31 bytes", base::EncodeBase64url(Filled<31>(1))},
      {"empty", ""},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.name);
    ExpectFailure(endpoint->CallContext(&ctx, HandleOf(1), kOperationStart, kOptions, c.key, t0,
                                        *t0.Add(std::chrono::seconds(1)), false),
                  "IDEMPOTENCY_KEY_REQUIRED", "canonical 256-bit idempotency_key required");
  }

  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kOptions);
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct ArgCase {
    const char* name;
    std::string args;
    const char* message;
  };
  const ArgCase args[] = {
      {"extra member", with("\"platform\"", "\"extra\":1,\"platform\""),
       "canonical start options required"},
      {"duplicate member", with("\"platform\"", "\"platform\":\"linux\",\"platform\""),
       "canonical start options required"},
      {"name in other case", with("\"platform\"", "\"Platform\""),
       "canonical start options required"},
      {"text after the object", std::string(kOptions) + " {}", "canonical start options required"},
      {"not an object", "[]", "canonical start options required"},
      {"over 64 KiB", with("\"office\"", "\"" + std::string(70000, 'x') + "\""),
       "canonical start options required"},
      {"no capabilities", with(R"("capabilities":["fs.read","exec.run"],)", ""),
       "complete start options required"},
      {"empty capabilities", with(R"(["fs.read","exec.run"])", "[]"),
       "complete start options required"},
      {"empty mode", with(R"("bounded")", R"("")"), "complete start options required"},
  };
  for (const ArgCase& c : args) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Do(kOperationStart, c.args), "ARGUMENTS_INVALID", c.message);
  }
  EXPECT_TRUE(broker->LocalPending().empty());

  // Missing booleans are false and a missing lifetime 0; the start service
  // then judges the options.
  auto sparse = Do(kOperationStart,
                   R"({"platform":"linux","artifact_source":"lan","return_profile":"direct_lan",)"
                   R"("authorization_mode":"until_revoked","capabilities":["exec.run"]})");
  ASSERT_EQ(sparse.State, "accepted") << sparse.Error->Code;
  auto stored = ASSERT_VALUE(service->Status(HandleOf(1), Internal(sparse.OperationRef), t0));
  EXPECT_FALSE(stored.Request.Requested.ConsoleStart);
  EXPECT_EQ(stored.Request.Requested.LifetimeSeconds, 0u);
}

TEST_F(EndpointTest, OperationArgumentTable) {
  const std::string ref = Started(1);
  ASSERT_TRUE(service->CancelLocal(Internal(ref), "TEST_DONE", t0));
  struct Case {
    const char* name;
    std::string_view op;
    std::string args;
    const char* message;  // nullptr: answered
  };
  const Case cases[] = {
      {"status with wait_ms", kOperationStatus, RefArgs(ref, ",\"wait_ms\":0"),
       "wait_ms is unavailable"},
      {"cancel with wait_ms", kOperationCancel, RefArgs(ref, ",\"wait_ms\":5"),
       "wait_ms is unavailable"},
      {"wait -1", kOperationWait, RefArgs(ref, ",\"wait_ms\":-1"), "bounded wait_ms required"},
      {"wait 30001", kOperationWait, RefArgs(ref, ",\"wait_ms\":30001"),
       "bounded wait_ms required"},
      {"wait without wait_ms", kOperationWait, RefArgs(ref), "bounded wait_ms required"},
      {"wait null wait_ms", kOperationWait, RefArgs(ref, ",\"wait_ms\":null"),
       "bounded wait_ms required"},
      {"wait 0", kOperationWait, RefArgs(ref, ",\"wait_ms\":0"), nullptr},
      {"wait 30000", kOperationWait, RefArgs(ref, ",\"wait_ms\":30000"), nullptr},
      {"extra member", kOperationStatus, RefArgs(ref, ",\"x\":1"), "operation_ref required"},
      {"duplicate member", kOperationStatus, RefArgs(ref, ",\"operation_ref\":\"" + ref + "\""),
       "operation_ref required"},
      {"other case", kOperationStatus, "{\"Operation_Ref\":\"" + ref + "\"}",
       "operation_ref required"},
      {"empty reference", kOperationStatus, RefArgs(""), "operation_ref required"},
      {"malformed rest", kOperationStatus, RefArgs("cstart_xyz"),
       "canonical operation_ref required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.op, c.args);
    if (c.message == nullptr) {
      EXPECT_EQ(r.State, "cancelled");
    } else {
      ExpectFailure(r, "ARGUMENTS_INVALID", c.message);
    }
  }
}

TEST(EndpointClaims, Table) {
  struct Case {
    std::string_view op;
    std::string args;
    bool want;
  };
  const Case cases[] = {
      {kOperationStart, "not json", true},
      {kOperationStatus, RefArgs("op_AAAAAAAAAAAAAAAAAAAAAA"), false},
      {kOperationStatus, RefArgs("cstart_xyz"), true},
      {kOperationWait, RefArgs("cstart_", ",\"other\":[1]"), true},
      {kOperationCancel, RefArgs("cstart"), false},
      {kOperationStatus, "not json", false},
      {kOperationStatus, "{\"operation_ref\":7}", false},
      {"screen_capture", RefArgs("cstart_xyz"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Endpoint::ClaimsOperation(c.op, c.args), c.want) << c.op << " " << c.args;
  }
}

TEST_F(EndpointTest, ShapedRecords) {
  presenter.SetScript([&](const base::Context&, const cspstartapi::LocalPrompt& p) {
    return service->DenyLocal(p.OperationRef, "", wall.Now());
  });
  const std::string denied = Started(1);
  ASSERT_TRUE(presenter.presented.Await(1));
  auto d = Do(kOperationStatus, RefArgs(denied));
  ExpectFailure(d, "USER_DENIED", "Companion start operation did not complete");
  EXPECT_EQ(d.Error->Effect, "not_executed");
  EXPECT_TRUE(d.OperationRef.empty());

  presenter.SetScript(nullptr);
  const std::string failed = Started(2);
  const std::string done = Started(3);
  const auto opts = cspstartapi::testing_util::StartOptions();
  for (const auto& ref : {failed, done}) {
    ASSERT_TRUE(service->ApproveLocal(Internal(ref), opts, t0));
    ASSERT_TRUE(service->MarkStartingLocal(Internal(ref), t0));
  }
  auto starting = Do(kOperationStatus, RefArgs(done));
  EXPECT_EQ(starting.State, "accepted");
  EXPECT_EQ(starting.Effect, "unknown");
  EXPECT_EQ(starting.OperationRef, done);
  EXPECT_NE(starting.Result.find(R"("state":"starting")"), std::string::npos);

  ASSERT_TRUE(service->FailLocal(Internal(failed), "TARGET_UNREACHABLE", t0));
  auto f = Do(kOperationStatus, RefArgs(failed));
  ExpectFailure(f, "TARGET_UNREACHABLE", "Companion start operation did not complete");
  EXPECT_EQ(f.Error->Effect, "unknown");

  // A repeat after completion answers the existing record, and keeps no lease.
  ASSERT_TRUE(service->MarkConnectedLocal(Internal(done), t0));
  auto again =
      endpoint->CallContextWithAdmission(&ctx, HandleOf(1), kOperationStart, kOptions, KeyText(3),
                                         t0, *t0.Add(kDefaultDeadline), false, nullptr);
  EXPECT_FALSE(again.AdmissionKept);
  EXPECT_EQ(again.Result.State, "completed");
  EXPECT_TRUE(again.Result.Effect.empty());
  EXPECT_TRUE(again.Result.OperationRef.empty());
  auto record = ASSERT_VALUE(service->Status(HandleOf(1), Internal(done), t0));
  EXPECT_EQ(
      again.Result.Result,
      R"({"effective":{"artifact_source":"lan","authorization_mode":"bounded",)"
      R"("capabilities":["exec.run","fs.read"],"console_start":true,"internet_sharing":false,)"
      R"("keep_mobile_connected":true,"lifetime_seconds":3600,"ocr_layout_detection":false,)"
      R"("platform":"linux","return_profile":"direct_lan","target_network":"office"},)"
      R"("state":"connected","updated_at_unix_ms":)" +
          std::to_string(record.UpdatedAtMS) + R"(,"version":)" + std::to_string(record.Version) +
          "}");

  const std::string cancelled = Started(4);
  auto c = Do(kOperationCancel, RefArgs(cancelled));
  EXPECT_EQ(c.State, "cancelled");
  EXPECT_EQ(c.Effect, "not_executed");
  EXPECT_NE(c.Result.find(R"("code":"CONTROLLER_CANCELLED")"), std::string::npos) << c.Result;
  EXPECT_NE(c.Result.find(R"("state":"cancelled")"), std::string::npos);
  ExpectFailure(Do(kOperationCancel, RefArgs(cancelled), 2), "OPERATION_CANCEL_REJECTED",
                "operation cancellation was rejected");
  ExpectFailure(Do(kOperationStatus, RefArgs(cancelled), 2), "OPERATION_UNAVAILABLE",
                "operation status is unavailable");
}

// The wait pauses on the real timer service; the wall clock is the test's.
class WaitTest : public EndpointTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    auto e = NewWithClocks(base::Context::Background(), service.get(), &presenter, wall,
                           base::SystemContinuousClock());
    ASSERT_TRUE(e) << e.error();
    endpoint = std::move(*e);
  }
};

TEST_F(WaitTest, EndsAtTheCallDeadlineWithTheOpenState) {
  const std::string ref = Started(1);
  auto waiting = std::async(std::launch::async, [&] {
    return endpoint->CallContext(&ctx, HandleOf(1), kOperationWait,
                                 RefArgs(ref, ",\"wait_ms\":30000"), "", t0,
                                 *t0.Add(std::chrono::milliseconds(100)), true);
  });
  wall.Advance(std::chrono::milliseconds(200));
  auto r = waiting.get();
  EXPECT_EQ(r.State, "accepted");
  EXPECT_EQ(r.OperationRef, ref);
}

// With the wall clock standing still, an open operation keeps the wait
// polling; it answers only once the state settles.
TEST_F(WaitTest, PollsAnOpenOperationUntilItSettles) {
  const std::string ref = Started(1);
  testing_util::EventCount reads;
  authorizer.OnResolve = [&] { reads.Add(); };
  auto waiting = std::async(std::launch::async,
                            [&] { return Do(kOperationWait, RefArgs(ref, ",\"wait_ms\":30000")); });
  ASSERT_TRUE(reads.Await(3)) << "the wait polls again after each pause";
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(service->CancelLocal(Internal(ref), "TEST_DONE", t0));
  EXPECT_EQ(waiting.get().State, "cancelled");
  authorizer.OnResolve = nullptr;
}

TEST_F(WaitTest, SeesTheSettledStateAndStopsWithTheEndpoint) {
  const std::string ref = Started(1);
  auto waiting = std::async(std::launch::async,
                            [&] { return Do(kOperationWait, RefArgs(ref, ",\"wait_ms\":30000")); });
  ASSERT_TRUE(service->CancelLocal(Internal(ref), "TEST_DONE", t0));
  EXPECT_EQ(waiting.get().State, "cancelled");

  const std::string open = Started(2);
  auto call = base::WithCancel(base::Context::Background());
  auto byCaller = std::async(std::launch::async, [&] {
    return endpoint->CallContext(&call.ctx, HandleOf(1), kOperationWait,
                                 RefArgs(open, ",\"wait_ms\":30000"), "", t0,
                                 *t0.Add(std::chrono::seconds(30)), false);
  });
  call.cancel();
  auto c = byCaller.get();
  ASSERT_TRUE(c.Error);
  // Before dispatch or during the wait: either way the caller's end.
  EXPECT_EQ(c.Error->Code, "CALL_CANCELLED");

  auto stopped = std::async(
      std::launch::async, [&] { return Do(kOperationWait, RefArgs(open, ",\"wait_ms\":30000")); });
  endpoint->Close();
  ExpectFailure(stopped.get(), "ENDPOINT_STOPPED", "operation wait stopped");
  endpoint->Close();  // a second Close returns at once
  EXPECT_EQ(Do(kOperationStatus, RefArgs(open)).State, "accepted");
}

TEST(EndpointReferences, Table) {
  const std::string internal = "op_" + base::EncodeBase64url(Filled<16>(7));
  auto external = ASSERT_VALUE(externalOperationRef(internal));
  EXPECT_EQ(external, "cstart_" + internal.substr(3));
  EXPECT_EQ(ASSERT_VALUE(internalOperationRef(external)), internal);
  EXPECT_RESULT_ERROR(internalOperationRef("cstart"), ErrExternalRefRequired);
  EXPECT_RESULT_ERROR(internalOperationRef(internal), ErrExternalRefRequired);
  EXPECT_RESULT_ERROR(internalOperationRef("cstart_AAAA"), cspstartrequest::ErrOperationRef);
  EXPECT_EQ(errorCode(base::Error::New("START_PROMPT_QUOTA_EXCEEDED"), "X"),
            "START_PROMPT_QUOTA_EXCEEDED");
  EXPECT_EQ(errorCode(base::Error::New("two words"), "X"), "X");
  EXPECT_EQ(errorCode(base::Error::New(std::string(65, 'A')), "X"), "X");
}

}  // namespace
}  // namespace cspstartendpoint
