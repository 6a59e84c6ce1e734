#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/linkapi/service.h"
#include "companion/linkapi/service_testing.h"
#include "testkit/error_assert.h"

namespace linkapi {
namespace {

using namespace std::chrono_literals;

Result reporting(ContextDelta d, std::string state = "completed") {
  Result r;
  r.RequestID = "req-1";
  r.State = std::move(state);
  if (r.State == "completed") r.Result = "{}";
  r.Context = std::move(d);
  return r;
}

ContextDelta revision(std::uint64_t n) {
  ContextDelta d;
  d.StateRevision = n;
  return d;
}

const std::vector<std::string> kAllCleared = {"active_window", "input", "screen", "windows"};

TEST(ContextModel, DiscoveryInitialisesOnce) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  auto first = s->Discovery();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(
      first->ContextDelta,
      R"({"state_revision":1,"observed_at":"2026-01-02T03:04:05Z","endpoint":"mobile","route":"direct"})");
  f.nowNs += 1'500'000'000;
  auto second = s->Discovery();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ContextDelta, R"({"state_revision":1,"observed_at":"2026-01-02T03:04:06.5Z"})");
}

TEST(ContextModel, ObservationTimeKeepsTheLastReading) {
  ServiceFixture f;
  auto s = f.build("companion");
  f.nowNs += 250;
  Result r = s->FinalizeResult("", Result{});
  EXPECT_EQ(r.Context->ObservedAt, "2026-01-02T03:04:05.00000025Z");
  f.nowNs = 0;  // no authenticated time: the last reading again
  r = s->FinalizeResult("", Result{});
  EXPECT_EQ(r.Context->ObservedAt, "2026-01-02T03:04:05.00000025Z");
}

TEST(ContextModel, Revisions) {
  ServiceFixture f;
  auto s = f.build("companion");
  for (int i = 0; i < 3; ++i) {
    ContextDelta d;
    d.Screen = "{\"n\":" + std::to_string(i) + "}";
    s->FinalizeResult("companion_exec_read", reporting(d));
  }
  // The model is at 3; an older report changes nothing.
  ContextDelta stale = revision(2);
  stale.Screen = R"({"n":99})";
  stale.Endpoint = "mobile";
  Result r = s->FinalizeResult("companion_exec_read", reporting(stale));
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->StateRevision, 3u);
  EXPECT_TRUE(r.Context->Screen.empty());
  EXPECT_TRUE(r.Context->Endpoint.empty());
  EXPECT_FALSE(r.Context->ObservedAt.empty());
  // The same revision as the model's is stale too.
  EXPECT_EQ(s->FinalizeResult("", reporting(revision(3))).Context->StateRevision, 3u);

  // An endpoint's higher revision is taken; the next change goes on from it.
  r = s->FinalizeResult("companion_exec_read", reporting(revision(10)));
  EXPECT_EQ(r.Context->StateRevision, 10u);
  ContextDelta next;
  next.Screen = R"({"n":100})";
  r = s->FinalizeResult("companion_exec_read", reporting(next));
  EXPECT_EQ(r.Context->StateRevision, 11u);
  EXPECT_EQ(r.Context->Screen, R"({"n":100})");
  // Nothing new: the revision stays.
  r = s->FinalizeResult("companion_exec_read", reporting(next));
  EXPECT_EQ(r.Context->StateRevision, 11u);
  EXPECT_TRUE(r.Context->Screen.empty());
}

TEST(ContextModel, FailedCallKeepsEndpointAndRevision) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  s->FinalizeResult("companion_exec_read", reporting(ContextDelta{}));  // companion via_mobile
  Result failed;
  failed.RequestID = "req-1";
  failed.State = "failed";
  failed.Error = APIError{"X", "x", false, "not_executed", {}};
  Result r = s->FinalizeResult("mobile_status_get", failed);
  EXPECT_EQ(r.Context->StateRevision, 1u);
  EXPECT_TRUE(r.Context->Endpoint.empty());
  EXPECT_TRUE(r.Context->Cleared.empty());
  // Through Call as well: a refused call reports the same revision.
  r = s->Call(base::Context::Background(), ServiceFixture::call("no_such_operation"));
  EXPECT_EQ(r.Context->StateRevision, 1u);
}

TEST(ContextModel, Handover) {
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    ServiceFixture f;
    auto s = f.build("hybrid");
    ContextDelta stored;
    stored.Input.emplace()["held"] = "[]";
    stored.Screen = R"({"w":1})";
    Result r = s->FinalizeResult("mobile_status_get", reporting(stored));
    EXPECT_EQ(r.Context->Endpoint, "mobile");
    EXPECT_EQ(r.Context->Route, "direct");

    Result handover;
    handover.RequestID = "req-2";
    handover.State = "completed";
    handover.Result = verified ? R"({"handover_verified":true})" : R"({"handover_verified":false})";
    ContextDelta claim;
    claim.Endpoint = "companion";
    claim.Route = "via_mobile";
    handover.Context = claim;
    r = s->FinalizeResult("mobile_companion_handover", handover);
    if (verified) {
      EXPECT_EQ(r.Context->Endpoint, "companion");
      EXPECT_EQ(r.Context->Route, "direct");
      EXPECT_EQ(r.Context->Cleared, kAllCleared);
      EXPECT_EQ(r.Context->StateRevision, 2u);
    } else {
      EXPECT_TRUE(r.Context->Endpoint.empty());
      EXPECT_TRUE(r.Context->Cleared.empty());
      EXPECT_EQ(r.Context->StateRevision, 1u);
    }
    // What stays stored: clearing the input reports it only when it was kept.
    ContextDelta clear;
    clear.Cleared = {"input"};
    r = s->FinalizeResult("mobile_status_get", reporting(clear));
    EXPECT_EQ(r.Context->Cleared.empty(), verified);
  }
}

TEST(ContextModel, HybridEndpointReportMovesTheModel) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  Result r = s->FinalizeResult("companion_exec_read", reporting(ContextDelta{}));
  EXPECT_EQ(r.Context->Endpoint, "companion");
  EXPECT_EQ(r.Context->Route, "via_mobile");
  ContextDelta phone;
  phone.Endpoint = "mobile";
  r = s->FinalizeResult("mobile_status_get", reporting(phone));
  EXPECT_EQ(r.Context->Endpoint, "mobile");
  EXPECT_EQ(r.Context->Route, "via_mobile");
  EXPECT_EQ(r.Context->Cleared, kAllCleared);
  EXPECT_EQ(r.Context->StateRevision, 2u);
}

TEST(ContextModel, Cleared) {
  ServiceFixture f;
  auto s = f.build("companion");
  s->FinalizeResult("", Result{});
  ContextDelta input;
  input.Input.emplace()["held"] = R"(["shift"])";
  Result r = s->FinalizeResult("companion_exec_read", reporting(input));
  EXPECT_EQ(r.Context->StateRevision, 2u);
  ContextDelta clear;
  clear.Cleared = {"windows", "input", "windows", "bogus"};
  r = s->FinalizeResult("companion_exec_read", reporting(clear));
  EXPECT_EQ(r.Context->Cleared, std::vector<std::string>{"input"});
  EXPECT_EQ(r.Context->StateRevision, 3u);
  r = s->FinalizeResult("companion_exec_read", reporting(clear));
  EXPECT_TRUE(r.Context->Cleared.empty());
  EXPECT_EQ(r.Context->StateRevision, 3u);
}

TEST(ContextModel, SameInputIsNoChange) {
  ServiceFixture f;
  auto s = f.build("companion");
  ContextDelta a;
  a.Input.emplace()["pos"] = R"({"x":1,"y":2})";
  EXPECT_EQ(s->FinalizeResult("", reporting(a)).Context->StateRevision, 1u);
  ContextDelta b;
  b.Input.emplace()["pos"] = R"({ "y":2.0, "x":1 })";
  Result r = s->FinalizeResult("", reporting(b));
  EXPECT_EQ(r.Context->StateRevision, 1u);
  EXPECT_FALSE(r.Context->Input);
}

TEST(ContextModel, EmptyInputReplacesTheHeldInput) {
  ServiceFixture f;
  auto s = f.build("companion");
  ContextDelta held;
  held.Input.emplace()["held"] = R"(["shift"])";
  EXPECT_EQ(s->FinalizeResult("", reporting(held)).Context->StateRevision, 1u);
  ContextDelta empty;
  empty.Input.emplace();
  Result r = s->FinalizeResult("", reporting(empty));
  EXPECT_EQ(r.Context->StateRevision, 2u);
  ASSERT_TRUE(r.Context->Input);
  EXPECT_TRUE(r.Context->Input->empty());
  auto written = WriteContextDelta(*r.Context);
  ASSERT_TRUE(written) << written.error();
  EXPECT_NE(written->find(R"("input":{})"), std::string::npos) << *written;
  // Now held as empty: the same report is no change, and no report is none.
  r = s->FinalizeResult("", reporting(empty));
  EXPECT_EQ(r.Context->StateRevision, 2u);
  EXPECT_FALSE(r.Context->Input);
  // What is held is the empty object, not nothing: clearing it is reported.
  ContextDelta clear;
  clear.Cleared = {"input"};
  r = s->FinalizeResult("", reporting(clear));
  EXPECT_EQ(r.Context->Cleared, std::vector<std::string>{"input"});
}

TEST(ContextModel, TransportChangedFalseIsAChange) {
  ServiceFixture f;
  auto s = f.build("companion");
  s->FinalizeResult("", Result{});
  ContextDelta d;
  d.TransportChanged = false;
  Result r = s->FinalizeResult("", reporting(d));
  EXPECT_EQ(r.Context->StateRevision, 2u);
  ASSERT_TRUE(r.Context->TransportChanged);
  EXPECT_FALSE(*r.Context->TransportChanged);
}

TEST(ContextModel, RawMessageChanged) {
  EXPECT_FALSE(rawMessageChanged("", R"({"a":1})"));
  EXPECT_FALSE(rawMessageChanged("{", R"({"a":1})"));
  EXPECT_TRUE(rawMessageChanged(R"({"a":1})", ""));
  EXPECT_TRUE(rawMessageChanged(R"({"a":1})", "{"));
  EXPECT_FALSE(rawMessageChanged(R"({"a":1,"b":[1e0]})", R"({"b":[1],"a":1.0})"));
  EXPECT_TRUE(rawMessageChanged(R"({"a":2})", R"({"a":1})"));
}

InterceptResult claiming(Result r) {
  InterceptResult out;
  out.Claimed = true;
  out.Result = std::move(r);
  return out;
}

TEST(ContextModel, InterceptedResults) {
  ServiceFixture f;
  auto s = f.build("hybrid");
  Result accepted;
  accepted.State = "accepted";
  accepted.Result = R"({"phase":"starting"})";
  accepted.OperationRef = "op-1";
  accepted.StatusURL = "/v1/operations/op-1";
  accepted.Effect = "not_executed";
  accepted.Evidence = Evidence{"x", "y", "z"};
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) {
    return claiming(accepted);
  };
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  EXPECT_EQ(r.State, "accepted");
  EXPECT_EQ(r.RequestID, "req-1");
  EXPECT_TRUE(r.Result.empty());
  EXPECT_FALSE(r.Evidence);
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->Input->at("operation"), R"({"phase":"starting"})");

  Result array = accepted;
  array.Result = "[1]";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(array); };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "INTERCEPT_RESULT_INVALID");
  EXPECT_EQ(r.Error->Message, "intercepted operation progress was malformed");

  Result empty;
  empty.State = "completed";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(empty); };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "INTERCEPT_RESULT_INVALID");
  EXPECT_EQ(r.Error->Message, "intercepted operation result was malformed");
  EXPECT_EQ(r.Error->Effect, "unknown");
  EXPECT_FALSE(r.Error->Retryable);
  ASSERT_TRUE(r.Context);

  Result cancelled;
  cancelled.State = "cancelled";
  cancelled.Effect = "executed";
  cancelled.OperationRef = "op-1";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) {
    return claiming(cancelled);
  };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  EXPECT_EQ(r.State, "cancelled");
  EXPECT_TRUE(r.OperationRef.empty());
  ASSERT_TRUE(r.Evidence);
  EXPECT_EQ(r.Evidence->Kind, "operation_cancelled");
  EXPECT_EQ(r.Evidence->Source, "hybrid");
  EXPECT_EQ(r.Evidence->ObservedAt, "2026-01-02T03:04:05Z");

  Result failedWithoutEffect;
  failedWithoutEffect.State = "failed";
  failedWithoutEffect.Error = APIError{"X", "x", false, "", {}};
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) {
    return claiming(failedWithoutEffect);
  };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  EXPECT_EQ(r.Error->Code, "INTERCEPT_RESULT_INVALID");

  Result odd;
  odd.State = "pending";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(odd); };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  EXPECT_EQ(r.Error->Code, "INTERCEPT_RESULT_INVALID");

  Result done;
  done.State = "completed";
  done.Result = R"({"ok":1})";
  done.Effect = "executed";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(done); };
  r = s->Call(base::Context::Background(), ServiceFixture::call("mobile_companion_start"));
  EXPECT_EQ(r.State, "completed");
  EXPECT_TRUE(r.Effect.empty());
  EXPECT_EQ(r.Evidence->Kind, "operation_result");
}

TEST(ContextModel, InterceptedEndpointOperations) {
  ServiceFixture f;
  auto s = f.build(f.config("hybrid", {"endpoint.catalog.read", "endpoint.catalog.confirm"}));
  // A declared failure passes; an undeclared code gets the declared one.
  Result declared;
  declared.State = "failed";
  declared.Error = APIError{"ENDPOINT_BUSY", "busy", true, "not_executed", {}};
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) {
    return claiming(declared);
  };
  Result r =
      s->Call(base::Context::Background(), ServiceFixture::call("endpoint_catalog_snapshot"));
  EXPECT_EQ(r.Error->Code, "ENDPOINT_BUSY");
  Result undeclared = declared;
  undeclared.Error->Code = "SOMETHING_ELSE";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) {
    return claiming(undeclared);
  };
  r = s->Call(base::Context::Background(), ServiceFixture::call("endpoint_catalog_confirm"));
  EXPECT_EQ(r.Error->Code, "ENDPOINT_CONFIRMATION_REJECTED");
  EXPECT_EQ(r.Error->Message, "Endpoint catalog operation did not complete.");
  EXPECT_EQ(r.Error->Effect, "not_executed");
  ASSERT_TRUE(r.Context);
  // A completed result outside its response schema.
  Result wrong;
  wrong.State = "completed";
  wrong.Result = R"({"nothing":true})";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(wrong); };
  r = s->Call(base::Context::Background(), ServiceFixture::call("endpoint_events_poll"));
  EXPECT_EQ(r.Error->Code, "ENDPOINT_CONTEXT_UNAVAILABLE");
}

TEST(ContextModel, InterceptedEndpointCompletion) {
  // A completed endpoint catalog operation is evidenced without a source and
  // stands for the companion reached directly (on a hybrid session because
  // the normalised delta says so).
  for (std::string type : {"hybrid", "companion"}) {
    SCOPED_TRACE(type);
    ServiceFixture f;
    auto s = f.build(f.config(type, {"endpoint.catalog.read", "endpoint.catalog.confirm"}));
    Result ack;
    ack.State = "completed";
    ack.Result = R"({"confirmation_epoch":"sha256:)" + std::string(64, 'a') +
                 R"(","acknowledged_confirmation_sequence":1})";
    ack.Effect = "executed";
    f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(ack); };
    Result r =
        s->Call(base::Context::Background(), ServiceFixture::call("endpoint_confirmation_ack"));
    ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
    EXPECT_TRUE(r.Effect.empty());
    ASSERT_TRUE(r.Evidence);
    EXPECT_EQ(r.Evidence->Kind, "endpoint_catalog");
    EXPECT_EQ(r.Evidence->Source, "");
    EXPECT_EQ(r.Evidence->ObservedAt, "2026-01-02T03:04:05Z");
    ASSERT_TRUE(r.Context);
    EXPECT_EQ(r.Context->StateRevision, 1u);
    EXPECT_EQ(r.Context->Endpoint, "companion");
    EXPECT_EQ(r.Context->Route, "direct");
    // The model now stands there: the next one reports no move.
    r = s->Call(base::Context::Background(), ServiceFixture::call("endpoint_confirmation_ack"));
    ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
    EXPECT_TRUE(r.Context->Endpoint.empty());
    EXPECT_EQ(r.Context->StateRevision, 1u);
  }
}

TEST(ContextModel, EndpointCompletionAfterTheModelMoved) {
  // On a hybrid session whose model stands at the mobile endpoint, an
  // endpoint catalog operation the interceptor completed moves the model to
  // the companion reached directly. It stays completed: the move is reported
  // by endpoint and route (a move always empties the four fields, which the
  // closed response shape has no member for), and the model is emptied.
  ServiceFixture f;
  auto s = f.build(f.config("hybrid", {"endpoint.catalog.read", "endpoint.catalog.confirm"}));
  ASSERT_TRUE(s->Discovery());
  ContextDelta held;
  held.Input.emplace()["held"] = R"(["ctrl"])";
  EXPECT_EQ(s->FinalizeResult("mobile_status_get", reporting(held)).Context->StateRevision, 2u);

  Result ack;
  ack.State = "completed";
  ack.Result = R"({"confirmation_epoch":"sha256:)" + std::string(64, 'a') +
               R"(","acknowledged_confirmation_sequence":1})";
  f.interceptor->OnIntercept = [&](const base::Context&, const Call&) { return claiming(ack); };
  Result r =
      s->Call(base::Context::Background(), ServiceFixture::call("endpoint_confirmation_ack"));
  ASSERT_EQ(r.State, "completed") << (r.Error ? r.Error->Code : "");
  EXPECT_EQ(r.Result, ack.Result);
  ASSERT_TRUE(r.Context);
  EXPECT_EQ(r.Context->StateRevision, 3u);
  EXPECT_EQ(r.Context->Endpoint, "companion");
  EXPECT_EQ(r.Context->Route, "direct");
  EXPECT_TRUE(r.Context->Cleared.empty());
  auto written = WriteResult(r);
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(s->Registry()->ValidateCompletedResponse("endpoint_confirmation_ack", *written));

  // The model moved and was emptied: the same input is news again.
  r = s->FinalizeResult("mobile_status_get", reporting(held));
  EXPECT_EQ(r.Context->StateRevision, 4u);
  ASSERT_TRUE(r.Context->Input);
  EXPECT_TRUE(r.Context->Endpoint.empty());
}

}  // namespace
}  // namespace linkapi
