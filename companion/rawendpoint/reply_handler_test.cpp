// A ReplyHandler behind a direct server, reached by curl: what it is told
// of the exchange, that it sees the request as sent, that its wait is not
// timed, that its reply reports delivery, and that the layer's own refusals
// carry the no-store headers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/rawendpoint/hangup_watch.h"
#include "companion/rawendpoint/http_server.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "companion/rawendpoint/server.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/pinned_curl.h"

namespace rawendpoint {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "reply.test";

// What a handler saw of one request.
struct Seen {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> fields;
  int tlsVersion = 0;
  bool contextLive = false;
  base::Error replied;
};

class ReplyTest : public testing::Test {
 protected:
  void Start(ReplyHandler answer, base::TimerService* timers = nullptr) {
    listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    d.Identity = ASSERT_VALUE(
        NewIdentity(kHost, ASSERT_VALUE(base::SystemWallClock().Now().Add(std::chrono::hours(1)))));
    d.Replies = [this, answer = std::move(answer)](const Exchange& x, Request& r, ReplyWriter& w) {
      Seen seen{r.method, r.target, r.body, r.fields, x.tlsVersion, !x.context.Done(), {}};
      struct Recording : ReplyWriter {
        ReplyWriter& inner;
        base::Error* result;
        Recording(ReplyWriter& i, base::Error* res) : inner(i), result(res) {}
        bool first = true;
        base::Error Reply(const Response& response) override {
          base::Error err = inner.Reply(response);
          if (first) *result = err;
          first = false;
          return err;
        }
      } recording(w, &seen.replied);
      answer(x, r, recording);
      {
        std::lock_guard g(mu);
        seen_.push_back(std::move(seen));
      }
      seenChanged_.notify_all();
    };
    d.Timers = timers;
    thread = std::thread([this] { result = d.Serve(run.ctx, listener.get()); });
  }
  void TearDown() override {
    run.cancel();
    if (thread.joinable()) thread.join();
  }
  std::vector<Seen> SeenSoFar() {
    std::lock_guard g(mu);
    return seen_;
  }
  // The handler records a request after its reply is written, so a client
  // may have its answer before the record exists: wait for it.
  std::vector<Seen> SeenAtLeast(std::size_t n) {
    std::unique_lock g(mu);
    seenChanged_.wait_for(g, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    return seen_;
  }

  // curl with the pin and `extra` arguments; the output with headers (-i).
  int Curl(const std::vector<std::string>& extra, std::string& out, const std::string& pin = "") {
    std::string port = std::to_string(listener->Addr().port);
    std::vector<std::string> argv{kCurl,
                                  "-sS",
                                  "-i",
                                  "-k",
                                  "--http1.1",
                                  "--max-time",
                                  "20",
                                  "--pinnedpubkey",
                                  pin.empty() ? d.Identity.SPKIPin : pin,
                                  "--connect-to",
                                  kHost + ":" + port + ":127.0.0.1:" + port};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testkit::PeerProcess curl(argv);
    int status = curl.Wait(30s);
    out = curl.output();
    return status;
  }
  std::string URL(const std::string& path) {
    return "https://" + kHost + ":" + std::to_string(listener->Addr().port) + path;
  }

  std::unique_ptr<cspcarrier::TCPListener> listener;
  DirectServer d;
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  std::thread thread;
  base::Error result;
  std::mutex mu;
  std::vector<Seen> seen_;
  std::condition_variable seenChanged_;
  // For handlers that wait; they outlive the serving tasks, which the
  // clean-up ends first.
  base::Signal waiting, answer;
  base::ManualContinuousClock clock;
};

Response Text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.fields = kNoStoreFields;
  r.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body) + "\n";
  return r;
}

bool HasNoStoreHeaders(const std::string& reply) {
  return reply.find("\r\nCache-Control: no-store\r\n") != std::string::npos &&
         reply.find("\r\nPragma: no-cache\r\n") != std::string::npos &&
         reply.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string::npos;
}

TEST_F(ReplyTest, TheHandlerKnowsTheTLSVersionAndTheServingContextAndItsDelivery) {
  REQUIRE_PROGRAM(kCurl);
  Start([](const Exchange&, const Request& r, ReplyWriter& w) {
    w.Reply(Text(200, "hello " + r.method + " " + r.target));
    EXPECT_ERROR(w.Reply(Text(500, "again")), ErrReplyRepeated);
  });
  std::string out;
  ASSERT_EQ(Curl({URL("/v1/discovery?x=1")}, out), 0) << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nhello GET /v1/discovery?x=1\n")) << out;
  EXPECT_TRUE(HasNoStoreHeaders(out)) << out;
  auto seen = SeenAtLeast(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tlsVersion, 0x0304);  // TLS 1.3, as curl and the server both offer it
  EXPECT_TRUE(seen[0].contextLive);
  EXPECT_FALSE(seen[0].replied) << seen[0].replied;
  // The version is the one this connection negotiated, not the highest the
  // server would accept.
  ASSERT_EQ(Curl({"--tls-max", "1.2", URL("/v1/discovery")}, out), 0) << out;
  seen = SeenAtLeast(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].tlsVersion, 0x0303);
}

// Each header line reaches the handler, repeated names included, and HEAD
// stays HEAD (its reply has no body).
TEST_F(ReplyTest, EveryHeaderLineAndTheExactMethodReachTheHandler) {
  REQUIRE_PROGRAM(kCurl);
  Start([](const Exchange&, const Request&, ReplyWriter& w) {
    w.Reply(Text(404, "404 page not found"));
  });
  std::string out;
  ASSERT_EQ(Curl({"-H", "Authorization: QS-Curl a", "-H", "Authorization: QS-Curl b",
                  URL("/v1/discovery")},
                 out),
            0)
      << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\n")) << out;
  ASSERT_EQ(Curl({"-I", URL("/v1/discovery")}, out), 0) << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
  auto seen = SeenAtLeast(2);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> authorizations;
  for (const auto& [name, value] : seen[0].fields)
    if (name == "Authorization") authorizations.push_back(value);
  EXPECT_EQ(authorizations, (std::vector<std::string>{"QS-Curl a", "QS-Curl b"}));
  EXPECT_EQ(seen[1].method, "HEAD");
}

// The handler waits for three minutes of the timers' clock, far past the
// request time-out, and its reply still goes out: the time-out starts at
// the reply.
TEST_F(ReplyTest, AWaitingHandlerIsNotTimedUntilItReplies) {
  REQUIRE_PROGRAM(kCurl);
  Start(
      [&](const Exchange& x, const Request&, ReplyWriter& w) {
        waiting.Notify();
        ASSERT_FALSE(answer.Wait(x.context));
        w.Reply(Text(201, "late"));
      },
      &clock.Timers());
  std::string out;
  int status = -1;
  std::thread client([&] { status = Curl({"-X", "POST", "--data-binary", "x", URL("/r")}, out); });
  ASSERT_FALSE(waiting.Wait(base::Context::Background()));
  clock.Advance(3min);
  answer.Notify();
  client.join();
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 201 Created\r\n")) << out;
  EXPECT_TRUE(out.ends_with("late\n")) << out;
}

// The server's end ends the context a waiting handler was given.
TEST_F(ReplyTest, TheServingContextEndsWithTheServer) {
  REQUIRE_PROGRAM(kCurl);
  std::atomic<bool> ended{false};
  Start([&](const Exchange& x, const Request&, ReplyWriter& w) {
    waiting.Notify();
    ended = base::Is(base::Signal().Wait(x.context), base::ErrCanceled);
    w.Reply(Text(503, "unavailable"));
  });
  std::string out;
  std::thread client([&] { Curl({URL("/wait")}, out); });
  ASSERT_FALSE(waiting.Wait(base::Context::Background()));
  run.cancel();
  thread.join();
  client.join();
  EXPECT_TRUE(ended.load());
}

// The layer's refusals, before any handler runs, carry the no-store headers.
TEST_F(ReplyTest, TheLayersOwnRefusalsCarryTheNoStoreHeaders) {
  REQUIRE_PROGRAM(kCurl);
  Start([](const Exchange&, const Request&, ReplyWriter& w) { w.Reply(Text(200, "ok")); });
  std::string out;
  ASSERT_EQ(Curl({"-H", "X-Pad: " + std::string(16384, 'p'), URL("/")}, out), 0) << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out;
  EXPECT_TRUE(HasNoStoreHeaders(out)) << out;
  ASSERT_EQ(Curl({"-H", "Content-Length: 1", "-H", "Transfer-Encoding: chunked", "--data-binary",
                  "x", URL("/")},
                 out),
            0)
      << out;
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_TRUE(HasNoStoreHeaders(out)) << out;
  EXPECT_TRUE(SeenSoFar().empty());
}

// The handler reads the body itself, after it has seen the head: a client
// waiting for "100 Continue" is answered 401 without ever being asked for
// its body, and a body of any declared size is the handler's to bound (the
// layer's 1 MiB limit is not applied). A reply that leaves the body unread
// closes the connection, and the client still gets it whole.
TEST_F(ReplyTest, TheHandlerReadsTheBodyOnlyWhenItAsks) {
  REQUIRE_PROGRAM(kCurl);
  constexpr std::size_t kBound = 60000;
  std::atomic<std::size_t> read{0};
  Start([&](const Exchange& x, const Request& r, ReplyWriter& w) {
    bool authorized = false;
    for (const auto& [name, value] : r.fields) authorized |= name == "Authorization";
    if (!authorized) return void(w.Reply(Text(401, "unauthorized")));
    std::string body(kBound + 1, '\0');
    std::size_t got = 0;
    base::IOResult step;
    while (got < body.size() &&
           (step = x.body->Read(base::MutableByteView(
                reinterpret_cast<std::uint8_t*>(body.data()) + got, body.size() - got)))
                   .n > 0)
      got += std::size_t(step.n);
    read = got;
    w.Reply(got > kBound ? Text(400, "invalid request") : Text(200, "read " + std::to_string(got)));
  });
  platform::ScratchDir scratch;
  const std::string big = scratch / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    f << std::string(kBodyLimit + 1, 'b');
  }
  const std::vector<std::string> post{"-H", "Expect: 100-continue", "--expect100-timeout",
                                      "30", "--data-binary",        "@" + big};
  std::string out;
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), post.begin(), post.end());
    extra.push_back(URL("/v1/calls"));
    return extra;
  };
  ASSERT_EQ(Curl(with({}), out), 0) << out.substr(0, 400);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << out.substr(0, 400);
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out.substr(0, 400);
  EXPECT_TRUE(out.ends_with("\r\n\r\nunauthorized\n")) << out.substr(0, 400);
  EXPECT_EQ(read.load(), 0u);

  ASSERT_EQ(Curl(with({"-H", "Authorization: QS-Curl a"}), out), 0) << out.substr(0, 400);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad Request\r\n"))
      << out.substr(0, 400);
  EXPECT_TRUE(out.ends_with("\r\n\r\ninvalid request\n")) << out.substr(0, 400);
  EXPECT_EQ(read.load(), kBound + 1);

  // A body within the bound is read to its end; the connection stays open.
  ASSERT_EQ(Curl({"-H", "Authorization: QS-Curl a", "--data-binary", std::string(kBound, 'b'),
                  URL("/v1/calls")},
                 out),
            0)
      << out.substr(0, 400);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out.substr(0, 400);
  EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out.substr(0, 400);
  EXPECT_TRUE(out.ends_with("read 60000\n")) << out.substr(0, 400);
}

// A handler's context ends when its client hangs up, on either route:
// curl ended while the handler waits ends the wait of a handler that would
// otherwise wait for ever, with ErrPeerHungUp, while serving goes on.
TEST(ReplyHangUpTest, TheRequestContextEndsWhenTheClientHangsUp) {
  REQUIRE_PROGRAM(kCurl);
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relay route" : "direct route");
    auto serving = base::WithCancel(base::Context::Background());
    base::Signal entered, ended, release;
    base::Error cause;
    ReplyHandler waitForever = [&](const Exchange& x, const Request&, ReplyWriter& w) {
      entered.Notify();
      (void)release.Wait(x.context);
      cause = x.context.Cause();
      ended.Notify();
      w.Reply(Text(503, "unavailable"));
    };
    Identity identity = ASSERT_VALUE(
        NewIdentity(kHost, ASSERT_VALUE(base::SystemWallClock().Now().Add(std::chrono::hours(1)))));
    std::unique_ptr<cspcarrier::TCPListener> listener;
    std::unique_ptr<testkit::FakeRelay> relay;
    Server viaRelay;
    DirectServer direct;
    std::uint16_t port = 0;
    std::thread thread;
    if (relayed) {
      testkit::FakeRelayOptions o;
      o.rp1 = true;
      relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
      viaRelay.RelayAddress = relay->Addr().ToString();
      viaRelay.RouteHandle = "r";
      viaRelay.Identity = identity.Clone();
      viaRelay.Replies = waitForever;
      port = relay->RawClientAddr().port;
      thread = std::thread([&] { viaRelay.Serve(serving.ctx); });
    } else {
      listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
      direct.Identity = identity.Clone();
      direct.Replies = waitForever;
      port = listener->Addr().port;
      thread = std::thread([&] { direct.Serve(serving.ctx, listener.get()); });
    }
    const std::string p = std::to_string(port);
    testkit::PinnedCurl curl{identity.SPKIPin, kHost + ":" + p + ":127.0.0.1:" + p};
    auto client = curl.Start({"--data-binary", "x", "https://" + kHost + ":" + p + "/wait"});
    auto limit = base::WithTimeout(base::Context::Background(), 30s, base::SystemContinuousClock());
    EXPECT_FALSE(entered.Wait(limit.ctx)) << "the request never reached the handler";
    client->Stop();
    EXPECT_FALSE(ended.Wait(limit.ctx)) << "the handler's context outlived its client";
    EXPECT_ERROR(cause, ErrPeerHungUp);
    EXPECT_FALSE(serving.ctx.Done());
    release.Notify();
    serving.cancel();
    thread.join();
  }
}

// A wrong pin and a TLS version below 1.2 end at the handshake: the handler
// sees no request.
TEST_F(ReplyTest, AWrongPinOrAnOldTLSVersionReachesNoHandler) {
  REQUIRE_PROGRAM(kCurl);
  Start([](const Exchange&, const Request&, ReplyWriter& w) { w.Reply(Text(200, "ok")); });
  std::string out;
  EXPECT_EQ(Curl({URL("/")}, out, "sha256//" + std::string(43, 'A') + "="), 90) << out;
  EXPECT_EQ(Curl({"--tlsv1.0", "--tls-max", "1.1", URL("/")}, out), 35) << out;
  EXPECT_TRUE(SeenSoFar().empty());
}

TEST(ReplyWriterTest, AFailedWriteIsReportedAndEndsTheConnection) {
  // Two requests; the second is never served, as the first reply failed.
  FailingWrites conn(
      "GET /a HTTP/1.1\r\nHost: reply.test\r\n\r\nGET /b HTTP/1.1\r\nHost: reply.test\r\n\r\n");
  std::vector<std::string> targets;
  base::Error replied;
  ServeHTTPConnection(conn, ReplyHandler([&](const Exchange&, const Request& r, ReplyWriter& w) {
                        targets.push_back(r.target);
                        replied = w.Reply(Text(200, "ok"));
                      }),
                      {}, Exchange{});
  EXPECT_EQ(targets, std::vector<std::string>{"/a"});
  EXPECT_ERROR(replied, FailingWrites::kBroken);
  EXPECT_GE(conn.closes, 1);
}

// A connection that keeps what is written to it.
class RecordingConn : public FailingWrites {
 public:
  using FailingWrites::FailingWrites;
  base::IOResult Write(base::ByteView data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {static_cast<std::ptrdiff_t>(data.size()), {}};
  }
  std::string written;
};

TEST(ReplyWriterTest, AHandlerThatDoesNotReplyIsAnsweredFiveHundred) {
  RecordingConn conn("GET /a HTTP/1.1\r\nHost: reply.test\r\nConnection: close\r\n\r\n");
  ServeHTTPConnection(conn, ReplyHandler([](const Exchange&, const Request&, ReplyWriter&) {}), {},
                      Exchange{});
  EXPECT_TRUE(conn.written.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << conn.written;
  EXPECT_TRUE(HasNoStoreHeaders(conn.written)) << conn.written;
}

}  // namespace
}  // namespace rawendpoint
