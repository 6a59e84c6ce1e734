// Native account API requests: identifiers and nonces on their own, then the
// POST against the fake of the account API (every token and proof checked
// there with jose) with answers injected per request.
#include "companion/accountapi/native_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"

#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/contexts.h"
#include "testkit/freedmemory/freed_memory.h"

namespace accountapi {
namespace {

using testing::AccountAPITest;
using testing::kBg;

class FixedRandom : public base::Random {
 public:
  explicit FixedRandom(base::Bytes bytes) : bytes_(std::move(bytes)) {}
  void Fill(base::MutableByteView buf) override {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = bytes_[i % bytes_.size()];
  }

 private:
  base::Bytes bytes_;
};

base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(AccountRequestID, MatchesTheKnownAnswers) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/accountapi/testdata/request_ids.txt");
  int rows = 0;
  for (std::string raw, want; in >> raw >> want; ++rows) {
    FixedRandom random(FromHex(raw));
    auto id = newAccountRequestID(random);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, want) << raw;
    EXPECT_TRUE(isAccountRequestID(*id));
  }
  EXPECT_GT(rows, 0);
}

TEST(AccountRequestID, IsFreshVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newAccountRequestID();
    ASSERT_TRUE(id) << id.error();
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    EXPECT_TRUE(isAccountRequestID(*id)) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
  for (std::string_view bad :
       {"00000000-0000-4000-8000-00000000000A", "00000000-0000-3000-8000-000000000000",
        "00000000-0000-4000-c000-000000000000", "000000000000-4000-8000-0000000000000",
        "00000000-0000-4000-8000-0000000000000"})
    EXPECT_FALSE(isAccountRequestID(bad)) << bad;
}

TEST(ResourceNonce, IsExactlyThirtyTwoBytesOfStrictBase64url) {
  const std::string valid = base::EncodeBase64url(base::Bytes(32, 0x5a));
  ASSERT_EQ(valid.size(), 43u);
  std::string trailingBits = valid;
  trailingBits.back() = 'B';  // a non-zero unused bit
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {valid, true},
      {valid.substr(0, 42), false},
      {valid + "A", false},
      {trailingBits, false},
      {valid.substr(0, 42) + "=", false},
      {valid.substr(0, 42) + "+", false},
      {std::string(43, '+'), false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(resourceNonce(r.text), r.ok) << r.text;
}

TEST(NativeErrorCode, ReadsOnlyAnObjectOfExactlyTheErrorMember) {
  struct Row {
    std::string body;
    std::string code;
  } rows[] = {
      {R"({"error":"use_dpop_nonce"})", "use_dpop_nonce"},
      {R"( {"error":"x"} )", "x"},
      {R"({"error":"x","error_description":"y"})", ""},
      {R"({"error":"x","error":"x"})", ""},
      {R"({"ERROR":"x"})", ""},
      {R"({"error":1})", ""},
      {R"({"error":null})", ""},
      {R"({"error":"x"} {})", ""},
      {R"([])", ""},
      {"", ""},
      {R"({"error":")" + std::string(4090, 'a') + R"("})", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(nativeErrorCode(base::AsBytes(r.body)), r.code) << r.body;
}

TEST(NativeEndpoints, BoundEachPath) {
  struct Row {
    std::string_view path;
    std::size_t request, response;
    bool everyStatus;
  } rows[] = {
      {kAssignmentPath, 8192, 65536, false},      {kServiceGrantPath, 8192, 65536, false},
      {kRevokePath, 8192, 65536, false},          {kPresentationPath, 8192, 196608, false},
      {kDisplayProfilePath, 8192, 196608, false}, {kRuntimeReservePath, 16384, 16384, true},
      {kRuntimeCommitPath, 16384, 16384, true},
  };
  for (const Row& r : rows) {
    const nativeEndpoint* e = findNativeEndpoint(r.path);
    ASSERT_NE(e, nullptr) << r.path;
    EXPECT_EQ(e->requestLimit, r.request) << r.path;
    EXPECT_EQ(e->responseLimit, r.response) << r.path;
    EXPECT_EQ(e->everyStatus, r.everyStatus) << r.path;
  }
  for (std::string_view other :
       {kContextsPath, std::string_view("/api/native/v1/assignment/"),
        std::string_view("/api/native/v1/runtime/renew"), std::string_view("")})
    EXPECT_EQ(findNativeEndpoint(other), nullptr) << other;
}

TEST(APIOrigin, IsAnHTTPSOriginWithoutPath) {
  EXPECT_TRUE(apiOriginValid("https://api.telvora.com"));
  EXPECT_TRUE(apiOriginValid("https://127.0.0.1:8443"));
  for (std::string_view bad : {"https://api.telvora.com/", "https://api.telvora.com/api",
                               "http://api.telvora.com", "https://API.telvora.com", ""})
    EXPECT_FALSE(apiOriginValid(bad)) << bad;
}

// ---- against the fake ----

class NativeRequest : public AccountAPITest {};

TEST_F(NativeRequest, AnAcceptedPostIsCheckedByTheServiceAndReturned) {
  const std::string body = Body();
  auto r = ASSERT_VALUE(Post(kAssignmentPath, body));
  EXPECT_EQ(r.status, 200u);
  const std::string id = body.substr(body.find("request_id") + 13, 36);
  EXPECT_NE(std::string(base::AsString(r.body.view())).find(id), std::string::npos);
  EXPECT_EQ(api_.Log(), std::vector<std::string>{"POST /api/native/v1/assignment ok -"});
}

TEST_F(NativeRequest, BodiesOutsideThePathsBoundsAreRefusedBeforeSending) {
  const std::string id = ASSERT_VALUE(newAccountRequestID());
  auto sized = [&](std::size_t n) {
    std::string s = R"({"request_id":")" + id + R"(","pad":")";
    s += std::string(n - s.size() - 2, 'p');
    return s + "\"}";
  };
  struct Row {
    std::string_view path;
    std::string body;
  } rows[] = {
      {kAssignmentPath, sized(8193)},
      {kRevokePath, sized(8193)},
      {kRuntimeReservePath, sized(16385)},
      {kAssignmentPath, ""},
      {kServiceGrantPath, ""},
      {kRevokePath, ""},
      {kPresentationPath, ""},
      {kDisplayProfilePath, ""},
      {kRuntimeReservePath, ""},
      {kRuntimeCommitPath, ""},
      {kContextsPath, Body()},
      {"/api/native/v1/other", Body()},
  };
  for (const Row& r : rows)
    EXPECT_RESULT_ERROR(Post(r.path, r.body), ErrAuthenticationRejected) << r.path;
  EXPECT_TRUE(api_.Log().empty());

  auto big = ASSERT_VALUE(Post(kRuntimeReservePath, sized(16384)));
  EXPECT_EQ(big.status, 200u);
  auto eight = ASSERT_VALUE(Post(kAssignmentPath, sized(8192)));
  EXPECT_EQ(eight.status, 200u);
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/runtime/reserve ok -",
                                                  "POST /api/native/v1/assignment ok -"}));
}

TEST_F(NativeRequest, AnOriginWithAPathOrTrailingSlashSendsNothing) {
  for (const std::string& suffix : {std::string("/"), std::string("/api")}) {
    nativeRequester r = requesterOf(*client_);
    r.apiOrigin += suffix;
    const std::string body = Body();
    EXPECT_RESULT_ERROR(postNativeAccountResponse(r, kBg, kAssignmentPath, base::AsBytes(body),
                                                  &lent_.tokens, &lent_.key, lent_.snapshot),
                        ErrAuthenticationRejected)
        << suffix;
  }
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(NativeRequest, TheBodyOnlyFormTakesOnlyAssignmentAndServiceGrant) {
  const std::string body = Body();
  for (std::string_view path : {kRevokePath, kPresentationPath, kRuntimeReservePath})
    EXPECT_RESULT_ERROR(postNativeAccount(*client_, kBg, path, base::AsBytes(body), &lent_.tokens,
                                          &lent_.key, lent_.snapshot),
                        ErrAuthenticationRejected)
        << path;
  EXPECT_TRUE(api_.Log().empty());
  auto got = ASSERT_VALUE(postNativeAccount(*client_, kBg, kServiceGrantPath, base::AsBytes(body),
                                            &lent_.tokens, &lent_.key, lent_.snapshot));
  EXPECT_FALSE(got.empty());
}

TEST_F(NativeRequest, MissingInputsAStaleSnapshotOrAnotherKeyAreRefusedBeforeSending) {
  const std::string body = Body();
  const auto bytes = base::AsBytes(body);
  EXPECT_RESULT_ERROR(postNativeAccountResponse(*client_, kBg, kAssignmentPath, bytes, nullptr,
                                                &lent_.key, lent_.snapshot),
                      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(postNativeAccountResponse(*client_, kBg, kAssignmentPath, bytes,
                                                &lent_.tokens, nullptr, lent_.snapshot),
                      ErrAuthenticationRejected);
  const DPoPKey other = ASSERT_VALUE(accountsignin::NewDPoPKey());
  EXPECT_RESULT_ERROR(postNativeAccountResponse(*client_, kBg, kAssignmentPath, bytes,
                                                &lent_.tokens, &other, lent_.snapshot),
                      ErrAuthenticationRejected);
  ASSERT_FALSE(client_->Logout());
  EXPECT_RESULT_ERROR(Post(kAssignmentPath, body), ErrAuthenticationRejected);
  EXPECT_TRUE(api_.Log().empty());
}

TEST_F(NativeRequest, NoAccountTimeSendsNothing) {
  time_->Set(base::WallTime());
  EXPECT_RESULT_ERROR(Post(kAssignmentPath, Body()), ErrTimeUnavailable);
  EXPECT_TRUE(api_.Log().empty());
}

// The status table, one row per answer; each is the only request sent.
TEST_F(NativeRequest, TheStatusTable) {
  struct Row {
    std::string_view path;
    std::string fault;
    std::optional<base::Error> want;  // none: a response
    unsigned status = 200;
    std::string body = "";  // of a response, when given
  } rows[] = {
      {kAssignmentPath, R"({"status":401,"error":"reauthentication_required"})",
       ErrRenewalUncertain},
      {kAssignmentPath, R"({"status":401,"error":"instance_revoked"})", ErrRenewalUncertain},
      {kAssignmentPath, R"({"status":401,"error":"invalid_token"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":401,"raw":""})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":503,"error":"anything"})", ErrServiceUnavailable},
      {kAssignmentPath, R"({"status":503,"raw":""})", ErrServiceUnavailable},
      {kAssignmentPath, R"({"status":503,"raw":"<html>busy</html>"})", ErrServiceUnavailable},
      {kAssignmentPath, R"({"status":409,"error":"request_conflict"})", ErrContextChanged},
      {kAssignmentPath, R"({"status":409,"error":"assignment_changed"})", ErrAssignmentChanged},
      {kAssignmentPath, R"({"status":409,"error":"revocation_pending"})", ErrRevocationPending},
      {kAssignmentPath, R"({"status":409,"error":"assignment_unavailable"})",
       ErrServiceUnavailable},
      {kAssignmentPath, R"({"status":409,"error":"other"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":409,"json":{"error":"assignment_changed","detail":1}})",
       ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":410,"error":"request_expired"})", ErrRequestExpired},
      {kAssignmentPath, R"({"status":410,"error":"gone"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":400,"error":"request_expired"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":404,"error":"not_found"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":500,"error":"server_error"})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":502,"raw":""})", ErrAuthenticationRejected},
      {kAssignmentPath, R"({"status":202,"json":{"state":"pending"}})", ErrAuthenticationRejected},
      {kPresentationPath, R"({"status":202,"raw":""})", ErrAuthenticationRejected},
      {kRevokePath, R"({"status":202,"json":{"state":"pending"}})", std::nullopt, 202},
      {kRuntimeReservePath, R"({"status":409,"error":"slot_taken"})", std::nullopt, 409,
       R"({"error":"slot_taken"})"},
      {kRuntimeCommitPath, R"({"status":503,"raw":""})", std::nullopt, 503},
      {kServiceGrantPath, R"({"status":200,"raw":"{}"})", std::nullopt, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Faults("[" + r.fault + "]"));
    auto got = Post(r.path, Body());
    if (r.want) {
      EXPECT_RESULT_ERROR(got, *r.want);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, r.status);
      if (!r.body.empty()) {
        EXPECT_EQ(base::AsString(got->body.view()), r.body);
      }
    }
    EXPECT_EQ(api_.Log(), std::vector<std::string>{"POST " + std::string(r.path) + " ok -"});
  }
}

TEST_F(NativeRequest, ARedirectIsTheAnswerAndIsNotFollowed) {
  ASSERT_TRUE(api_.Faults(R"([{"status":302,"raw":"","headers":[["Location",")" + api_.Origin() +
                          R"(/api/native/v1/service-grant"]]}])"));
  EXPECT_RESULT_ERROR(Post(kAssignmentPath, Body()), ErrAuthenticationRejected);
  EXPECT_EQ(api_.Log(), std::vector<std::string>{"POST /api/native/v1/assignment ok -"});
}

TEST_F(NativeRequest, TheServicesNonceIsSentOnceMore) {
  ASSERT_TRUE(api_.Config(R"({"nonce":true})"));
  const std::string nonce = ASSERT_VALUE(api_.Nonce() ? base::Result<std::string>(*api_.Nonce())
                                                      : base::Fail(base::Error::New("no nonce")));
  auto r = ASSERT_VALUE(Post(kAssignmentPath, Body()));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/assignment refused:nonce -",
                                                  "POST /api/native/v1/assignment ok " + nonce}));
}

TEST_F(NativeRequest, TheAnswerToTheSecondSendIsTheLast) {
  struct Row {
    std::string fault;
    base::Error want;
  } rows[] = {
      {R"({"status":401,"error":"use_dpop_nonce","headers":[["DPoP-Nonce",")" +
           base::EncodeBase64url(base::Bytes(32, 7)) + R"("]]})",
       ErrAuthenticationRejected},
      {R"({"status":401,"error":"reauthentication_required"})", ErrRenewalUncertain},
      {R"({"status":401,"error":"instance_revoked"})", ErrRenewalUncertain},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Config(R"({"nonce":true})"));
    ASSERT_TRUE(
        api_.Faults("[" + r.fault + "]"));  // answers the second send, the first is challenged
    EXPECT_RESULT_ERROR(Post(kAssignmentPath, Body()), r.want);
    auto log = api_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find(" ok "), std::string::npos) << log[1];
  }
}

// Only a 401 {"error":"use_dpop_nonce"} with exactly one 43-character nonce
// is sent again.
TEST_F(NativeRequest, TheNonceRetryRows) {
  const std::string n43 = base::EncodeBase64url(base::Bytes(32, 0x11));
  const std::string n42 = n43.substr(0, 42);
  const std::string other43 = base::EncodeBase64url(base::Bytes(32, 0x22));
  auto challenge = [](unsigned status, const std::string& body,
                      const std::vector<std::string>& nonces) {
    std::string headers;
    for (const auto& n : nonces)
      headers += std::string(headers.empty() ? "" : ",") + R"(["DPoP-Nonce",")" + n + "\"]";
    return R"({"status":)" + std::to_string(status) + R"(,"raw":)" + body + R"(,"headers":[)" +
           headers + "]}";
  };
  const std::string plain = R"("{\"error\":\"use_dpop_nonce\"}")";
  struct Row {
    std::string name;
    std::string fault;
    bool retried;
  } rows[] = {
      {"43 characters under 401", challenge(401, plain, {n43}), true},
      {"42 characters", challenge(401, plain, {n42}), false},
      {"two nonce headers", challenge(401, plain, {n43, other43}), false},
      {"no nonce header", challenge(401, plain, {}), false},
      {"an extra member",
       challenge(401, R"("{\"error\":\"use_dpop_nonce\",\"error_description\":\"x\"}")", {n43}),
       false},
      {"another error", challenge(401, R"("{\"error\":\"invalid_token\"}")", {n43}), false},
      {"under 400", challenge(400, plain, {n43}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Faults("[" + r.fault + "]"));
    auto got = Post(kAssignmentPath, Body());
    auto log = api_.Log();
    if (r.retried) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, 200u);
      EXPECT_EQ(log, (std::vector<std::string>{"POST /api/native/v1/assignment ok -",
                                               "POST /api/native/v1/assignment ok " + n43}));
    } else {
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected);
      EXPECT_EQ(log.size(), 1u);
    }
  }
}

TEST_F(NativeRequest, AnswersAreBoundedPerPath) {
  struct Row {
    std::string_view path;
    std::size_t size;
    bool ok;
  } rows[] = {
      {kAssignmentPath, 65536, true},     {kAssignmentPath, 65537, false},
      {kRevokePath, 65537, false},        {kPresentationPath, 196608, true},
      {kPresentationPath, 196609, false}, {kDisplayProfilePath, 196608, true},
      {kRuntimeCommitPath, 16384, true},  {kRuntimeCommitPath, 16385, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.size));
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Faults(R"([{"size":)" + std::to_string(r.size) + "}]"));
    auto got = Post(r.path, Body());
    if (r.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->body.size(), r.size);
    } else {
      EXPECT_RESULT_ERROR(got, ErrServiceUnavailable);
    }
  }
}

TEST_F(NativeRequest, ASignOutWhileInFlightDiscardsTheAnswer) {
  const std::string marker = "answer-for-a-signed-out-account-5f1c";
  ASSERT_TRUE(
      api_.Faults(R"([{"hold":true,"status":200,"raw":"{\"marker\":\")" + marker + R"(\"}"}])"));
  const std::string body = Body();
  std::optional<base::Result<nativeAccountResponse>> got;
  {
    testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
    std::thread request([&] { got.emplace(Post(kAssignmentPath, body)); });
    const bool held = api_.WaitHeld().has_value();
    EXPECT_TRUE(held);
    EXPECT_FALSE(client_->Logout());
    EXPECT_TRUE(api_.Release());
    request.join();
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
  ASSERT_TRUE(got);
  EXPECT_RESULT_ERROR(*got, ErrContextChanged);
}

TEST_F(NativeRequest, ACancelledContextEndsTheRequest) {
  ASSERT_TRUE(api_.Faults(R"([{"hold":true}])"));
  auto [ctx, cancel] = base::WithCancel(kBg);
  std::optional<base::Result<nativeAccountResponse>> got;
  const std::string body = Body();
  std::thread request([&] {
    got.emplace(postNativeAccountResponse(*client_, ctx, kAssignmentPath, base::AsBytes(body),
                                          &lent_.tokens, &lent_.key, lent_.snapshot));
  });
  EXPECT_TRUE(api_.WaitHeld());
  cancel();
  request.join();
  EXPECT_TRUE(api_.Release());
  ASSERT_TRUE(got);
  EXPECT_RESULT_ERROR(*got, ErrServiceUnavailable);
}

// The time limit bounds each send on its own: a nonce retry gets its own
// 30 s, however long the first send took.
TEST_F(NativeRequest, EachSendHasItsOwnTimeLimit) {
  const std::string nonce = base::EncodeBase64url(base::Bytes(32, 0x33));
  ASSERT_TRUE(api_.Faults(R"([{"hold":true,"status":401,"raw":"{\"error\":\"use_dpop_nonce\"}",)"
                          R"("headers":[["DPoP-Nonce",")" +
                          nonce + R"("]]},{"hold":true}])"));
  base::ManualContinuousClock clock;
  nativeRequester requester = requesterOf(*client_);
  requester.clock = &clock;
  const std::string body = Body();
  std::optional<base::Result<nativeAccountResponse>> got;
  std::thread request([&] {
    got.emplace(postNativeAccountResponse(requester, kBg, kAssignmentPath, base::AsBytes(body),
                                          &lent_.tokens, &lent_.key, lent_.snapshot));
  });
  EXPECT_TRUE(api_.WaitHeld());
  clock.Advance(std::chrono::seconds(20));
  EXPECT_TRUE(api_.Release());
  EXPECT_TRUE(api_.WaitHeld());
  clock.Advance(std::chrono::seconds(15));  // 35 s in all, 15 s into the second send
  EXPECT_TRUE(api_.Release());
  request.join();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error();
  EXPECT_EQ((*got)->status, 200u);
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/assignment ok -",
                                                  "POST /api/native/v1/assignment ok " + nonce}));
}

TEST_F(NativeRequest, ASendLongerThanTheTimeLimitEnds) {
  ASSERT_TRUE(api_.Faults(R"([{"hold":true}])"));
  base::ManualContinuousClock clock;
  nativeRequester requester = requesterOf(*client_);
  requester.clock = &clock;
  const std::string body = Body();
  std::optional<base::Result<nativeAccountResponse>> got;
  std::thread request([&] {
    got.emplace(postNativeAccountResponse(requester, kBg, kAssignmentPath, base::AsBytes(body),
                                          &lent_.tokens, &lent_.key, lent_.snapshot));
  });
  EXPECT_TRUE(api_.WaitHeld());
  clock.Advance(kNativeRequestTimeLimit);
  request.join();
  EXPECT_TRUE(api_.Release());
  ASSERT_TRUE(got);
  EXPECT_RESULT_ERROR(*got, ErrServiceUnavailable);
}

// Whatever the transport read of an answer is wiped once the caller drops it.
TEST_F(NativeRequest, AnAnswerLeavesNoCopyInFreedMemory) {
  const std::string marker = "answer-that-the-caller-drops-8c2e";
  ASSERT_TRUE(api_.Faults(R"([{"status":200,"raw":"{\"marker\":\")" + marker + R"(\"}"}])"));
  const std::string body = Body();
  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
  {
    auto got = Post(kAssignmentPath, body);
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(base::AsString(got->body.view()).find(marker), std::string_view::npos);
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

// The access token goes out in the Authorization header; no copy of it is
// left behind in freed memory, whether the request (a POST or the contexts
// GET) was sent or not.
TEST_F(NativeRequest, TheAccessTokenLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(api_.Config(R"({"nonce":true})"));  // two sends
  const std::string body = Body();
  const std::string access = lent_.tokens.access;
  ASSERT_GT(access.size(), 64u);
  const std::string marker = access.substr(access.size() - 48);
  {
    testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
    auto got = Post(kAssignmentPath, body);
    ASSERT_TRUE(got) << got.error();
    got->body.Clear();
    clientRequests requests(client_);  // the contexts GET, over the same layer
    auto listed = fetchContexts(kBg, *client_, requests, lent_);
    ASSERT_TRUE(listed) << listed.error();
    time_->Set(base::WallTime());  // refused by the account time transport, unsent
    nativeRequester requester = requesterOf(*client_);
    requester.now = [] { return base::WallTime::FromUnixMillis(1'700'000'000'000); };
    EXPECT_RESULT_ERROR(
        postNativeAccountResponse(requester, kBg, kAssignmentPath, base::AsBytes(body),
                                  &lent_.tokens, &lent_.key, lent_.snapshot),
        ErrTimeUnavailable);
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
  EXPECT_EQ(api_.Log().size(), 4u);
}

// The shared exchange also reads: a GET carries no body and no body hash,
// and takes the same nonce retry.
TEST_F(NativeRequest, AGetThroughTheSharedExchange) {
  ASSERT_TRUE(api_.Config(R"({"nonce":true})"));
  auto got = ASSERT_VALUE(exchangeNativeAccount(kBg, requesterOf(*client_),
                                                {"GET", kContextsPath, {}, 65536}, &lent_.tokens,
                                                &lent_.key, lent_.snapshot));
  EXPECT_EQ(got.status, 200u);
  EXPECT_NE(base::AsString(got.body.view()).find("\"principal_id\""), std::string_view::npos);
  auto log = api_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "GET /api/native/v1/contexts refused:nonce -");
  EXPECT_TRUE(log[1].starts_with("GET /api/native/v1/contexts ok ")) << log[1];
  const std::string body = Body();
  EXPECT_RESULT_ERROR(exchangeNativeAccount(kBg, requesterOf(*client_),
                                            {"GET", kContextsPath, base::AsBytes(body), 65536},
                                            &lent_.tokens, &lent_.key, lent_.snapshot),
                      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(
      exchangeNativeAccount(kBg, requesterOf(*client_), {"PUT", kContextsPath, {}, 65536},
                            &lent_.tokens, &lent_.key, lent_.snapshot),
      ErrAuthenticationRejected);
  EXPECT_EQ(api_.Log().size(), 2u);
}

}  // namespace
}  // namespace accountapi
