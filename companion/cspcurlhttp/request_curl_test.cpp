// The request rules against a real curl, through the raw endpoint's HTTPS
// layer: a small front applies them in the order the curl front does and
// answers with the front's reply texts, so each row shows what curl sends
// and what the rules make of it.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcurlhttp/request.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "companion/rawendpoint/server.h"
#include "testkit/error_assert.h"
#include "testkit/pinned_curl.h"

namespace cspcurlhttp {
namespace {

using namespace std::chrono_literals;
using rawendpoint::kCurl;

const std::string kHost = "curl.test";

rawendpoint::Response Rules(const rawendpoint::Exchange& x, const rawendpoint::Request& request) {
  if (x.tlsVersion < 0x0303) return ErrorReply(426, "TLS required");
  auto target = SplitTarget(request.target);
  if (!target) return ErrorReply(400, "invalid request");
  Routed routed = RouteRequest(request, *target);
  switch (routed.route) {
    case Route::kNotFound:
      return ErrorReply(404, "404 page not found");
    case Route::kCallBadType:
      return ErrorReply(400, "invalid request");
    case Route::kRedeem: {
      if (!ExactJSONContentType(request) || target->hasQuery)
        return ErrorReply(400, "invalid request");
      auto read = ReadBounded(x.body, kRedeemBodyLimit);
      if (!read) return ErrorReply(400, "invalid request");
      return ErrorReply(201, "read " + IntegerString(read->size()));
    }
    case Route::kDiscovery:
    case Route::kCatalog:
    case Route::kCall: {
      auto bearer = BearerToken(request);
      if (!bearer || target->hasQuery) return ErrorReply(401, "unauthorized");
      if (routed.route != Route::kCall && !EmptyRequestBody(request))
        return ErrorReply(401, "unauthorized");
      std::string token(bearer->begin(), bearer->end());
      if (routed.route != Route::kCall) return ErrorReply(200, token + " " + routed.catalogID);
      auto read = ReadBounded(x.body, kCallBodyLimit);
      if (!read) return ErrorReply(400, "invalid request");
      return ErrorReply(200, token + " call " + IntegerString(read->size()));
    }
  }
  return ErrorReply(500, "unreachable");
}

class RequestCurlTest : public testing::Test {
 protected:
  void SetUp() override {
    listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    d.Identity = ASSERT_VALUE(rawendpoint::NewIdentity(
        kHost, ASSERT_VALUE(base::SystemWallClock().Now().Add(std::chrono::hours(1)))));
    d.Replies = [this](const rawendpoint::Exchange& x, const rawendpoint::Request& r,
                       rawendpoint::ReplyWriter& w) {
      {
        std::lock_guard g(mu);
        ++handled;
      }
      w.Reply(Rules(x, r));
    };
    thread = std::thread([this] { d.Serve(run.ctx, listener.get()); });
  }
  void TearDown() override {
    run.cancel();
    thread.join();
  }
  int Handled() {
    std::lock_guard g(mu);
    return handled;
  }

  // The status line and body curl received; every reply is checked for the
  // security headers.
  std::pair<std::string, std::string> Curl(const std::vector<std::string>& extra) {
    const std::string port = std::to_string(listener->Addr().port);
    testkit::PinnedCurl client{d.Identity.SPKIPin, kHost + ":" + port + ":127.0.0.1:" + port};
    testkit::CurlReply r = client.Request(extra);
    EXPECT_EQ(r.exit, 0) << r.body;
    if (r.head.empty()) return {r.body, ""};
    for (const char* field : {"\r\nCache-Control: no-store\r\n", "\r\nPragma: no-cache\r\n",
                              "\r\nX-Content-Type-Options: nosniff\r\n"})
      EXPECT_NE(r.head.find(field), std::string::npos) << r.head;
    return {r.status, r.body};
  }
  std::string URL(const std::string& path) {
    return "https://" + kHost + ":" + std::to_string(listener->Addr().port) + path;
  }

  std::unique_ptr<cspcarrier::TCPListener> listener;
  rawendpoint::DirectServer d;
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::thread thread;
  std::mutex mu;
  int handled = 0;
};

std::string Token(std::string_view text) { return base::EncodeBase64url(base::AsBytes(text)); }

TEST_F(RequestCurlTest, RoutesMethodsAndBearerLines) {
  REQUIRE_PROGRAM(kCurl);
  const std::string bearer = "Authorization: QS-Curl " + Token("bearer");
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  } cases[] = {
      {{"-H", bearer, URL("/v1/discovery")}, "HTTP/1.1 200 OK", "bearer \n"},
      {{"-I", URL("/v1/discovery")}, "HTTP/1.1 404 Not Found", ""},
      {{URL("/v1/curl/redeem")}, "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {{"-X", "POST", "-H", bearer, URL("/v1/discovery")},
       "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {{"-H", bearer, URL("/v1/catalogs/" + std::string(65, 'c'))},
       "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {{"-H", bearer, URL("/v1/catalogs/" + std::string(64, 'c'))},
       "HTTP/1.1 200 OK",
       "bearer " + std::string(64, 'c') + "\n"},
      {{"-H", bearer, URL("/v1/discovery?x=1")}, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {{"-H", bearer, "-X", "GET", "--data-binary", "x", URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", bearer, "-H", bearer, URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: qs-curl " + Token("bearer"), URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: QS-Curl  " + Token("bearer"), URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: QS-Curl " + Token("bearer") + "=", URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", bearer, "-H", "Content-Type: application/json; charset=utf-8", "--data-binary", "{}",
        URL("/v1/calls")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Curl(c.args);
    EXPECT_EQ(status, c.status) << c.args.front();
    EXPECT_EQ(body, c.body) << c.args.front();
  }
}

// The bounds at either side of each limit. A token of 16385 bytes makes the
// head too large, so the layer refuses it before any handler runs.
TEST_F(RequestCurlTest, BodyAndTokenBounds) {
  REQUIRE_PROGRAM(kCurl);
  const std::string bearer = "Authorization: QS-Curl " + Token("bearer");
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  } cases[] = {
      {{"-H", json, "--data-binary", std::string(16384, 'r'), URL("/v1/curl/redeem")},
       "HTTP/1.1 201 Created",
       "read 16384\n"},
      {{"-H", json, "--data-binary", std::string(16385, 'r'), URL("/v1/curl/redeem")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
      {{"-H", json, "-X", "POST", URL("/v1/curl/redeem")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
      {{"-H", json, "--data-binary", "{}", URL("/v1/curl/redeem?x")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
      {{"-H", bearer, "-H", json, "--data-binary", std::string(60000, 'c'), URL("/v1/calls")},
       "HTTP/1.1 200 OK",
       "bearer call 60000\n"},
      {{"-H", bearer, "-H", json, "--data-binary", std::string(60001, 'c'), URL("/v1/calls")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Curl(c.args);
    EXPECT_EQ(status, c.status) << c.args.back();
    EXPECT_EQ(body, c.body) << c.args.back();
  }
  int before = Handled();
  auto [status, body] =
      Curl({"-H", "Authorization: QS-Curl " + std::string(16385, 'A'), URL("/v1/discovery")});
  EXPECT_EQ(status, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(Handled(), before);
}

// Below TLS 1.2 the rules answer 426; curl itself cannot get that far, as
// the server offers nothing older.
TEST(RequestRules, BelowTLS12IsUpgradeRequired) {
  rawendpoint::Request r;
  r.method = "GET";
  r.target = "/v1/discovery";
  for (int version : {0, 0x0301, 0x0302}) {
    auto reply = Rules(rawendpoint::Exchange{base::Context::Background(), version}, r);
    EXPECT_EQ(reply.status, 426u);
    EXPECT_EQ(reply.body, "TLS required\n");
  }
  EXPECT_EQ(Rules(rawendpoint::Exchange{base::Context::Background(), 0x0303}, r).status, 401u);
}

}  // namespace
}  // namespace cspcurlhttp
