// The curl front behind the raw endpoint's HTTPS layer, reached by the real
// curl with the recipe's options: the pin, a forced address and HTTP/1.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "companion/agentapi/schema.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspcurlhttp/front_testing.h"
#include "companion/rawendpoint/hangup_watch.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "companion/rawendpoint/server.h"
#include "companion/rawendpoint/server_testing.h"
#include "testkit/fake_relay.h"
#include "testkit/pinned_curl.h"

namespace cspcurlhttp {
namespace {

using namespace std::chrono_literals;
using rawendpoint::kCurl;
using testing_util::CallBody;

bool Within(const base::Signal& s, base::Duration d = std::chrono::seconds(30)) {
  auto limit = base::WithTimeout(base::Context::Background(), d, base::SystemContinuousClock());
  return !s.Wait(limit.ctx);
}

// Standard error of the whole process goes to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class ServerCurlTest : public testing_util::FrontTest {
 protected:
  // `layerTimers`: the HTTPS layer's timers (the shared ones when null).
  void Start(base::TimerService* layerTimers = nullptr) {
    listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    direct.Identity = identity.Clone();
    direct.Timers = layerTimers;
    auto handler = server->Handler();
    waits.Watch(direct);
    direct.Replies = [this, handler](const rawendpoint::Exchange& x, rawendpoint::Request& r,
                                     rawendpoint::ReplyWriter& w) {
      ++handled;
      handler(x, r, w);
    };
    serving = std::thread([this] { direct.Serve(serveCtx.ctx, listener.get()); });
  }
  void TearDown() override {
    serveCtx.cancel();
    if (serving.joinable()) serving.join();
    FrontTest::TearDown();
  }

  std::string Port() const { return std::to_string(listener->Addr().port); }
  std::string URL(const std::string& path) const {
    return std::string("https://") + kHost + ":" + Port() + path;
  }

  using Result = testkit::CurlReply;
  testkit::PinnedCurl Client(std::string pin = {}) const {
    return {pin.empty() ? identity.SPKIPin : pin,
            std::string(kHost) + ":" + Port() + ":127.0.0.1:" + Port()};
  }
  Result Curl(const std::vector<std::string>& extra, std::string pin = {}) {
    Result r = Client(std::move(pin)).Request(extra);
    if (r.head.empty()) return r;
    for (const char* field : {"\r\nCache-Control: no-store\r\n", "\r\nPragma: no-cache\r\n",
                              "\r\nX-Content-Type-Options: nosniff\r\n"})
      EXPECT_NE(r.head.find(field), std::string::npos) << r.head;
    return r;
  }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Redeems a fresh descriptor with curl, the bearer line saved to a file
  // whose path is returned.
  std::string RedeemWithCurl(cspcurl::AttachmentID* id = nullptr) {
    const std::string descriptor = File("descriptor.json", DescriptorBody(id));
    const std::string out = scratch / ("bearer" + std::to_string(++files) + ".txt");
    Result r = Client().Run({"-H", "Content-Type: application/json", "--data-binary",
                             "@" + descriptor, "-o", out, URL("/v1/curl/redeem")});
    EXPECT_EQ(r.exit, 0) << r.body;
    return out;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<cspcarrier::TCPListener> listener;
  rawendpoint::DirectServer direct;
  base::CancelableContext serveCtx = base::WithCancel(base::Context::Background());
  std::thread serving;
  std::atomic<int> handled{0};
  int files = 0;
  rawendpoint::ServeWaits waits;
};

TEST_F(ServerCurlTest, RedeemThenEveryRowWithTheBearerFile) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  StderrCapture log(scratch / "stderr.log");
  cspcurl::AttachmentID id{};
  const std::string bearerFile = RedeemWithCurl(&id);
  const std::string line = Read(bearerFile);
  ASSERT_TRUE(line.starts_with("Authorization: QS-Curl ")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const std::string token = line.substr(23, line.size() - 24);
  const std::string bearer = "@" + bearerFile;
  const std::string json = "Content-Type: application/json";
  // The same bearer with one member more, still a well-formed token.
  std::string withMember;
  {
    auto decoded = base::DecodeBase64urlStrict(token, 16384);
    ASSERT_TRUE(decoded);
    std::string text(decoded->begin(), decoded->end());
    text.insert(text.size() - 1, R"(,"extra":1)");
    withMember = base::EncodeBase64url(base::AsBytes(text));
  }

  Result d = Curl({"-H", bearer, URL("/v1/discovery")});
  ASSERT_EQ(d.status, "HTTP/1.1 200 OK") << d.body;
  EXPECT_FALSE(agentapi::ValidateContract("discovery", d.body));

  struct Row {
    std::vector<std::string> args;
    std::string status, body;
  } rows[] = {
      {{"-H", bearer, "-H", "Content-Type: application/json; charset=utf-8", "--data-binary",
        CallBody("echo"), URL("/v1/calls")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
      // The absolute form of a target routes as its path.
      {{"-H", bearer, "--request-target", URL("/v1/discovery"), URL("/v1/discovery")},
       "HTTP/1.1 200 OK",
       ""},
      {{"-I", "-H", bearer, URL("/v1/discovery")}, "HTTP/1.1 404 Not Found", ""},
      {{URL("/v1/curl/redeem")}, "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {{"-H", bearer, URL("/v1/discovery?x=1")}, "HTTP/1.1 401 Unauthorized", "unauthorized\n"},
      {{"-H", bearer, "-X", "GET", "--data-binary", "x", URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", bearer, URL("/v1/catalogs/" + std::string(65, 'c'))},
       "HTTP/1.1 404 Not Found",
       "404 page not found\n"},
      {{"-H", bearer, "-H", bearer, URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: qs-curl " + token, URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: QS-Curl  " + token, URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: QS-Curl " + token + "=", URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", "Authorization: QS-Curl " + withMember, URL("/v1/discovery")},
       "HTTP/1.1 401 Unauthorized",
       "unauthorized\n"},
      {{"-H", bearer, "-H", json, "--data-binary", CallBody("echo"), URL("/v1/calls")},
       "HTTP/1.1 200 OK",
       ""},
      {{"-H", bearer, "-H", json, "--data-binary",
        CallBody("echo", "{\"pad\":\"" +
                             std::string(60000 - CallBody("echo", "{\"pad\":\"\"}").size(), 'p') +
                             "\"}"),
        URL("/v1/calls")},
       "HTTP/1.1 200 OK",
       ""},
      {{"-H", bearer, "-H", json, "--data-binary", std::string(60001, ' '), URL("/v1/calls")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
      {{"-H", json, "--data-binary", std::string(16385, ' '), URL("/v1/curl/redeem")},
       "HTTP/1.1 400 Bad Request",
       "invalid request\n"},
  };
  for (const auto& row : rows) {
    Result r = Curl(row.args);
    EXPECT_EQ(r.exit, 0) << r.body;
    EXPECT_EQ(r.status, row.status) << row.args.back();
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << row.args.back();
    }
  }
  // Still usable after every refusal above.
  EXPECT_EQ(Curl({"-H", bearer, URL("/v1/discovery")}).status, "HTTP/1.1 200 OK");

  const int before = handled.load();
  Result big =
      Curl({"-H", "Authorization: QS-Curl " + std::string(16385, 'A'), URL("/v1/discovery")});
  EXPECT_EQ(big.status, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(handled.load(), before);

  const std::string captured = log.Restore();
  EXPECT_EQ(captured.find(token), std::string::npos);
  EXPECT_EQ(captured.find(token.substr(0, 32)), std::string::npos);
}

TEST_F(ServerCurlTest, ARedemptionBodyOfExactlyTheLimit) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string body = DescriptorBody();
  body.append(16384 - body.size(), ' ');
  Result r = Curl({"-H", "Content-Type: application/json", "--data-binary",
                   "@" + File("exact.json", body), URL("/v1/curl/redeem")});
  EXPECT_EQ(r.status, "HTTP/1.1 201 Created") << r.body;
}

TEST_F(ServerCurlTest, DeclinedThenRedeemedAgain) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  consent = [](const base::Context&, const PendingConsent&) {
    return base::Result<ConsentDecision>(ConsentDecision{{}, false});
  };
  const std::string descriptor = File("d.json", DescriptorBody());
  std::vector<std::string> args{"-H", "Content-Type: application/json", "--data-binary",
                                "@" + descriptor, URL("/v1/curl/redeem")};
  Result r = Curl(args);
  EXPECT_EQ(r.status, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(r.body, "local authorization denied\n");
  Result again = Curl(args);
  EXPECT_EQ(again.status, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(again.body, "authorization unavailable\n");
}

TEST_F(ServerCurlTest, SessionEndAndAnOversizedResponse) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string json = "Content-Type: application/json";
  cspcurl::AttachmentID id{};
  const std::string bearer = "@" + RedeemWithCurl(&id);
  Result ended =
      Curl({"-H", bearer, "-H", json, "--data-binary", CallBody("session_end"), URL("/v1/calls")});
  EXPECT_EQ(ended.status, "HTTP/1.1 200 OK");
  ASSERT_TRUE(SessionEndWaitArmed());
  EXPECT_EQ(Curl({"-H", bearer, URL("/v1/discovery")}).status, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(RecordState(id), cspcurl::kConnected);
  continuous.Advance(kSessionEndDelay);
  ASSERT_TRUE(Within(App(0)->closed));
  EXPECT_EQ(Reason(id), "curl_session_ended");

  cspcurl::AttachmentID other{};
  const std::string second = "@" + RedeemWithCurl(&other);
  App(1)->onCall = [](const base::Context&, const cspapplication::InternalCall&) {
    return base::Result<base::Bytes>(base::Bytes(60001, ' '));
  };
  Result big =
      Curl({"-H", second, "-H", json, "--data-binary", CallBody("echo"), URL("/v1/calls")});
  EXPECT_EQ(big.status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(big.body, "response unavailable\n");
  EXPECT_EQ(Reason(other), "curl_application_response_invalid");
}

TEST_F(ServerCurlTest, AWrongPinOrAnOldTLSReachesNoHandler) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  Result wrong = Curl({URL("/v1/discovery")}, "sha256//" + std::string(43, 'A') + "=");
  EXPECT_EQ(wrong.exit, 90) << wrong.body;
  Result old = Curl({"--tls-max", "1.1", URL("/v1/discovery")});
  EXPECT_NE(old.exit, 0);
  EXPECT_EQ(old.status, "");
  EXPECT_EQ(handled.load(), 0);
}

// The layer's time-outs and the front's timers run on a driven clock: three
// minutes pass on it while the person decides, and the reply still arrives.
TEST_F(ServerCurlTest, AConsentAnsweredAfterThreeMinutesStillGetsItsBearer) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start(&continuous.Timers()));
  // Shared with the server's tasks, which may outlive the test body.
  auto asked = std::make_shared<base::Signal>();
  auto answer = std::make_shared<base::Signal>();
  consent = [this, asked, answer](const base::Context& ctx,
                                  const PendingConsent& p) -> base::Result<ConsentDecision> {
    asked->Notify();
    if (base::Error err = answer->Wait(ctx)) return std::unexpected(err);
    return ConsentDecision{Consent(p.AttachmentID, kStartMS + 2), true};
  };
  const std::string descriptor = File("late.json", DescriptorBody());
  Result r;
  std::thread client([&] {
    r = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + descriptor,
              URL("/v1/curl/redeem")});
  });
  ASSERT_TRUE(Within(*asked));
  continuous.Advance(3min + 1s);
  answer->Notify();
  client.join();
  EXPECT_EQ(r.status, "HTTP/1.1 201 Created") << r.body;
  EXPECT_TRUE(r.body.starts_with("Authorization: QS-Curl "));
}

// A curl that goes away while the local person is asked hangs up its
// connection: the question's context ends, the question closes, and the
// redemption is revoked, so no later answer can connect an attachment that
// nobody holds.
TEST_F(ServerCurlTest, ACurlThatGivesUpClosesTheQuestionAndRevokesTheRedemption) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Shared with the server's tasks, which may outlive the test body.
  auto asked = std::make_shared<base::Signal>();
  auto closed = std::make_shared<base::Signal>();
  auto cause = std::make_shared<base::Error>();
  consent = [asked, closed, cause](const base::Context& ctx,
                                   const PendingConsent&) -> base::Result<ConsentDecision> {
    asked->Notify();
    // A person who never answers: only the context's end stops the wait.
    (void)base::Signal().Wait(ctx);
    *cause = ctx.Cause();
    closed->Notify();
    return std::unexpected(ctx.Err());
  };
  cspcurl::AttachmentID id{};
  const std::string descriptor = File("gives-up.json", DescriptorBody(&id));
  auto client = Client().Start({"-H", "Content-Type: application/json", "--data-binary",
                                "@" + descriptor, URL("/v1/curl/redeem")});
  ASSERT_TRUE(Within(*asked)) << "the redemption never reached the question";
  client->Stop();
  ASSERT_TRUE(Within(*closed)) << "the question outlived the client";
  EXPECT_ERROR(*cause, rawendpoint::ErrPeerHungUp);
  // Close waits for the request to finish its work.
  (void)server->Close();
  EXPECT_EQ(RecordState(id), cspcurl::kRevoked);
  EXPECT_EQ(Reason(id), "local_curl_consent_failed");
  EXPECT_EQ(ServerTestPeer::Active(*server), 0u);
}

// The HTTP layer gives the front the body only when it asks: a call whose
// bearer fails is answered 401 before curl is told to send its body
// ("100 Continue"), and a call body over its bound is 400 whatever its size
// (the layer's own 1 MiB bound plays no part).
TEST_F(ServerCurlTest, BodiesAreAskedForAfterTheBearer) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string bearer = "@" + RedeemWithCurl();
  const std::string big = File("big.json", std::string((1 << 20) + 1, ' '));
  const std::vector<std::string> post{"-H",
                                      "Content-Type: application/json",
                                      "-H",
                                      "Expect: 100-continue",
                                      "--expect100-timeout",
                                      "30",
                                      "--data-binary",
                                      "@" + big};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = post;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(URL("/v1/calls"));
    return args;
  };
  Result refused = Curl(with({"-H", "Authorization: QS-Curl AAAA"}));
  EXPECT_EQ(refused.status, "HTTP/1.1 401 Unauthorized") << refused.head;
  EXPECT_EQ(refused.body, "unauthorized\n");
  // The interim head carries no fields (Curl would look for them there).
  Result over = Client().Request(with({"-H", bearer}));
  EXPECT_EQ(over.status, "HTTP/1.1 100 Continue") << over.head;
  EXPECT_TRUE(over.body.starts_with("HTTP/1.1 400 Bad Request\r\n")) << over.body.substr(0, 300);
  EXPECT_TRUE(over.body.ends_with("\r\n\r\ninvalid request\n")) << over.body.substr(0, 300);
}

// Eight requests held by the application hold every connection permit; a
// ninth curl is not served until one of them is answered.
TEST_F(ServerCurlTest, NineCurlsTheNinthWaitsForAConnection) {
  REQUIRE_PROGRAM(kCurl);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string bearer = "@" + RedeemWithCurl();
  // Shared with the server's tasks, which may outlive the test body.
  auto release = std::make_shared<base::Signal>();
  auto eightIn = std::make_shared<base::Signal>();
  auto inDiscovery = std::make_shared<std::atomic<int>>(0);
  App(0)->onDiscovery = [release, eightIn, inDiscovery] {
    if (++*inDiscovery == 8) eightIn->Notify();
    (void)release->Wait(base::Context::Background());
  };
  std::vector<std::string> argv{kCurl,
                                "-sS",
                                "-o",
                                "/dev/null",
                                "-w",
                                "%{http_code}",
                                "-k",
                                "--http1.1",
                                "--max-time",
                                "30",
                                "--pinnedpubkey",
                                identity.SPKIPin,
                                "--connect-to",
                                std::string(kHost) + ":" + Port() + ":127.0.0.1:" + Port(),
                                "-H",
                                bearer,
                                URL("/v1/discovery")};
  std::vector<std::unique_ptr<testkit::PeerProcess>> curls;
  for (int i = 0; i < 8; ++i) curls.push_back(std::make_unique<testkit::PeerProcess>(argv));
  ASSERT_TRUE(Within(*eightIn));
  const int before = handled.load();
  auto ninth = std::make_unique<testkit::PeerProcess>(argv);
  // The accept loop waits with all eight permits held: the ninth is not served.
  std::optional<rawendpoint::ServeWaits::Wait> wait;
  do {
    wait = waits.Next();
    ASSERT_TRUE(wait);
  } while (wait->inUse != 8);
  EXPECT_EQ(handled.load(), before);
  release->Notify();
  for (auto& c : curls) EXPECT_EQ(c->Wait(30s), 0);
  EXPECT_EQ(ninth->Wait(30s), 0);
  EXPECT_TRUE(ninth->output().starts_with("200")) << ninth->output();
  EXPECT_EQ(handled.load(), before + 1);
}

// A client that sends its head one byte a (driven) second is cut when the
// head time-out of five seconds passes; the front never sees a request.
TEST_F(ServerCurlTest, AHeadSentOneByteASecondIsCutAtFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(Start(&continuous.Timers()));
  cspcarrier::TLSClientConfig config;
  config.serverName = kHost;
  config.systemRoots = false;
  config.rootsDER = {identity.Certificate.DER};
  config.verifyTime = [] { return base::SystemWallClock().Now(); };
  auto tcp = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
  auto tls = ASSERT_VALUE(cspcarrier::ClientTLS(std::move(tcp), config));
  ASSERT_FALSE(tls->Handshake(base::Context::Background()));
  const std::string head = "GET /v1/discovery HTTP/1.1\r\nHost: curl.test\r\n\r\n";
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_FALSE(base::WriteAll(*tls, base::AsBytes(head.substr(i, 1))));
    continuous.Advance(1s);
  }
  std::string got;
  std::uint8_t buf[256];
  for (;;) {
    auto r = tls->Read(buf);
    if (r.n <= 0) break;
    got.append(reinterpret_cast<const char*>(buf), std::size_t(r.n));
  }
  EXPECT_EQ(got, "");
  EXPECT_EQ(handled.load(), 0);
}

// The same front on a relayed route: the relay's raw client port reaches it,
// and curl pins the same key.
TEST_F(ServerCurlTest, RedeemAndDiscoveryThroughTheRelay) {
  REQUIRE_PROGRAM(kCurl);
  testkit::FakeRelayOptions o;
  o.rp1 = true;
  o.rp1Reply = "OK\n";
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  rawendpoint::Server relayed;
  relayed.RelayAddress = relay->Addr().ToString();
  relayed.RouteHandle = "route-1";
  relayed.Identity = identity.Clone();
  relayed.Replies = server->Handler();
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  std::thread serve([&] { (void)relayed.Serve(ctx.ctx); });
  const std::string port = std::to_string(relay->RawClientAddr().port);
  auto curl = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{kCurl,
                                  "-sS",
                                  "-k",
                                  "--http1.1",
                                  "--max-time",
                                  "20",
                                  "--pinnedpubkey",
                                  identity.SPKIPin,
                                  "--connect-to",
                                  std::string(kHost) + ":" + port + ":127.0.0.1:" + port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testkit::PeerProcess p(argv);
    EXPECT_EQ(p.Wait(30s), 0) << p.output();
    return p.output();
  };
  const std::string url = std::string("https://") + kHost + ":" + port;
  const std::string line =
      curl({"-H", "Content-Type: application/json", "--data-binary",
            "@" + File("relayed.json", DescriptorBody()), url + "/v1/curl/redeem"});
  ASSERT_TRUE(line.starts_with("Authorization: QS-Curl ")) << line;
  const std::string discovery =
      curl({"-H", line.substr(0, line.size() - 1), url + "/v1/discovery"});
  EXPECT_FALSE(agentapi::ValidateContract("discovery", discovery)) << discovery;
  ctx.cancel();
  serve.join();
}

}  // namespace
}  // namespace cspcurlhttp
