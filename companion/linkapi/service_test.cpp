#include "companion/linkapi/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmake/test_source_root.h"
#include "companion/linkapi/service_peer_testing.h"
#include "companion/linkapi/service_testing.h"
#include "testkit/error_assert.h"

namespace linkapi {
namespace {

using namespace std::chrono_literals;

std::string code(const Result& r) { return r.Error ? r.Error->Code : ""; }
std::string message(const Result& r) { return r.Error ? r.Error->Message : ""; }

TEST(ServiceConstruction, Checks) {
  ServiceFixture f;
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(newServiceWithClock(f.config(), nullptr)),
                               ErrSessionTimeReference));
  std::vector<std::function<void(ServiceConfig&)>> bad = {
      [](ServiceConfig& c) { c.Caller = nullptr; },
      [](ServiceConfig& c) { c.EndpointType = "desktop"; },
      [](ServiceConfig& c) { c.EndpointID.clear(); },
      [](ServiceConfig& c) { c.SessionID.clear(); },
      [&](ServiceConfig& c) { c.ExpiresAt = f.now(); },
      [](ServiceConfig& c) { c.GrantVersion = 0; },
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    ServiceConfig c = f.config();
    bad[i](c);
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(newServiceWithClock(c, f.clock())), ErrBoundedSession));
  }
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(newServiceWithClock(f.config(), [] { return SystemTime{}; })),
      ErrBoundedSession));
  auto s = f.build();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Remaining(), std::chrono::nanoseconds(1h));
  f.nowNs += std::chrono::nanoseconds(2h).count();
  EXPECT_EQ(s->Remaining(), std::chrono::nanoseconds(0));
}

TEST(ServiceCall, CheckOrder) {
  ServiceFixture f;
  auto s = f.build();
  // The grant check comes before the request's shape.
  Call unknown = ServiceFixture::call("no_such_operation");
  unknown.RequestID.clear();
  Result r = s->Call(base::Context::Background(), unknown);
  EXPECT_EQ(code(r), "OPERATION_UNAVAILABLE");
  EXPECT_EQ(message(r), "operation is not granted by this endpoint");
  EXPECT_EQ(r.Error->Effect, "not_executed");
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->StateRevision, 1u);

  // Not granted: the files.write capability was not listed.
  r = s->Call(base::Context::Background(), ServiceFixture::call("companion_files_write"));
  EXPECT_EQ(code(r), "OPERATION_UNAVAILABLE");

  struct row {
    std::string id, args, code;
  };
  const std::vector<row> rows = {
      {std::string(128, 'a'), "{}", ""}, {std::string(129, 'a'), "{}", "CALL_INVALID"},
      {"", "{}", "CALL_INVALID"},        {"r", "null", ""},
      {"r", "", "CALL_INVALID"},         {"r", "{", "CALL_INVALID"},
      {"r", "{} {}", "CALL_INVALID"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.id.size());
    SCOPED_TRACE(w.args);
    Call c = ServiceFixture::call("companion_exec_read", w.args);
    c.RequestID = w.id;
    r = s->Call(base::Context::Background(), c);
    EXPECT_EQ(code(r), w.code) << message(r);
    if (w.code == "CALL_INVALID") {
      EXPECT_EQ(message(r), "bounded canonical call required");
    }
  }

  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  r = s->Call(cancelled.ctx, ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(code(r), "CALL_CANCELLED");
  EXPECT_EQ(message(r), "call was cancelled before dispatch");

  f.nowNs += std::chrono::nanoseconds(1h).count();
  r = s->Call(base::Context::Background(), ServiceFixture::call("no_such_operation"));
  EXPECT_EQ(code(r), "SESSION_EXPIRED");
  f.nowNs = 0;
  r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(code(r), "TIME_REFERENCE_UNAVAILABLE");
  EXPECT_TRUE(r.Error->Retryable);
}

TEST(ServiceCall, Deadlines) {
  ServiceFixture f;
  auto s = f.build();
  struct row {
    std::chrono::nanoseconds ahead;
    std::string code, message;
  };
  const std::vector<row> rows = {
      {300s, "", ""},
      {300s + 1ns, "DEADLINE_INVALID",
       "deadline must be a valid time no more than five minutes ahead"},
      {1ns, "", ""},
      {0ns, "DEADLINE_INVALID", "deadline is no longer current"},
      {-1s, "DEADLINE_INVALID", "deadline is no longer current"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.ahead.count());
    Call c = ServiceFixture::call("companion_exec_read");
    c.Deadline = FormatTime(f.now() + w.ahead);
    Result r = s->Call(base::Context::Background(), c);
    EXPECT_EQ(code(r), w.code) << message(r);
    EXPECT_EQ(message(r), w.message);
  }
  for (std::string text : {"tomorrow", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z"}) {
    Call c = ServiceFixture::call("companion_exec_read");
    c.Deadline = text;
    EXPECT_EQ(code(s->Call(base::Context::Background(), c)), "DEADLINE_INVALID") << text;
  }
  // An offset is read as such: one hour east of UTC, 100 s ahead.
  Call offset = ServiceFixture::call("companion_exec_read");
  offset.Deadline = FormatTime(f.now() + 1h + 100s);
  offset.Deadline.back() = '+';
  offset.Deadline += "01:00";
  EXPECT_EQ(code(s->Call(base::Context::Background(), offset)), "");

  // The default deadline: 30 s, not explicit; an own deadline is explicit.
  s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  Call own = ServiceFixture::call("companion_exec_read");
  own.Deadline = FormatTime(f.now() + 10s);
  s->Call(base::Context::Background(), own);
  std::lock_guard lock(f.interceptor->Mu);
  ASSERT_GE(f.interceptor->Seen.size(), 2u);
  auto& [defaultCall, defaultDeadline] = f.interceptor->Seen[f.interceptor->Seen.size() - 2];
  EXPECT_EQ(defaultDeadline.At, f.now() + 30s);
  EXPECT_FALSE(defaultDeadline.Explicit);
  EXPECT_TRUE(f.interceptor->Seen.back().second.Explicit);
  EXPECT_EQ(f.interceptor->Seen.back().second.At, f.now() + 10s);
}

ApplicationBinding validBinding(const ServiceFixture& f) {
  ApplicationBinding b;
  b.AttachmentID.fill(1);
  b.GrantVersion = 3;
  b.EffectiveGrantHash.fill(0xA5);
  b.BootGeneration.fill(2);
  b.ChannelSlotID.fill(3);
  b.ChannelGeneration = 4;
  b.CanonicalRequestDigest.fill(5);
  b.DeadlineAt = f.now() + 20s;
  b.DeadlineKind = "execute_by";
  b.ExplicitDeadline = true;
  return b;
}

TEST(ServiceCall, ApplicationBinding) {
  ServiceFixture f;
  auto s = f.build();
  std::vector<std::pair<std::string, std::function<void(ApplicationBinding&, Call&)>>> rows = {
      {"", [](ApplicationBinding&, Call&) {}},
      {"deadline text", [](ApplicationBinding&, Call& c) { c.Deadline = "2026-01-02T03:04:05Z"; }},
      {"attachment", [](ApplicationBinding& b, Call&) { b.AttachmentID.fill(0); }},
      {"grant version", [](ApplicationBinding& b, Call&) { b.GrantVersion = 4; }},
      {"grant hash", [](ApplicationBinding& b, Call&) { b.EffectiveGrantHash[0] ^= 1; }},
      {"boot", [](ApplicationBinding& b, Call&) { b.BootGeneration.fill(0); }},
      {"slot", [](ApplicationBinding& b, Call&) { b.ChannelSlotID.fill(0); }},
      {"generation",
       [](ApplicationBinding& b, Call&) { b.ChannelGeneration = std::uint64_t{1} << 53; }},
      {"digest", [](ApplicationBinding& b, Call&) { b.CanonicalRequestDigest.fill(0); }},
      {"kind", [](ApplicationBinding& b, Call&) { b.DeadlineKind = "soon"; }},
      {"zero deadline", [](ApplicationBinding& b, Call&) { b.DeadlineAt = SystemTime{}; }},
      {"retry only", [](ApplicationBinding& b, Call&) { b.ExpiredStartRetryOnly = true; }},
  };
  for (auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    ApplicationBinding b = validBinding(f);
    Call c = ServiceFixture::call("companion_exec_read");
    change(b, c);
    c.ApplicationBinding = std::make_shared<ApplicationBinding>(b);
    Result r = s->Call(base::Context::Background(), c);
    if (name.empty()) {
      EXPECT_EQ(code(r), "") << message(r);
    } else {
      EXPECT_EQ(code(r), "DEADLINE_INVALID");
      EXPECT_EQ(message(r), "authoritative Link application binding rejected");
    }
  }
  // A binding's deadline has no upper bound here.
  ApplicationBinding far = validBinding(f);
  far.DeadlineAt = f.now() + 1000s;
  Call c = ServiceFixture::call("companion_exec_read");
  c.ApplicationBinding = std::make_shared<ApplicationBinding>(far);
  EXPECT_EQ(code(s->Call(base::Context::Background(), c)), "");
}

TEST(ServiceCall, LateStartReachesTheInterceptor) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  Call start = ServiceFixture::call("mobile_companion_start");
  start.Deadline = FormatTime(f.now() - 5s);
  Result r = s->Call(base::Context::Background(), start);
  EXPECT_EQ(code(r), "DEADLINE_INVALID");
  EXPECT_EQ(message(r), "deadline is no longer current");
  {
    std::lock_guard lock(f.interceptor->Mu);
    ASSERT_EQ(f.interceptor->Seen.size(), 1u);
  }
  f.interceptor->OnIntercept = [](const base::Context&, const Call&) {
    InterceptResult out;
    out.Claimed = true;
    out.Result.State = "completed";
    out.Result.Result = R"({"started":true})";
    return out;
  };
  r = s->Call(base::Context::Background(), start);
  EXPECT_EQ(r.State, "completed") << message(r);
  EXPECT_EQ(r.RequestID, "req-1");
  // A retry-only start: accept_by, already passed.
  ApplicationBinding b = validBinding(f);
  b.DeadlineKind = "accept_by";
  b.DeadlineAt = f.now() - 1s;
  b.ExpiredStartRetryOnly = true;
  start.Deadline.clear();
  start.ApplicationBinding = std::make_shared<ApplicationBinding>(b);
  EXPECT_EQ(s->Call(base::Context::Background(), start).State, "completed");
  // Any other operation stops before the interceptor.
  Call other = ServiceFixture::call("mobile_companion_end");
  other.Deadline = FormatTime(f.now() - 5s);
  std::size_t asked;
  {
    std::lock_guard lock(f.interceptor->Mu);
    asked = f.interceptor->Seen.size();
  }
  EXPECT_EQ(message(s->Call(base::Context::Background(), other)), "deadline is no longer current");
  std::lock_guard lock(f.interceptor->Mu);
  EXPECT_EQ(f.interceptor->Seen.size(), asked);
}

TEST(ServiceCall, LocalAccess) {
  ServiceFixture f;
  cspcustomeraccess::LocalSession local{{true, "view"}, "ABCDE-23456", false};
  auto refused =
      NewLocallyRestrictedBoundServiceWithOwnerClock(f.config("mobile"), f.clock(), local, nullptr);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(refused), ErrLocalPolicyUnavailable));
  ServiceConfig zeroHash = f.config();
  zeroHash.EffectiveGrantHash.fill(0);
  EXPECT_FALSE(NewLocallyRestrictedBoundServiceWithOwnerClock(zeroHash, f.clock(), local, nullptr));
  cspcustomeraccess::LocalSession invalid{{false, "none"}, "ABCDE-23456", false};
  EXPECT_FALSE(
      NewLocallyRestrictedBoundServiceWithOwnerClock(f.config(), f.clock(), invalid, nullptr));

  // Approved for viewing only, without agent use.
  cspcustomeraccess::LocalSession viewOnly{{false, "view"}, "ABCDE-23456", false};
  auto s = NewLocallyRestrictedBoundServiceWithOwnerClock(f.config(), f.clock(), viewOnly, nullptr);
  ASSERT_TRUE(s) << s.error();
  Result r = (*s)->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(code(r), "LOCAL_AI_ACCESS_NOT_GRANTED");
  EXPECT_EQ(message(r),
            "KI-Zugriff für diese Sitzung nicht freigegeben. Der Aufruf wurde nicht ausgeführt.");

  auto allowed = NewLocallyRestrictedBoundServiceWithOwnerClock(
      f.config(), f.clock(), local, [&]() -> base::Result<cspcustomeraccess::LocalSession> {
        cspcustomeraccess::LocalSession now = local;
        now.Policy.Media = "interactive";
        return now;
      });
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(code((*allowed)->Call(base::Context::Background(),
                                  ServiceFixture::call("companion_exec_read"))),
            "");
  auto doc = (*allowed)->Discovery();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->Session.at("local_access"),
            R"({"agent":true,"media":"interactive","connection_label":"ABCDE-23456"})");

  // A reader that lowers the media makes discovery fail.
  auto lowered = NewLocallyRestrictedBoundServiceWithOwnerClock(
      f.config(), f.clock(), {{true, "interactive"}, "ABCDE-23456", false},
      [&]() -> base::Result<cspcustomeraccess::LocalSession> { return local; });
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf((*lowered)->Discovery()), ErrLocalPolicyUnavailable));
}

TEST(ServiceCall, LocalPolicyFixedAtConstructionDecides) {
  // The reader's current session feeds discovery only; the call is decided by
  // the session the service was built with.
  struct row {
    bool builtAgent, currentAgent;
    std::string code;
  };
  for (const row& w :
       std::vector<row>{{true, false, ""}, {false, true, "LOCAL_AI_ACCESS_NOT_GRANTED"}}) {
    SCOPED_TRACE(w.builtAgent);
    ServiceFixture f;
    cspcustomeraccess::LocalSession built{{w.builtAgent, "view"}, "ABCDE-23456", false};
    auto s = NewLocallyRestrictedBoundServiceWithOwnerClock(
        f.config(), f.clock(), built, [&]() -> base::Result<cspcustomeraccess::LocalSession> {
          return cspcustomeraccess::LocalSession{{w.currentAgent, "view"}, "ABCDE-23456", false};
        });
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(
        code((*s)->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"))),
        w.code);
  }
}

TEST(ServiceCall, CustomerRuntimeOwnerRequired) {
  ServiceFixture f;
  auto s = f.build();
  EXPECT_TRUE(
      testkit::IsError(s->BindCustomerRuntime(nullptr), ErrCustomerRuntimeOwnerUnavailable));
}

TEST(ServiceCall, NativeRequestPassesTheStrictCaller) {
  ServiceFixture f;
  auto s = f.build();
  Call c = ServiceFixture::call("companion_exec_run", R"({"command":"ls","timeout_ms":1500})");
  c.IdempotencyKey = "idem-1";  // never sent to the companion itself
  c.ExpectedMobileCompanionBinding = "binding-1";
  c.Deadline = FormatTime(f.now() + 10s + 123456789ns);
  Result r = s->Call(base::Context::Background(), c);
  EXPECT_EQ(r.State, "completed") << message(r);
  r = s->Call(base::Context::Background(), c);
  EXPECT_EQ(r.State, "completed") << message(r);
  std::lock_guard lock(f.caller->Mu);
  ASSERT_TRUE(f.caller->Refused.empty()) << f.caller->Refused[0];
  ASSERT_EQ(f.caller->Seen.size(), 2u);
  const testkit::NativeCallSeen& seen = f.caller->Seen[0];
  EXPECT_EQ(seen.Operation, "exec.run");
  EXPECT_EQ(seen.Category, "exec");
  EXPECT_EQ(seen.Arguments, R"({"command":"ls","timeout_seconds":1.5})");
  EXPECT_EQ(seen.Sequence, (std::uint64_t{5} << 20) + 1);
  EXPECT_EQ(f.caller->Seen[1].Sequence, (std::uint64_t{5} << 20) + 2);
  EXPECT_EQ(seen.RequestID.size(), 26u);
  EXPECT_TRUE(seen.RequestID.starts_with("r-"));
  EXPECT_TRUE(seen.MessageID.starts_with("m-"));
  EXPECT_EQ(seen.MessageID.size(), 26u);
  EXPECT_NE(seen.RequestID, f.caller->Seen[1].RequestID);
  EXPECT_NE(seen.Request.find("\"deadline_unix_ms\":1767323055123,"), std::string::npos);
  EXPECT_EQ(seen.Request.find("idempotency_key"), std::string::npos);
}

TEST(ServiceCall, HybridRoutes) {
  ServiceFixture f;
  auto s = f.build(f.config("hybrid", {"artifact.read", "companion.exec"}));
  Call companion = ServiceFixture::call("artifact_read", R"({"artifact_ref":"companion:abc"})");
  companion.IdempotencyKey = "idem-1";
  Result r = s->Call(base::Context::Background(), companion);
  EXPECT_EQ(r.State, "completed") << message(r);
  ASSERT_TRUE(r.Evidence);
  EXPECT_EQ(r.Evidence->Source, "companion");
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->Endpoint, "companion");
  EXPECT_EQ(r.Context->Route, "via_mobile");
  Call phone = ServiceFixture::call("artifact_read", R"({"artifact_ref":"mobile:abcdef"})");
  r = s->Call(base::Context::Background(), phone);
  EXPECT_EQ(r.State, "completed") << message(r);
  EXPECT_EQ(r.Evidence->Source, "mobile");
  std::lock_guard lock(f.caller->Mu);
  ASSERT_EQ(f.caller->Seen.size(), 2u);
  EXPECT_EQ(f.caller->Seen[0].Operation, "desktop.artifact_read");
  EXPECT_EQ(f.caller->Seen[0].Category, "desktop");
  EXPECT_NE(f.caller->Seen[0].Request.find(R"("idempotency_key":"idem-1")"), std::string::npos);
  EXPECT_EQ(f.caller->Seen[1].Operation, "artifact_read");
  EXPECT_EQ(f.caller->Seen[1].Category, "artifact");
}

TEST(ServiceCall, TranslationFailure) {
  ServiceFixture f;
  auto s = f.build(f.config("companion", {"input.emergency", "companion.exec"}));
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("input_release_all"));
  EXPECT_EQ(code(r), "OPERATION_UNSUPPORTED");
  EXPECT_EQ(message(r),
            "input_release_all is catalogued but not implemented by this Companion revision");
  r = s->Call(
      base::Context::Background(),
      ServiceFixture::call("companion_exec_open", R"({"stdout":{"inline_max_bytes":1023}})"));
  EXPECT_EQ(message(r), "stdout inline limit is outside advertised bounds");
  EXPECT_EQ(r.Error->Effect, "not_executed");
}

TEST(ServiceCall, ReplyDecoding) {
  struct row {
    std::string name, reply, state, code, message, effect, result;
    bool retryable;
  };
  const std::string head =
      R"({"type":"result","extra":1,"companion_message":{"type":"result","payload":)";
  const std::vector<row> rows = {
      {"ok without result", head + R"({"ok":true}}})", "completed", "", "", "", "{}", false},
      {"ok with result", head + R"({"ok":true,"result":{"exit":0},"x":2}}})", "completed", "", "",
       "", R"({"exit":0})", false},
      {"error without code",
       head + R"({"ok":false,"error":{"code":"","message":"boom","retryable":true}}}})", "failed",
       "ENDPOINT_FAILED", "boom", "not_executed", "", true},
      {"declared code", head + R"({"ok":false,"error":{"code":"EXEC_DENIED","message":"no"}}}})",
       "failed", "EXEC_DENIED", "no", "not_executed", "", false},
      {"partial input",
       head +
           R"({"ok":false,"error":{"code":"INPUT_INJECTION_PARTIAL","message":"half","retryable":false}}}})",
       "failed", "INPUT_INJECTION_PARTIAL", "half", "unknown", "", false},
      {"request type",
       R"({"type":"result","companion_message":{"type":"request","payload":{"ok":true}}})",
       "failed", "RESULT_INVALID", "authenticated endpoint result was malformed", "unknown", "",
       false},
      {"top type",
       R"({"type":"request","companion_message":{"type":"result","payload":{"ok":true}}})",
       "failed", "RESULT_INVALID", "authenticated endpoint result was malformed", "unknown", "",
       false},
      {"not json", "{", "failed", "RESULT_INVALID", "authenticated endpoint result was malformed",
       "unknown", "", false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    ServiceFixture f;
    auto s = f.build();
    f.caller->Reply = [&](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(w.reply);
    };
    Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
    EXPECT_EQ(r.State, w.state);
    EXPECT_EQ(code(r), w.code);
    EXPECT_EQ(message(r), w.message);
    if (r.Error) {
      EXPECT_EQ(r.Error->Effect, w.effect);
      EXPECT_EQ(r.Error->Retryable, w.retryable);
    } else {
      EXPECT_EQ(r.Result, w.result);
      ASSERT_TRUE(r.Evidence);
      EXPECT_EQ(r.Evidence->Kind, "endpoint_result");
      EXPECT_EQ(r.Evidence->Source, "companion");
    }
    ASSERT_TRUE(r.Context);
    EXPECT_GE(r.Context->StateRevision, 1u);
  }
}

TEST(ServiceCall, PhysicalInputIsMarked) {
  ServiceFixture f;
  auto s = f.build(f.config("companion", {"companion.input.keyboard"}));
  f.caller->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(
        testkit::FakeNativeCaller::CompletedReply("{}", R"({"input":{"held":[]}})"));
  };
  Result r = s->Call(base::Context::Background(),
                     ServiceFixture::call("companion_input_type_text", R"({"text":"hi"})"));
  ASSERT_EQ(r.State, "completed") << message(r);
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->Input->at("source"), R"("agent")");
  EXPECT_EQ(r.Context->Input->at("operation"), R"("companion_input_type_text")");
  EXPECT_EQ(r.Context->Input->at("held"), "[]");
}

TEST(ServiceCall, TransportFailures) {
  struct row {
    std::string op;
    bool cancel;
    std::string code, effect;
    bool retryable;
  };
  const std::vector<row> rows = {
      {"companion_exec_read", false, "TRANSPORT_FAILED", "not_executed", true},
      {"companion_exec_run", false, "TRANSPORT_FAILED", "unknown", false},
      {"companion_exec_read", true, "CALL_OUTCOME_UNKNOWN", "not_executed", true},
      {"companion_exec_run", true, "CALL_OUTCOME_UNKNOWN", "unknown", false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.op + (w.cancel ? " cancelled" : ""));
    ServiceFixture f;
    auto s = f.build();
    auto ctx = base::WithCancel(base::Context::Background());
    f.caller->Reply = [&](const base::Context&,
                          const testkit::NativeCallSeen&) -> base::Result<std::string> {
      if (!w.cancel) return base::Fail("pipe closed");
      ctx.cancel();
      return base::Fail(base::Wrap(base::ErrCanceled, "native call"));
    };
    Result r = s->Call(ctx.ctx, ServiceFixture::call(w.op));
    EXPECT_EQ(code(r), w.code);
    EXPECT_EQ(message(r), w.cancel ? "call ended after dispatch; endpoint outcome is not confirmed"
                                   : "secure endpoint call failed");
    EXPECT_EQ(r.Error->Effect, w.effect);
    EXPECT_EQ(r.Error->Retryable, w.retryable);
  }
}

TEST(ServiceCall, DeadlineElapsedBeforeDispatch) {
  ServiceFixture f;
  auto s = f.build();
  // The second clock reading is already past the deadline.
  int reads = 0;
  ServiceConfig c = f.config();
  auto stepped = newServiceWithClock(c, [&] { return f.now() + (++reads > 2 ? 40s : 0s); });
  ASSERT_TRUE(stepped);
  Result r =
      (*stepped)->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(code(r), "DEADLINE_INVALID");
  EXPECT_EQ(message(r), "deadline elapsed before native dispatch");
}

TEST(ServiceCall, TimeLostBeforeDispatch) {
  // The second clock reading, just before sending, has no authenticated time.
  ServiceFixture f;
  int reads = 0;
  auto s = newServiceWithClock(f.config(), [&] { return ++reads > 2 ? SystemTime{} : f.now(); });
  ASSERT_TRUE(s) << s.error();
  Result r = (*s)->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(code(r), "TIME_REFERENCE_UNAVAILABLE");
  EXPECT_EQ(message(r), "authenticated time reference unavailable; request was not sent");
  EXPECT_TRUE(r.Error->Retryable);
  EXPECT_EQ(r.Error->Effect, "not_executed");
  std::lock_guard lock(f.caller->Mu);
  EXPECT_TRUE(f.caller->Seen.empty());
}

TEST(ServiceCall, CatalogOperations) {
  ServiceFixture f;
  auto s = f.build();
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("catalog_list"));
  ASSERT_EQ(r.State, "completed") << message(r);
  EXPECT_TRUE(r.Result.starts_with(R"({"catalogs":[)")) << r.Result;
  EXPECT_EQ(r.Evidence->Kind, "catalog");
  r = s->Call(base::Context::Background(),
              ServiceFixture::call("catalog_get", R"({"catalog":"companion.exec","x":1})"));
  ASSERT_EQ(r.State, "completed") << message(r);
  EXPECT_NE(r.Result.find("companion_exec_run"), std::string::npos);
  r = s->Call(base::Context::Background(),
              ServiceFixture::call("catalog_get", R"({"catalog":""})"));
  EXPECT_EQ(code(r), "ARGUMENTS_INVALID");
  EXPECT_EQ(message(r), "catalog is required");
  r = s->Call(base::Context::Background(), ServiceFixture::call("catalog_get", R"({"catalog":7})"));
  EXPECT_EQ(code(r), "ARGUMENTS_INVALID");
  r = s->Call(base::Context::Background(),
              ServiceFixture::call("catalog_get", R"({"catalog":"nope"})"));
  EXPECT_EQ(code(r), "CATALOG_UNAVAILABLE");
  std::lock_guard lock(f.caller->Mu);
  EXPECT_TRUE(f.caller->Seen.empty());
}

TEST(ServiceCallWithTimeout, Spans) {
  ServiceFixture f;
  auto s = f.build();
  struct row {
    std::chrono::nanoseconds span;
    std::string code;
  };
  for (const row& w : std::vector<row>{{0ns, "DEADLINE_INVALID"},
                                       {-1ns, "DEADLINE_INVALID"},
                                       {300s, ""},
                                       {300s + 1ns, "DEADLINE_INVALID"},
                                       {1ns, ""}}) {
    SCOPED_TRACE(w.span.count());
    Result r = s->CallWithTimeout(base::Context::Background(),
                                  ServiceFixture::call("companion_exec_read"), w.span);
    EXPECT_EQ(code(r), w.code) << message(r);
    if (!w.code.empty()) {
      EXPECT_EQ(message(r), "local call timeout rejected");
      EXPECT_EQ(r.RequestID, "req-1");
      EXPECT_FALSE(r.Context);
    }
  }
  {
    std::lock_guard lock(f.interceptor->Mu);
    ASSERT_FALSE(f.interceptor->Seen.empty());
    EXPECT_EQ(f.interceptor->Seen[0].second.At, f.now() + 300s);
    EXPECT_TRUE(f.interceptor->Seen[0].second.Explicit);
  }
  Call withDeadline = ServiceFixture::call("companion_exec_read");
  withDeadline.Deadline = FormatTime(f.now() + 10s);
  EXPECT_EQ(message(s->CallWithTimeout(base::Context::Background(), withDeadline, 10s)),
            "local call timeout rejected");
  Call bound = ServiceFixture::call("companion_exec_read");
  bound.ApplicationBinding = std::make_shared<ApplicationBinding>(validBinding(f));
  EXPECT_EQ(message(s->CallWithTimeout(base::Context::Background(), bound, 10s)),
            "local call timeout rejected");
  f.nowNs = 0;
  Result r = s->CallWithTimeout(base::Context::Background(),
                                ServiceFixture::call("companion_exec_read"), 10s);
  EXPECT_EQ(code(r), "TIME_REFERENCE_UNAVAILABLE");
  EXPECT_EQ(message(r), "authenticated time reference unavailable");
  EXPECT_TRUE(r.Error->Retryable);
}

class countingLease final : public OperationAdmission {
 public:
  std::atomic<int> released{0};
  void Release() override { ++released; }
};

TEST(ServiceAdmission, ClaimedOnce) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  auto lease = std::make_shared<countingLease>();
  bool retain = false;
  int claims = 0, second = 0;
  f.interceptor->OnIntercept = [&](const base::Context& ctx, const Call&) {
    if (auto claimed = ClaimOperationAdmission(ctx)) {
      ++claims;
      EXPECT_EQ(claimed->Lease.get(), lease.get());
      claimed->Retain(retain);
    }
    if (ClaimOperationAdmission(ctx)) ++second;
    return InterceptResult{};
  };
  AdmittedCallResult r = s->CallWithAdmission(
      base::Context::Background(), ServiceFixture::call("mobile_companion_start"), lease);
  EXPECT_FALSE(r.Kept);
  retain = true;
  r = s->CallWithAdmission(base::Context::Background(),
                           ServiceFixture::call("mobile_companion_start"), lease);
  EXPECT_TRUE(r.Kept);
  EXPECT_EQ(claims, 2);
  EXPECT_EQ(second, 0);
  r = s->CallWithAdmission(base::Context::Background(),
                           ServiceFixture::call("mobile_companion_start"),
                           std::shared_ptr<OperationAdmission>());
  EXPECT_FALSE(r.Kept);
  EXPECT_EQ(claims, 2);
  EXPECT_FALSE(ClaimOperationAdmission(base::Context::Background()));
  EXPECT_EQ(lease->released.load(), 0);  // the service never releases it itself
}

TEST(Grants, Table) {
  auto registry = agentapi::Load();
  ASSERT_TRUE(registry) << registry.error();
  auto operationsOf = [&](std::string_view catalog) {
    std::vector<std::string> out;
    for (const auto& op : registry->Operations)
      if (op.Catalog == catalog) out.push_back(op.Capability);
    return out;
  };
  struct row {
    std::vector<std::string> caps;
    std::string capability;
    bool granted;
  };
  const std::vector<row> rows = {
      // A capability naming a catalog grants the whole catalog.
      {{"companion.exec"}, "companion.exec", true},
      // Only its own operations.
      {{"companion.files.read"}, "companion.files.read", true},
      {{"companion.files.read"}, "companion.files.write", false},
      // The core catalogs, always.
      {{}, "session.control", true},
      {{}, "catalog.read", true},
      {{}, "input.emergency", true},
      {{}, "artifact.release", true},
      {{}, "endpoint.catalog.read", false},
      // Through the unprefixed name, only the same prefix.
      {{"mobile.transfer"}, "mobile.transfer", true},
      {{"mobile.transfer"}, "companion.transfer", false},
      {{"companion.transfer"}, "mobile.transfer", false},
      {{"mobile.observe"}, "mobile.observe.act", true},
      {{"mobile.observe"}, "companion.observe.act", false},
      {{"companion.observe"}, "companion.observe.act", true},
      {{"companion.observe"}, "mobile.observe", false},
      // An unprefixed (native-category) name grants both prefixes.
      {{"exec"}, "companion.exec", true},
      {{"processes"}, "companion.process.read", true},
      {{"processes"}, "companion.process.control", true},
      {{"transfer"}, "mobile.transfer", true},
      {{"transfer"}, "companion.transfer", true},
      // A capability an operation lists grants that operation.
      {{"endpoint.catalog.read"}, "endpoint.catalog.read", true},
      {{"mobile.observe.act"}, "mobile.observe.act", true},
      {{"mobile.observe.act"}, "mobile.observe", false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.capability);
    auto grants = grantsFor(*registry, w.caps);
    EXPECT_EQ(grants.contains(w.capability), w.granted);
  }
  // "companion.exec" reaches every operation of its catalog, and only those.
  auto grants = grantsFor(*registry, {"companion.exec"});
  for (const std::string& cap : operationsOf("companion.exec")) EXPECT_TRUE(grants.contains(cap));
  EXPECT_FALSE(grants.contains("companion.files.read"));
}

}  // namespace
}  // namespace linkapi

namespace linkapi {
namespace {

// Draws start at the next of the given first bytes and count up.
class scriptedRandom final : public base::Random {
 public:
  explicit scriptedRandom(std::vector<std::uint8_t> starts) : starts_(std::move(starts)) {}
  void Fill(base::MutableByteView buf) override {
    std::uint8_t b = starts_.at(next_++);
    for (auto& out : buf) out = b++;
  }

 private:
  std::vector<std::uint8_t> starts_;
  std::size_t next_ = 0;
};

TEST(ServiceCall, NativeRequestKnownAnswer) {
  std::ifstream in(std::string(qs_test::SourceRoot()) +
                   "/companion/linkapi/testdata/native_request.txt");
  std::string line, want;
  while (std::getline(in, line))
    if (line.starts_with("exec_run ")) want = line.substr(9);
  ASSERT_FALSE(want.empty());

  ServiceFixture f;
  ServiceConfig c = f.config();
  c.SequenceBase = std::uint64_t{1} << 20;
  auto s = f.build(c);
  scriptedRandom random({0x00, 0x20});
  ServiceTestPeer::SetRandom(*s, &random);
  f.caller->Expiry = c.ExpiresAt;
  Call call = ServiceFixture::call(
      "companion_exec_run", R"({"command":"ls","timeout_ms":1500,"environment":{"A":"<b>&"},)"
                            R"("stdout":{"overflow":"artifact","inline_max_bytes":4096}})");
  call.Deadline = FormatTime(f.now() + std::chrono::nanoseconds(123456789));
  Result r = s->Call(base::Context::Background(), call);
  EXPECT_EQ(r.State, "completed") << message(r);
  std::lock_guard lock(f.caller->Mu);
  ASSERT_EQ(f.caller->Seen.size(), 1u);
  EXPECT_EQ(f.caller->Seen[0].Request, want);
  EXPECT_EQ(f.caller->Seen[0].RequestID, "r-AAECAwQFBgcICQoLDA0ODxAR");
}

TEST(ServiceCall, StrictCallerRefusesADeadlinePastTheSession) {
  ServiceFixture f;
  auto s = f.build();
  f.caller->Expiry = f.now() + std::chrono::seconds(5);
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "TRANSPORT_FAILED");
  std::lock_guard lock(f.caller->Mu);
  ASSERT_EQ(f.caller->Refused.size(), 1u);
  EXPECT_EQ(f.caller->Refused[0].Message(), "product native call binding rejected");
}

}  // namespace
}  // namespace linkapi

namespace linkapi {
namespace {

class supervisorLease final : public attachsupervisor::OperationAdmissionLease {
 public:
  std::atomic<int> released{0};
  attachsupervisor::OperationAdmissionBinding Binding() const override { return {}; }
  void Release() override { ++released; }
};

TEST(ServiceAdmission, SupervisorLeaseThroughTheDispatcherInterface) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  AgentCallService& service = *s;
  auto lease = std::make_shared<supervisorLease>();
  std::shared_ptr<OperationAdmission> claimed;
  f.interceptor->OnIntercept = [&](const base::Context& ctx, const Call&) {
    if (auto c = ClaimOperationAdmission(ctx)) {
      claimed = c->Lease;
      c->Retain(true);
    }
    InterceptResult out;
    out.Claimed = true;
    out.Result.State = "completed";
    out.Result.Result = "{}";
    return out;
  };
  AdmittedCallResult r = service.CallWithAdmission(
      base::Context::Background(), ServiceFixture::call("mobile_companion_start"), lease);
  EXPECT_TRUE(r.Kept);
  EXPECT_EQ(r.Result.State, "completed");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(lease->released.load(), 0);
  claimed->Release();  // the claimer releases what it kept
  EXPECT_EQ(lease->released.load(), 1);
}

}  // namespace
}  // namespace linkapi

namespace linkapi {
namespace {

TEST(ServiceCall, IncompleteOperationsAreCallableWhenGranted) {
  // Maturity is the catalog's word to the agent, not a gate: a granted
  // incomplete operation is translated and sent like any other.
  ServiceFixture f;
  auto s = f.build(f.config("companion", {"companion.process.read", "companion.files.write"}));
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_process_status"));
  EXPECT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  r = s->Call(base::Context::Background(), ServiceFixture::call("companion_files_mkdir"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "OPERATION_UNSUPPORTED");
  std::lock_guard lock(f.caller->Mu);
  ASSERT_EQ(f.caller->Seen.size(), 1u);
  EXPECT_EQ(f.caller->Seen[0].Operation, "processes.list");
}

}  // namespace
}  // namespace linkapi
