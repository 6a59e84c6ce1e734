// The contexts GET over a scripted transport: the requests it sends, the
// nonce retry, the status table and the body bound.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountapi/account_testing.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspwire/json.h"
#include "testkit/error_assert.h"

namespace accountapi {
namespace {

using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;
using accountsignin::ErrRenewalUncertain;
using accountsignin::ErrServiceUnavailable;
using accountsignin::ErrTimeUnavailable;
using accountsignin::HeaderList;
using namespace accountapi::testing;

const std::string kOrigin = "https://api.telvora.test";
// 32 bytes of unpadded base64url: 43 characters.
const std::string kNonce = base::EncodeBase64url(base::AsBytes(std::string(32, '\x5a')));

struct Scripted {
  Scripted(unsigned s, std::string b = "", HeaderList h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  static Scripted Failure(base::Error e) {
    Scripted out(0);
    out.err = std::move(e);
    return out;
  }
  unsigned status;
  std::string body;
  HeaderList headers;
  bool truncated = false;
  base::Error err;  // a transport failure in place of an answer
};

struct Sent {
  std::string method, url;
  HeaderList headers;
  bool hasBody = false;
  bool hadDeadline = false;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

class ScriptedTransport : public accountsignin::HTTPTransport {
 public:
  base::Result<accountsignin::HTTPResponse> RoundTrip(const base::Context& ctx,
                                                      accountsignin::HTTPRequest request) override {
    sent.push_back({request.method, request.url, request.headers,
                    request.hasBody || !request.body.empty(), ctx.Deadline().has_value()});
    if (auto hook = std::exchange(onSend, nullptr)) hook();
    if (answers.empty()) return base::Fail(accountsignin::ErrHTTPSFailed);
    Scripted next = std::move(answers.front());
    answers.pop_front();
    if (next.err) return base::Fail(next.err);
    accountsignin::HTTPResponse response;
    response.status = next.status;
    response.headers = next.headers;
    response.body = base::SecretBytes(base::AsBytes(next.body));
    response.truncated = next.truncated;
    return response;
  }

  std::deque<Scripted> answers;
  std::vector<Sent> sent;
  std::function<void()> onSend;
};

// The claims of a DPoP proof, as raw JSON values.
std::map<std::string, cspwire::JSONRaw> ProofClaims(const std::string& proof) {
  const std::size_t a = proof.find('.'), b = proof.find('.', a + 1);
  auto payload = base::DecodeBase64urlStrict(proof.substr(a + 1, b - a - 1), 4096);
  EXPECT_TRUE(payload.has_value()) << proof;
  std::map<std::string, cspwire::JSONRaw> claims;
  if (payload) {
    EXPECT_FALSE(cspwire::DecodeJSONObject(base::AsString(*payload), 4096, claims));
  }
  return claims;
}

const base::WallTime kNow = base::WallTime::FromUnixMillis(1766102400000);

// The shared exchange of `client`, sending over `http` to kOrigin at kNow.
nativeRequester ScriptedRequester(accountsignin::Client& client,
                                  std::shared_ptr<ScriptedTransport> http) {
  nativeRequester r = requesterOf(client);
  r.http = std::move(http);
  r.apiOrigin = kOrigin;
  r.now = [] { return kNow; };
  return r;
}

class ContextsExchangeTest : public ::testing::Test {
 protected:
  base::Result<base::SecretBytes> Get() { return getContextsOver(kBg, requester, account.Lent()); }
  static Scripted NonceChallenge(HeaderList headers,
                                 std::string body = R"({"error":"use_dpop_nonce"})") {
    return Scripted(401, std::move(body), std::move(headers));
  }

  SignedIn account;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  ScriptedTransport& http = *transport;
  nativeRequester requester = ScriptedRequester(*account.client, transport);
};

TEST_F(ContextsExchangeTest, OneGetWithTheTokenAndAProof) {
  http.answers.push_back({200, "{}"});
  auto body = ASSERT_VALUE(Get());
  EXPECT_EQ(base::AsString(body.view()), "{}");
  ASSERT_EQ(http.sent.size(), 1u);
  const Sent& s = http.sent[0];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.url, kOrigin + "/api/native/v1/contexts");
  EXPECT_FALSE(s.hasBody);
  EXPECT_TRUE(s.hadDeadline);
  EXPECT_EQ(s.Header("Authorization"), "DPoP AT");
  EXPECT_EQ(s.Header("Accept"), "application/json");
  auto claims = ProofClaims(s.Header("DPoP"));
  EXPECT_EQ(claims["htm"].Text, "\"GET\"");
  EXPECT_EQ(claims["htu"].Text, "\"" + kOrigin + "/api/native/v1/contexts\"");
  EXPECT_EQ(claims["ath"].Text,
            "\"" + base::EncodeBase64url(base::crypto::Sha256(base::AsBytes("AT"))) + "\"");
  EXPECT_FALSE(claims.contains("nonce"));
  EXPECT_FALSE(claims.contains("urn:telvora:request-sha256"));
}

TEST_F(ContextsExchangeTest, StatusTable) {
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"503", 503, "", ErrServiceUnavailable},
      {"599", 599, "", ErrServiceUnavailable},
      {"500", 500, R"({"error":"x"})", ErrServiceUnavailable},
      {"302 (not followed)", 302, "", ErrAuthenticationRejected},
      {"404", 404, "", ErrAuthenticationRejected},
      {"400 with use_dpop_nonce", 400, R"({"error":"use_dpop_nonce"})", ErrAuthenticationRejected},
      {"201", 201, "{}", ErrAuthenticationRejected},
      {"600", 600, "", ErrAuthenticationRejected},
      {"401 reauthentication_required", 401, R"({"error":"reauthentication_required"})",
       ErrRenewalUncertain},
      {"401 instance_revoked", 401, R"({"error":"instance_revoked"})", ErrRenewalUncertain},
      {"401 instance_revoked with another member", 401,
       R"({"error":"instance_revoked","error_description":"x"})", ErrAuthenticationRejected},
      {"401 instance_revoked twice", 401,
       R"({"error":"instance_revoked","error":"instance_revoked"})", ErrAuthenticationRejected},
      {"401 another code", 401, R"({"error":"invalid_token"})", ErrAuthenticationRejected},
      {"401 without a body", 401, "", ErrAuthenticationRejected},
      {"401 over 4096 bytes", 401, R"({"error":"instance_revoked")" + std::string(4096, ' ') + "}",
       ErrAuthenticationRejected},
  };
  for (const Row& row : rows) {
    http.sent.clear();
    http.answers = {{row.status, row.body}};
    EXPECT_RESULT_ERROR(Get(), row.want) << row.name;
    EXPECT_EQ(http.sent.size(), 1u) << row.name;
  }
}

TEST_F(ContextsExchangeTest, NonceRetry) {
  std::string leftover = kNonce;  // 43 characters, 2 unused bits in the last
  leftover.back() = static_cast<char>(leftover.back() + 1);
  struct Row {
    const char* name;
    Scripted challenge;
    bool retried;
  };
  const std::vector<Row> rows = {
      {"one valid nonce", NonceChallenge({{"DPoP-Nonce", kNonce}}), true},
      {"the header name in another case", NonceChallenge({{"dpop-nonce", kNonce}}), true},
      {"42 characters", NonceChallenge({{"DPoP-Nonce", kNonce.substr(1)}}), false},
      {"44 characters", NonceChallenge({{"DPoP-Nonce", kNonce + "A"}}), false},
      {"non-zero leftover bits", NonceChallenge({{"DPoP-Nonce", leftover}}), false},
      {"padded", NonceChallenge({{"DPoP-Nonce", kNonce.substr(0, 42) + "="}}), false},
      {"two nonce headers", NonceChallenge({{"DPoP-Nonce", kNonce}, {"DPoP-Nonce", kNonce}}),
       false},
      {"no nonce header", NonceChallenge({}), false},
      {"another member in the body",
       NonceChallenge({{"DPoP-Nonce", kNonce}},
                      R"({"error":"use_dpop_nonce","error_description":"x"})"),
       false},
      {"another code",
       NonceChallenge({{"DPoP-Nonce", kNonce}}, R"({"error":"invalid_dpop_proof"})"), false},
  };
  for (const Row& row : rows) {
    http.sent.clear();
    http.answers = {row.challenge, {200, "{}"}};
    auto got = Get();
    if (row.retried) {
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
      ASSERT_EQ(http.sent.size(), 2u) << row.name;
      EXPECT_FALSE(ProofClaims(http.sent[0].Header("DPoP")).contains("nonce")) << row.name;
      EXPECT_EQ(ProofClaims(http.sent[1].Header("DPoP"))["nonce"].Text, "\"" + kNonce + "\"")
          << row.name;
    } else {
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
      EXPECT_EQ(http.sent.size(), 1u) << row.name;
    }
  }
}

TEST_F(ContextsExchangeTest, ASecondChallengeIsNotAnsweredAgain) {
  http.answers = {NonceChallenge({{"DPoP-Nonce", kNonce}}),
                  NonceChallenge({{"DPoP-Nonce", kNonce}}),
                  {200, "{}"}};
  EXPECT_RESULT_ERROR(Get(), ErrAuthenticationRejected);
  EXPECT_EQ(http.sent.size(), 2u);
  http.sent.clear();
  http.answers = {NonceChallenge({{"DPoP-Nonce", kNonce}}),
                  {401, R"({"error":"reauthentication_required"})"}};
  EXPECT_RESULT_ERROR(Get(), ErrRenewalUncertain);
  EXPECT_EQ(http.sent.size(), 2u);
}

TEST_F(ContextsExchangeTest, TheBodyBound) {
  http.answers = {{200, std::string(65536, ' ')}};
  EXPECT_EQ(ASSERT_VALUE(Get()).size(), 65536u);
  http.answers = {{200, std::string(65537, ' ')}};
  EXPECT_RESULT_ERROR(Get(), ErrServiceUnavailable);
  Scripted cut(200, std::string(100, ' '));
  cut.truncated = true;
  http.answers = {cut};
  EXPECT_RESULT_ERROR(Get(), ErrServiceUnavailable);
}

TEST_F(ContextsExchangeTest, TransportFailures) {
  http.answers = {Scripted::Failure(accountsignin::ErrHTTPSFailed)};
  EXPECT_RESULT_ERROR(Get(), ErrServiceUnavailable);
  http.answers = {Scripted::Failure(base::Wrap(ErrTimeUnavailable, "connection check"))};
  EXPECT_RESULT_ERROR(Get(), ErrTimeUnavailable);
}

TEST_F(ContextsExchangeTest, PreconditionsSendNothing) {
  struct Row {
    const char* name;
    std::string origin;
  };
  for (const Row& row : std::vector<Row>{{"a trailing slash", kOrigin + "/"},
                                         {"a path", kOrigin + "/api"},
                                         {"plain http", "http://api.telvora.test"},
                                         {"a query", kOrigin + "?a=1"},
                                         {"empty", ""}}) {
    requester.apiOrigin = row.origin;
    EXPECT_RESULT_ERROR(Get(), ErrAuthenticationRejected) << row.name;
  }
  requester.apiOrigin = kOrigin;
  requester.now = [] { return base::WallTime(); };
  EXPECT_RESULT_ERROR(Get(), ErrTimeUnavailable);
  requester.now = nullptr;
  EXPECT_RESULT_ERROR(Get(), ErrAuthenticationRejected);
  requester.now = [] { return kNow; };
  accountsignin::lentTokens otherKey = account.Lent();
  otherKey.key = ASSERT_VALUE(accountsignin::NewDPoPKey());
  EXPECT_RESULT_ERROR(getContextsOver(kBg, requester, otherKey), ErrAuthenticationRejected);
  const accountsignin::lentTokens before = account.Lent();
  ASSERT_FALSE(account.client->Logout());
  EXPECT_RESULT_ERROR(getContextsOver(kBg, requester, before), ErrAuthenticationRejected);
  EXPECT_TRUE(http.sent.empty());
}

TEST_F(ContextsExchangeTest, ASignOutWhileInFlightDropsTheAnswer) {
  http.answers = {{200, "{}"}};
  http.onSend = [&] { ASSERT_FALSE(account.client->Logout()); };
  EXPECT_RESULT_ERROR(Get(), ErrContextChanged);
  // During the first of two sends: the challenge is dropped, nothing more is sent.
  SignedIn again;
  http.sent.clear();
  http.answers = {NonceChallenge({{"DPoP-Nonce", kNonce}}), {200, "{}"}};
  http.onSend = [&] { ASSERT_FALSE(again.client->Logout()); };
  EXPECT_RESULT_ERROR(
      getContextsOver(kBg, ScriptedRequester(*again.client, transport), again.Lent()),
      ErrContextChanged);
  EXPECT_EQ(http.sent.size(), 1u);
}

TEST(ClientRequests, TheContextsGetGoesOverTheClientsTransport) {
  auto http = std::make_shared<ScriptedTransport>();
  SignedIn account([&](accountsignin::clientSettings& settings) {
    settings.wrapHTTPS = [http](std::shared_ptr<accountsignin::HTTPTransport>) { return http; };
  });
  const std::vector<ContextChoice> listed{Private(), Company(1)};
  http->answers = {{200, ContextsAnswer(kSubject, account.key.Thumbprint(),
                                        {ContextJSON(listed[0]), ContextJSON(listed[1])})}};
  clientRequests requests(account.client);
  EXPECT_EQ(ASSERT_VALUE(fetchContexts(kBg, *account.client, requests, account.Lent())), listed);
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].url, "https://api.telvora.com/api/native/v1/contexts");
  EXPECT_EQ(http->sent[0].Header("Authorization"), "DPoP AT");

  EXPECT_TRUE(isAccountRequestID(ASSERT_VALUE(requests.newRequestID())));
  clientRequests none(nullptr);
  EXPECT_RESULT_ERROR(none.tokens(kBg), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(none.getContexts(kBg, account.Lent()), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(none.post(kBg, kDisplayProfilePath, base::AsBytes("{}"), account.Lent()),
                      ErrServiceUnavailable);
  EXPECT_EQ(http->sent.size(), 1u);
}

// The POST is the native account API's: a 200 answer's body, any other
// answer refused, paths outside the table not sent at all.
TEST(ClientRequests, ThePostGoesThroughTheNativeAccountAPI) {
  auto http = std::make_shared<ScriptedTransport>();
  SignedIn account([&](accountsignin::clientSettings& settings) {
    settings.wrapHTTPS = [http](std::shared_ptr<accountsignin::HTTPTransport>) { return http; };
  });
  clientRequests requests(account.client);
  const std::string body = R"({"version":2})";
  http->answers = {{200, R"({"ok":1})"}};
  auto got =
      ASSERT_VALUE(requests.post(kBg, kDisplayProfilePath, base::AsBytes(body), account.Lent()));
  EXPECT_EQ(base::AsString(got.view()), R"({"ok":1})");
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].method, "POST");
  EXPECT_EQ(http->sent[0].url, "https://api.telvora.com/api/native/v2/display-profile");
  EXPECT_EQ(http->sent[0].Header("Content-Type"), "application/json");
  auto claims = ProofClaims(http->sent[0].Header("DPoP"));
  EXPECT_EQ(claims["urn:telvora:request-sha256"].Text,
            "\"" + base::EncodeBase64url(base::crypto::Sha256(base::AsBytes(body))) + "\"");

  http->answers = {{409, R"({"error":"revocation_pending"})"}};
  EXPECT_RESULT_ERROR(requests.post(kBg, kDisplayProfilePath, base::AsBytes(body), account.Lent()),
                      ErrRevocationPending);
  // Revocation's 202 is handed back by the shared layer, but is no 200.
  http->answers = {{202, R"({"version":1})"}};
  EXPECT_RESULT_ERROR(requests.post(kBg, kRevokePath, base::AsBytes(body), account.Lent()),
                      ErrAuthenticationRejected);
  EXPECT_EQ(http->sent.size(), 3u);
  EXPECT_RESULT_ERROR(requests.post(kBg, kContextsPath, base::AsBytes(body), account.Lent()),
                      ErrAuthenticationRejected);
  EXPECT_EQ(http->sent.size(), 3u);
}

}  // namespace
}  // namespace accountapi
