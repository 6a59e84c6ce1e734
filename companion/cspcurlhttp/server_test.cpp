// The curl front called as the HTTPS layer calls it, over a real manager:
// redemption, the authenticated routes, retirement and the active table.
#include "companion/cspcurlhttp/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion/agentapi/schema.h"
#include "companion/cspcurlhttp/front_testing.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"

namespace cspcurlhttp {
namespace {

using namespace std::chrono_literals;
using testing_util::CallBody;

bool Within(const base::Signal& s, base::Duration d = std::chrono::seconds(30)) {
  auto limit = base::WithTimeout(base::Context::Background(), d, base::SystemContinuousClock());
  return !s.Wait(limit.ctx);
}

void ExpectNoStore(const testing_util::FrontTest::Reply& r) {
  EXPECT_EQ(r.Field("Cache-Control"), "no-store") << r.status;
  EXPECT_EQ(r.Field("Pragma"), "no-cache") << r.status;
  EXPECT_EQ(r.Field("X-Content-Type-Options"), "nosniff") << r.status;
}

class ServerTest : public testing_util::FrontTest {};

TEST_F(ServerTest, NewRefusesWhatIsMissingOrDoesNotMatch) {
  struct Row {
    const char* label;
    std::function<void(Config&)> spoil;
  } rows[] = {
      {"no manager", [](Config& c) { c.Manager.reset(); }},
      {"no consent", [](Config& c) { c.Consent = nullptr; }},
      {"no application", [](Config& c) { c.Application = nullptr; }},
      {"no context", [](Config& c) { c.Context.reset(); }},
      {"ended context",
       [](Config& c) {
         auto ended = base::WithCancel(base::Context::Background());
         ended.cancel();
         c.Context = ended.ctx;
       }},
      {"no endpoint", [](Config& c) { c.Binding.EndpointID.clear(); }},
      {"no audience", [](Config& c) { c.Binding.Audience.clear(); }},
      {"no route", [](Config& c) { c.Binding.Route.clear(); }},
      {"zero boot", [](Config& c) { c.Binding.BootGeneration.fill(0); }},
      {"pin one character off",
       [](Config& c) { c.Binding.SPKIPin[10] = c.Binding.SPKIPin[10] == 'A' ? 'B' : 'A'; }},
      {"expiry a second past the certificate",
       [](Config& c) { c.Identity.ExpiresAt = *c.Identity.ExpiresAt.Add(1s); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Config c = MakeConfig();
    row.spoil(c);
    auto s = Server::New(std::move(c));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "pinned Curl HTTP server configuration rejected");
  }
}

TEST_F(ServerTest, RedemptionAnswersOneBearerLineThatOpensDiscovery) {
  cspcurl::AttachmentID id{};
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), DescriptorBody(&id));
  ASSERT_EQ(r.status, 201u) << r.body;
  ExpectNoStore(r);
  EXPECT_EQ(r.Field("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(r.body.starts_with("Authorization: QS-Curl "));
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1);
  EXPECT_TRUE(r.body.ends_with("\n"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(pendings.size(), 1u);
    EXPECT_EQ(pendings[0].AttachmentID, id);
    EXPECT_EQ(pendings[0].Route, Serving().Route);
    EXPECT_EQ(pendings[0].Audience, Serving().Audience);
    EXPECT_EQ(pendings[0].RequestedCapabilities,
              (std::vector<std::string>{"companion.desktop.read", "companion.exec"}));
    EXPECT_EQ(pendings[0].ExpiresAt, base::WallTime::FromUnixMillis(static_cast<std::int64_t>(
                                         kStartMS + std::chrono::milliseconds(8h).count())));
  }
  EXPECT_EQ(Counts(), std::vector<std::size_t>{1});

  const std::string value = r.body.substr(15, r.body.size() - 16);
  Reply d = Serve("GET", "/v1/discovery", Bearer(value));
  ASSERT_EQ(d.status, 200u) << d.body << server->currentError();
  ExpectNoStore(d);
  EXPECT_EQ(d.Field("Content-Type"), "application/json");
  EXPECT_FALSE(agentapi::ValidateContract("discovery", d.body));
  Reply c = Serve("GET", "/v1/catalogs/endpoint", Bearer(value));
  ASSERT_EQ(c.status, 200u) << c.body;
  EXPECT_FALSE(agentapi::ValidateContract("catalog_document", c.body));
}

TEST_F(ServerTest, ADeclinedDescriptorIsNotRedeemedTwice) {
  consent = [](const base::Context&, const PendingConsent&) {
    return base::Result<ConsentDecision>(ConsentDecision{{}, false});
  };
  cspcurl::AttachmentID id{};
  const std::string body = DescriptorBody(&id);
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), body);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "local authorization denied\n");
  EXPECT_EQ(RecordState(id), cspcurl::kDenied);
  Reply again = Serve("POST", "/v1/curl/redeem", JSONType(), body);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(again.body, "authorization unavailable\n");
}

TEST_F(ServerTest, AFailedConsentRevokesAndAnswersUnavailable) {
  consent = [](const base::Context&, const PendingConsent&) -> base::Result<ConsentDecision> {
    return std::unexpected(base::Error::Fixed("dialog gone"));
  };
  cspcurl::AttachmentID id{};
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), DescriptorBody(&id));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "authorization unavailable\n");
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(Reason(id), "local_curl_consent_failed");
}

TEST_F(ServerTest, RoutesAndRequestRules) {
  const std::string bearer = Redeem();
  ASSERT_FALSE(bearer.empty());
  const std::string token = bearer.substr(8);
  std::string bearerWithMember;
  {
    auto decoded = base::DecodeBase64urlStrict(token, 16384);
    ASSERT_TRUE(decoded);
    std::string json(decoded->begin(), decoded->end());
    json.insert(json.size() - 1, R"(,"extra":1)");
    bearerWithMember = "QS-Curl " + base::EncodeBase64url(base::AsBytes(json));
  }
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* label;
    std::string method, target;
    Fields fields;
    std::string body;
    int tls;
    unsigned status;
    std::string text;
  } rows[] = {
      {"TLS 1.1", "GET", "/v1/discovery", Bearer(bearer), "", 0x0302, 426, "TLS required\n"},
      {"no TLS", "GET", "/v1/discovery", Bearer(bearer), "", 0, 426, "TLS required\n"},
      {"TLS 1.3", "GET", "/v1/discovery", Bearer(bearer), "", 0x0304, 200, ""},
      {"HEAD discovery", "HEAD", "/v1/discovery", Bearer(bearer), "", 0x0303, 404,
       "404 page not found\n"},
      {"GET redeem", "GET", "/v1/curl/redeem", {}, "", 0x0303, 404, "404 page not found\n"},
      {"POST discovery", "POST", "/v1/discovery", Bearer(bearer), "", 0x0303, 404,
       "404 page not found\n"},
      {"65-byte catalog, no bearer",
       "GET",
       "/v1/catalogs/" + std::string(65, 'c'),
       {},
       "",
       0x0303,
       404,
       "404 page not found\n"},
      {"empty catalog", "GET", "/v1/catalogs/", {}, "", 0x0303, 404, "404 page not found\n"},
      {"catalog with slash",
       "GET",
       "/v1/catalogs/a/b",
       {},
       "",
       0x0303,
       404,
       "404 page not found\n"},
      {"discovery with query", "GET", "/v1/discovery?x=1", Bearer(bearer), "", 0x0303, 401,
       "unauthorized\n"},
      {"discovery with an empty query", "GET", "/v1/discovery?", Bearer(bearer), "", 0x0303, 200,
       ""},
      {"discovery with body", "GET", "/v1/discovery", Bearer(bearer), "x", 0x0303, 401,
       "unauthorized\n"},
      {"no bearer", "GET", "/v1/discovery", {}, "", 0x0303, 401, "unauthorized\n"},
      {"two bearer lines",
       "GET",
       "/v1/discovery",
       {{"Authorization", bearer}, {"authorization", bearer}},
       "",
       0x0303,
       401,
       "unauthorized\n"},
      {"lower-case scheme", "GET", "/v1/discovery", Bearer("qs-curl " + token), "", 0x0303, 401,
       "unauthorized\n"},
      {"two spaces", "GET", "/v1/discovery", Bearer("QS-Curl  " + token), "", 0x0303, 401,
       "unauthorized\n"},
      {"padded token", "GET", "/v1/discovery", Bearer(bearer + "="), "", 0x0303, 401,
       "unauthorized\n"},
      {"extra member", "GET", "/v1/discovery", Bearer(bearerWithMember), "", 0x0303, 401,
       "unauthorized\n"},
      {"charset on calls",
       "POST",
       "/v1/calls",
       {{"Authorization", bearer}, {"Content-Type", "application/json; charset=utf-8"}},
       CallBody("echo"),
       0x0303,
       400,
       "invalid request\n"},
      {"unknown operation", "POST", "/v1/calls", Bearer(bearer, true), CallBody("nope"), 0x0303,
       404, "request rejected\n"},
      {"refused arguments", "POST", "/v1/calls", Bearer(bearer, true),
       CallBody("echo", R"({"bad":1})"), 0x0303, 400, "request rejected\n"},
      {"call body 60001", "POST", "/v1/calls", Bearer(bearer, true), std::string(60001, ' '),
       0x0303, 400, "invalid request\n"},
      {"empty call body", "POST", "/v1/calls", Bearer(bearer, true), "", 0x0303, 400,
       "invalid request\n"},
      {"a call", "POST", "/v1/calls", Bearer(bearer, true), CallBody("echo"), 0x0303, 200, ""},
      {"redeem with charset",
       "POST",
       "/v1/curl/redeem",
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       0x0303,
       400,
       "invalid request\n"},
      {"redeem with query", "POST", "/v1/curl/redeem?x", JSONType(), "{}", 0x0303, 400,
       "invalid request\n"},
      {"redeem 16385", "POST", "/v1/curl/redeem", JSONType(), std::string(16385, ' '), 0x0303, 400,
       "invalid request\n"},
      {"redeem trailing text", "POST", "/v1/curl/redeem", JSONType(), "{} {}", 0x0303, 400,
       "invalid request\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Reply r = Serve(row.method, row.target, row.fields, row.body, row.tls);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.text.empty()) {
      EXPECT_EQ(r.body, row.text);
    }
    ExpectNoStore(r);
  }
  EXPECT_EQ(App(0)->calls.load(), 1);  // only the one good call reached the application
}

TEST_F(ServerTest, ARedemptionBodyOfExactlyTheLimitIsRead) {
  cspcurl::AttachmentID id{};
  std::string body = DescriptorBody(&id);
  body.append(16384 - body.size(), ' ');
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), body);
  EXPECT_EQ(r.status, 201u) << r.body;
}

TEST_F(ServerTest, ADeliveredSessionEndRevokesAfterTheWait) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  // Another state leaves the attachment usable.
  App(0)->onCall = [](const base::Context&, const cspapplication::InternalCall& c) {
    return base::Result<base::Bytes>(
        base::ToBytes(testing_util::FailedResponse(c.Request.RequestID)));
  };
  EXPECT_EQ(Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("session_end")).status, 200u);
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 200u);
  App(0)->onCall = nullptr;

  Reply ended;
  std::thread call(
      [&] { ended = Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("session_end")); });
  ASSERT_TRUE(SessionEndWaitArmed());
  // Detached already: the bearer opens nothing, but the revocation waits.
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  EXPECT_EQ(RecordState(id), cspcurl::kConnected);
  continuous.Advance(kSessionEndDelay);
  call.join();
  EXPECT_EQ(ended.status, 200u);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(Reason(id), "curl_session_ended");
  EXPECT_EQ(App(0)->closes.load(), 1);
  EXPECT_EQ(Counts(), (std::vector<std::size_t>{1, 0}));
}

TEST_F(ServerTest, ASessionEndWaitEndsAtOnceWhenTheServerCloses) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  std::thread call(
      [&] { Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("session_end")); });
  ASSERT_TRUE(SessionEndWaitArmed());
  EXPECT_FALSE(server->Close());
  call.join();
  EXPECT_EQ(Reason(id), "curl_session_ended");
}

TEST_F(ServerTest, FailuresRetireTheAttachment) {
  struct Row {
    const char* label;
    testing_util::FakeApp::CallFn onCall;
    base::Error writeFails;
    unsigned status;
    std::string text, reason;
  } rows[] = {
      {"response of 60001 bytes",
       [](const base::Context&, const cspapplication::InternalCall&) {
         return base::Result<base::Bytes>(base::Bytes(60001, ' '));
       },
       {},
       503,
       "response unavailable\n",
       "curl_application_response_invalid"},
      {"application failure",
       [](const base::Context&, const cspapplication::InternalCall&) -> base::Result<base::Bytes> {
         return std::unexpected(base::Error::Fixed("broken"));
       },
       {},
       503,
       "request rejected\n",
       "curl_application_dispatch_failed"},
      {"write fails", nullptr, base::Error::Fixed("connection reset"), 200, "",
       "curl_response_delivery_failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    cspcurl::AttachmentID id{};
    const std::string bearer = Redeem(&id);
    auto app = App(apps.size() - 1);
    app->onCall = row.onCall;
    Reply r =
        Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("echo"), 0x0303, row.writeFails);
    EXPECT_EQ(r.status, row.status);
    if (!row.text.empty()) {
      EXPECT_EQ(r.body, row.text);
    }
    EXPECT_EQ(Reason(id), row.reason);
    EXPECT_EQ(app->closes.load(), 1);
    EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  }
  EXPECT_TRUE(base::Is(server->currentError(), rows[2].writeFails));
}

// The HTTP layer over a connection whose writes fail: the front learns from
// the reply writer that the response never left and retires the attachment.
TEST_F(ServerTest, AResponseTheConnectionCannotWriteRetires) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  const std::string body = CallBody("echo");
  rawendpoint::FailingWrites conn(
      "POST /v1/calls HTTP/1.1\r\nHost: curl.test\r\nAuthorization: " + bearer +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body);
  rawendpoint::ServeHTTPConnection(conn, server->Handler(), {},
                                   rawendpoint::Exchange{run.ctx, 0x0303});
  EXPECT_EQ(App(0)->calls.load(), 1);
  EXPECT_EQ(Reason(id), "curl_response_delivery_failed");
  EXPECT_TRUE(base::Is(server->currentError(), rawendpoint::FailingWrites::kBroken));
  EXPECT_EQ(App(0)->closes.load(), 1);
}

TEST_F(ServerTest, ABearerReplyThatCannotBeWrittenRetires) {
  cspcurl::AttachmentID id{};
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), DescriptorBody(&id), 0x0303,
                  base::Error::Fixed("connection reset"));
  EXPECT_EQ(r.status, 201u);
  EXPECT_EQ(Reason(id), "local_curl_bearer_delivery_failed");
  EXPECT_EQ(App(0)->closes.load(), 1);
  EXPECT_EQ(ServerTestPeer::Active(*server), 0u);
}

TEST_F(ServerTest, TheExpiryTimerExpiresAndCloses) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  auto expires = base::WallTime::FromUnixMillis(
      static_cast<std::int64_t>(kStartMS + std::chrono::milliseconds(8h).count()));
  wall.Set(expires);
  continuous.Advance(8h);
  ASSERT_TRUE(Within(App(0)->closed));
  EXPECT_EQ(RecordState(id), cspcurl::kExpired);
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  EXPECT_EQ(Counts(), (std::vector<std::size_t>{1, 0}));
}

// An entry goes in only with time left and only as the first for its id;
// a refusal leaves the table and the count as they were.
TEST_F(ServerTest, InstallRefusesNoTimeLeftAndASecondEntryForTheSameID) {
  Redeem();
  cspcurl::AttachmentID id{};
  id.fill(7);
  auto first =
      ServerTestPeer::NewActive(*server, std::make_shared<testing_util::FakeApp>(), id, true);
  const base::WallTime now = wall.Now();
  EXPECT_FALSE(ServerTestPeer::Install(*server, first, now));
  EXPECT_FALSE(ServerTestPeer::Install(*server, first, *now.Add(-1ms)));
  EXPECT_FALSE(ServerTestPeer::Install(
      *server,
      ServerTestPeer::NewActive(*server, std::make_shared<testing_util::FakeApp>(), id, false),
      *now.Add(1h)));
  EXPECT_EQ(ServerTestPeer::Active(*server), 1u);
  EXPECT_EQ(Counts(), std::vector<std::size_t>{1});

  ASSERT_TRUE(ServerTestPeer::Install(*server, first, *now.Add(1ms)));
  auto second =
      ServerTestPeer::NewActive(*server, std::make_shared<testing_util::FakeApp>(), id, true);
  EXPECT_FALSE(ServerTestPeer::Install(*server, second, *now.Add(1h)));
  EXPECT_EQ(ServerTestPeer::Target(*server, id), first);
  EXPECT_EQ(ServerTestPeer::Authorized(*server), 2u);
  EXPECT_EQ(Counts(), (std::vector<std::size_t>{1, 2}));
}

// The server closes between installation and the bearer reply: the
// redemption answers 503 and revokes with its own reason.
TEST_F(ServerTest, ABearerThatFindsTheServerClosedIsNotDelivered) {
  cspcurl::AttachmentID id{};
  const std::string body = DescriptorBody(&id);
  auto replied = std::make_shared<base::Signal>();
  std::thread closing;
  {
    std::lock_guard lock(mu);
    onCount = [&, replied](std::size_t n) {
      if (n == 1) {
        // On the redemption's task, just installed: close the server and
        // go on once it is closed (the application's context ends then).
        base::Context installed = ServerTestPeer::Context(*server, id);
        closing = std::thread([this] { (void)server->Close(); });
        (void)base::Signal().Wait(installed);
      } else {
        // Close reports 0 before it revokes: let the redemption finish first.
        (void)replied->Wait(base::Context::Background());
      }
    };
  }
  Reply r = Serve("POST", "/v1/curl/redeem", JSONType(), body);
  replied->Notify();
  closing.join();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "authorization unavailable\n");
  ExpectNoStore(r);
  EXPECT_EQ(Reason(id), "local_curl_bearer_delivery_unavailable");
  EXPECT_EQ(App(0)->closes.load(), 1);
}

TEST_F(ServerTest, DrainRefusesNewRequestsAndEndsTheContextAtTheDeadline) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  auto target = ServerTestPeer::Target(*server, id);
  base::Context ctx = ServerTestPeer::Context(*server, id);
  ASSERT_TRUE(target);
  target->BeginDrain(*wall.Now().Add(10s));
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  EXPECT_FALSE(ctx.Done());
  target->BeginDrain(*wall.Now().Add(-1s));  // a second drain changes nothing
  EXPECT_FALSE(ctx.Done());
  continuous.Advance(10s);
  EXPECT_TRUE(ctx.Done());

  cspcurl::AttachmentID other{};
  Redeem(&other);
  base::Context otherCtx = ServerTestPeer::Context(*server, other);
  ServerTestPeer::Target(*server, other)->BeginDrain(*wall.Now().Add(-1s));
  EXPECT_TRUE(otherCtx.Done());
}

TEST_F(ServerTest, SupervisorCloseLetsTheRunningCallFinish) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  auto app = App(0);
  base::Signal inCall, release;
  app->onCall = [&](const base::Context&, const cspapplication::InternalCall& c) {
    inCall.Notify();
    (void)release.Wait(base::Context::Background());
    return base::Result<base::Bytes>(
        base::ToBytes(testing_util::CompletedResponse(c.Request.RequestID)));
  };
  Reply r;
  std::thread call([&] { r = Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("echo")); });
  ASSERT_TRUE(Within(inCall));
  ServerTestPeer::Target(*server, id)->CloseFromSupervisor();
  EXPECT_EQ(Counts(), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(app->closes.load(), 0);
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  release.Notify();
  call.join();
  EXPECT_EQ(r.status, 200u);
  ASSERT_TRUE(Within(app->closed));
  EXPECT_EQ(app->closes.load(), 1);
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
}

// One of two calls retires the attachment: the other finishes first, the
// application closes after it, and the bearer opens nothing from then on.
TEST_F(ServerTest, TwoCallsOneRetiresTheOtherFinishesFirst) {
  cspcurl::AttachmentID id{};
  const std::string bearer = Redeem(&id);
  auto app = App(0);
  auto inSlow = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  auto retired = std::make_shared<base::Signal>();
  app->onCall = [inSlow, release](const base::Context&, const cspapplication::InternalCall& c) {
    if (c.CanonicalArguments.find("slow") == std::string::npos)
      return base::Result<base::Bytes>(base::Bytes(60001, ' '));
    inSlow->Notify();
    (void)release->Wait(base::Context::Background());
    return base::Result<base::Bytes>(
        base::ToBytes(testing_util::CompletedResponse(c.Request.RequestID)));
  };
  {
    std::lock_guard lock(mu);
    onCount = [retired](std::size_t n) {
      if (n == 0) retired->Notify();
    };
  }
  Reply slow, failing;
  std::thread a([&] {
    slow = Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("echo", R"({"slow":1})"));
  });
  ASSERT_TRUE(Within(*inSlow));
  std::thread b(
      [&] { failing = Serve("POST", "/v1/calls", Bearer(bearer, true), CallBody("echo")); });
  ASSERT_TRUE(Within(*retired));
  EXPECT_EQ(Serve("GET", "/v1/discovery", Bearer(bearer)).status, 401u);
  EXPECT_EQ(app->closes.load(), 0);
  release->Notify();
  a.join();
  b.join();
  EXPECT_EQ(slow.status, 200u);
  EXPECT_EQ(failing.status, 503u);
  EXPECT_EQ(app->closes.load(), 1);
  EXPECT_EQ(Reason(id), "curl_application_response_invalid");
}

TEST_F(ServerTest, CloseRevokesAndClosesEveryApplicationOnce) {
  cspcurl::AttachmentID a{}, b{};
  Redeem(&a);
  Redeem(&b);
  base::Error first, second;
  std::thread other([&] { second = server->Close(); });
  first = server->Close();
  other.join();
  EXPECT_TRUE(first.SameAs(second) || (!first && !second));
  EXPECT_EQ(Counts(), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(Reason(a), "curl_server_closed");
  EXPECT_EQ(Reason(b), "curl_server_closed");
  EXPECT_EQ(App(0)->closes.load(), 1);
  EXPECT_EQ(App(1)->closes.load(), 1);
  Reply r = Serve("GET", "/v1/discovery");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "unavailable\n");
  ExpectNoStore(r);
}

TEST_F(ServerTest, AConsentStillWaitingWhenTheServerClosesSeesItsContextEnd) {
  base::Signal asked;
  consent = [&](const base::Context& ctx, const PendingConsent&) -> base::Result<ConsentDecision> {
    asked.Notify();
    (void)base::Signal().Wait(ctx);
    return std::unexpected(ctx.Err());
  };
  cspcurl::AttachmentID id{};
  const std::string body = DescriptorBody(&id);
  Reply r;
  std::thread redeem([&] { r = Serve("POST", "/v1/curl/redeem", JSONType(), body); });
  ASSERT_TRUE(Within(asked));
  (void)server->Close();
  redeem.join();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(Reason(id), "local_curl_consent_failed");
}

TEST(DecodeStrict, LenientNamesAndExactEnd) {
  cspcurl::AttachmentBearer b;
  EXPECT_FALSE(decodeStrict(R"({"Version":1,"version":2,"PROFILE":"p"})", b));
  EXPECT_EQ(b.Version, 2u);
  EXPECT_EQ(b.Profile, "p");
  base::Error trailing = decodeStrict(R"({"version":1} {})", b);
  EXPECT_EQ(trailing.Message(), "trailing JSON rejected");
  EXPECT_TRUE(decodeStrict(R"({"version":1,"nope":2})", b));
}

TEST(CompletedResponse, OnlyTheStringCompleted) {
  EXPECT_TRUE(completedResponse(R"({"state":"completed","other":1})"));
  EXPECT_FALSE(completedResponse(R"({"state":"failed"})"));
  EXPECT_FALSE(completedResponse(R"({"state":["completed"]})"));
  EXPECT_FALSE(completedResponse(R"(not json)"));
}

}  // namespace
}  // namespace cspcurlhttp
