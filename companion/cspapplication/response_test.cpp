#include "companion/cspapplication/response.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/cspapplication/writer.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

const std::string kContext =
    R"("context_delta":{"state_revision":4,"observed_at":"2026-01-01T00:00:00.5Z"})";
const std::string kEvidence =
    R"("evidence":{"kind":"screen","observed_at":"2026-01-01T00:00:00Z","x":[1]})";
const std::string kError =
    R"("error":{"code":"E_1","message":"m","retryable":false,"effect":"not_executed"})";

std::string Doc(std::string_view state, std::string_view members) {
  return R"({"request_id":"req-1","state":")" + std::string(state) + "\"" +
         (members.empty() ? "" : ",") + std::string(members) + "}";
}

std::string ErrorWith(std::string_view members) {
  return R"("error":{)" + std::string(members) + "}," + kContext;
}

TEST(CallResponse, Validate) {
  std::string details33 = R"("details":{)";
  for (int i = 0; i < 33; ++i) details33 += (i ? ",\"d" : "\"d") + std::to_string(i) + "\":0";
  details33 += "}";
  struct Case {
    std::string document;
    base::Error want;
  } cases[] = {
      {Doc("completed", R"("result":{},)" + kEvidence + "," + kContext), {}},
      {Doc("completed", R"("result":{},)" + kContext), ErrCompletedCallResponse},
      {Doc("completed", R"("result":{},)" + kEvidence), ErrCompletedCallResponse},
      {Doc("completed", R"("result":[],)" + kEvidence + "," + kContext), ErrCompletedCallResponse},
      {Doc("completed", R"("result":null,)" + kEvidence + "," + kContext),
       ErrCompletedCallResponse},
      {Doc("failed", kError + "," + kContext), {}},
      {Doc("failed", kError), ErrFailedCallResponse},
      {Doc("failed", kError + R"(,"result":{},)" + kContext), ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"E","message":"m","effect":"unknown")")),
       ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"E","message":"m","retryable":null,"effect":"unknown")")),
       ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"1E","message":"m","retryable":true,"effect":"unknown")")),
       ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"Ea","message":"m","retryable":true,"effect":"unknown")")),
       ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"E","message":")" + std::string(1025, 'm') +
                               R"(","retryable":true,"effect":"unknown")")),
       ErrFailedCallResponse},
      {Doc("failed", ErrorWith(R"("code":"E","message":")" + std::string(1024, 'm') +
                               R"(","retryable":true,"effect":"unknown")")),
       {}},
      {Doc("failed", ErrorWith(R"("code":"E","message":"m","retryable":true,"effect":"unknown",)" +
                               details33)),
       ErrFailedCallResponse},
      {Doc("failed",
           ErrorWith(R"("code":"E","message":"m","retryable":true,"effect":"unknown","x":1)")),
       ErrFailedCallResponse},
      {Doc("accepted",
           R"("operation_ref":"op_1","status_url":"/v1/operations/op_1","effect":"unknown",)" +
               kContext),
       {}},
      {Doc("accepted", R"("operation_ref":"op_1","status_url":")" + std::string(257, 'u') +
                           R"(","effect":"unknown",)" + kContext),
       ErrAcceptedCallResponse},
      {Doc("accepted",
           R"("operation_ref":"op_1","status_url":"/s","effect":"executed",)" + kContext),
       ErrAcceptedCallResponse},
      {Doc("cancelled", R"("effect":"executed",)" + kContext), {}},
      {Doc("cancelled",
           R"("effect":"executed","evidence":{"observed_at":"2026-01-01T00:00:00Z"},)" + kContext),
       ErrCallResponseEvidence},
      {Doc("cancelled", R"("effect":"executed","result":7,)" + kContext), ErrCancelledCallResponse},
      {Doc("paused", kContext), ErrUnknownCallResponseState},
      {R"({"request_id":"req-2","state":"failed",)" + kError + "," + kContext + "}",
       ErrCallResponse},
      {Doc("failed", kError + "," + kContext + R"(,"extra":1)"), ErrCallResponse},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateCallResponse(c.document, "req-1");
    if (c.want) {
      EXPECT_TRUE(testkit::IsError(err, c.want)) << err << "\n" << c.document.substr(0, 300);
    } else {
      EXPECT_FALSE(err) << err << "\n" << c.document.substr(0, 300);
    }
  }
  EXPECT_TRUE(testkit::IsError(ValidateCallResponse("{}", "req 1"), ErrCallResponseRequestID));
}

TEST(CallResponse, ContextRule) {
  auto context = [](std::string_view extra) {
    return R"({"state_revision":1,"observed_at":"2026-01-01T00:00:00Z")" + std::string(extra) + "}";
  };
  struct Case {
    std::string raw;
    bool valid;
  } cases[] = {
      {context(""), true},
      {context(R"(,"cleared":["input","screen","windows","active_window"])"), true},
      {context(R"(,"cleared":["input","screen","windows","active_window","input"])"), false},
      {context(R"(,"cleared":["input","input"])"), false},
      {context(R"(,"cleared":["mouse"])"), false},
      {context(R"(,"endpoint":"mobile","route":"via_mobile")"), true},
      {context(R"(,"endpoint":"desktop")"), false},
      {context(R"(,"route":"relay")"), false},
      {context(R"(,"screen":[])"), false},
      {context(R"(,"screen":{"w":1})"), true},
      {R"({"state_revision":9007199254740991,"observed_at":"2026-01-01T00:00:00+02:00"})", true},
      {R"({"state_revision":9007199254740992,"observed_at":"2026-01-01T00:00:00Z"})", false},
      {R"({"observed_at":"2026-01-01T00:00:00Z"})", false},
      {R"({"state_revision":1,"observed_at":"2026-02-30T00:00:00Z"})", false},
      {R"({"state_revision":1,"observed_at":"2026-01-01 00:00:00Z"})", false},
      {R"({"state_revision":1,"observed_at":"2026-01-01T00:00:00.1234567891Z"})", false},
      {"", false},
      {"{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validResponseContext(c.raw), c.valid) << c.raw;
}

TEST(FailedCall, BuiltDocumentValidates) {
  const base::WallTime now = base::WallTime::FromUnixMillis(1767225600120);
  auto doc = FailedCallPayload("req-1", "CALL_INVALID", "Call <rejected> & more", "not_executed",
                               false, now);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(
      *doc,
      R"({"context_delta":{"observed_at":"2026-01-01T00:00:00.12Z","state_revision":0},)"
      R"("error":{"code":"CALL_INVALID","effect":"not_executed","message":"Call \u003crejected\u003e \u0026 more","retryable":false},)"
      R"("request_id":"req-1","state":"failed"})");
  EXPECT_FALSE(ValidateCallResponse(*doc, "req-1"));

  const std::string_view given[] = {
      R"( {"state_revision": 9, "observed_at": "2026-01-01T00:00:00Z"} )"};
  auto withContext = FailedCallPayload("req-1", "E", "m", "unknown", true, now, given);
  ASSERT_TRUE(withContext) << withContext.error();
  EXPECT_NE(withContext->find(
                R"("context_delta":{"state_revision":9,"observed_at":"2026-01-01T00:00:00Z"})"),
            std::string::npos)
      << *withContext;
  EXPECT_FALSE(ValidateCallResponse(*withContext, "req-1"));
}

TEST(FailedCall, Refusals) {
  const base::WallTime now = base::WallTime::FromUnixMillis(1);
  for (auto [code, effect] : {std::pair{"call_invalid", "not_executed"}, std::pair{"E", "maybe"}})
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(FailedCallPayload("r", code, "m", effect, false, now)),
                         ErrFailedCallProjection));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(FailedCallPayload("r r", "E", "m", "unknown", false, now)),
                       ErrFailedCallProjection));
  const std::string_view two[] = {"{}", "{}"};
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(FailedCallPayload("r", "E", "m", "unknown", false, now, two)),
      ErrFailedCallContextProjection));
  const std::string_view bad[] = {R"({"state_revision":1})"};
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(FailedCallPayload("r", "E", "m", "unknown", false, now, bad)),
      ErrFailedCallContextProjection));
}

TEST(Writer, Escapes) {
  std::string out;
  AppendJSONString(out, "<a>&\"\\\n\x01\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9/");
  EXPECT_EQ(out, R"("\u003ca\u003e\u0026\"\\\n\u0001\u2028\u2029)"
                 "\xc3\xa9"
                 R"(/")");
  JSONObjectWriter w;
  w.Uint("b", 1);
  w.Null("a");
  w.Raw("c", " [ 1 , \"<\" ] ");
  EXPECT_EQ(w.Finish(), R"({"a":null,"b":1,"c":[1,"\u003c"]})");
}

}  // namespace
}  // namespace cspapplication
