// The HTTP/1.1 server against raw request bytes over loopback TCP (the HTTP
// rules do not depend on TLS): framing, Host and the 100-continue
// expectation.
#include "companion/rawendpoint/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "base/timer_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"

namespace rawendpoint {
namespace {

using namespace std::chrono_literals;

// Serves the first connection accepted on a loopback listener; the handler
// answers "<method> <target> <body>" and records it.
class OneConnection {
 public:
  OneConnection() {
    thread_ = std::thread([this] {
      auto conn = listener_->Accept(base::Context::Background());
      if (!conn) return;
      ServeHTTPConnection(**conn,
                          [this](const Request& r, Response& out) {
                            out.body = r.method + " " + r.target + " " + r.body;
                            std::lock_guard g(mu_);
                            served_.push_back(out.body);
                          },
                          {});
      (*conn)->Close();
    });
  }
  ~OneConnection() {
    listener_->Close();
    thread_.join();
  }

  // A client whose reads give up after 10 s, so that a server that never
  // answers fails the test instead of holding it.
  std::unique_ptr<cspcarrier::Conn> Dial() {
    auto conn = cspcarrier::DialTCP(base::Context::Background(), listener_->Addr());
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return nullptr;
    EXPECT_FALSE((*conn)->SetReadDeadline(base::SystemContinuousClock().Now() + 10s));
    return std::move(*conn);
  }
  std::vector<std::string> Served() {
    std::lock_guard g(mu_);
    return served_;
  }

 private:
  std::unique_ptr<cspcarrier::TCPListener> listener_ =
      ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  std::mutex mu_;
  std::vector<std::string> served_;
  std::thread thread_;
};

std::string ReadAll(cspcarrier::Conn& c) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    if (r.n <= 0) return out;
    out.append(reinterpret_cast<const char*>(buf), std::size_t(r.n));
  }
}

// Reads up to and including the blank line that ends a response head.
std::string ReadHead(cspcarrier::Conn& c) {
  std::string out;
  std::uint8_t b;
  while (!out.ends_with("\r\n\r\n")) {
    if (c.Read(base::MutableByteView(&b, 1)).n != 1) return out;
    out.push_back(char(b));
  }
  return out;
}

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: raw.test\r\n\r\n";

TEST(HTTPServer, FramingAndHostOfRawRequests) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // the reply's status line
    std::vector<std::string> served;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  const std::vector<Case> cases = {
      {"chunked body",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       ok,
       {"POST /a abc"}},
      // A body whose coding does not end in chunked has no length we could
      // read; taken as empty, it would be served as the next request.
      {"codings ending in gzip",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + kSmuggled,
       bad,
       {}},
      {"gzip alone",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: gzip\r\n\r\n" + kSmuggled,
       bad,
       {}},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" +
           kSmuggled,
       bad,
       {}},
      {"gzip with a content length",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       bad,
       {}},
      {"chunked in HTTP/1.0",
       "POST /a HTTP/1.0\r\nHost: raw.test\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" +
           kSmuggled,
       bad,
       {}},
      {"gzip under chunked",
       "POST /a HTTP/1.1\r\nHost: raw.test\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n",
       {}},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", bad, {}},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: raw.test\r\nHost: raw.test\r\n\r\n", bad, {}},
      {"Host with a space", "GET /a HTTP/1.1\r\nHost: raw test\r\n\r\n", bad, {}},
      {"Host with a path", "GET /a HTTP/1.1\r\nHost: raw.test/a\r\n\r\n", bad, {}},
      {"Host with a letter in the port", "GET /a HTTP/1.1\r\nHost: raw.test:44x\r\n\r\n", bad, {}},
      {"Host with an open bracket", "GET /a HTTP/1.1\r\nHost: [::1\r\n\r\n", bad, {}},
      {"Host with a bad escape", "GET /a HTTP/1.1\r\nHost: raw%4.test\r\n\r\n", bad, {}},
      {"Host name and port", "GET /a HTTP/1.1\r\nHost: raw.test:8443\r\n\r\n", ok, {"GET /a "}},
      {"Host IPv6 literal", "GET /a HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", ok, {"GET /a "}},
      {"empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", ok, {"GET /a "}},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", ok, {"GET /a "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneConnection server;
    auto conn = server.Dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(base::WriteAll(*conn, base::AsBytes(c.request)));
    conn->CloseWrite();
    std::string reply = ReadAll(*conn);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply;
    if (c.status != ok) {
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
    conn->Close();
    EXPECT_EQ(server.Served(), c.served);
  }
}

TEST(HTTPServer, HundredContinueOrAFinalStatusAtOnce) {
  {
    OneConnection server;
    auto conn = server.Dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(base::WriteAll(*conn, base::AsBytes(std::string_view(
                                           "POST /c HTTP/1.1\r\nHost: raw.test\r\nContent-Length: "
                                           "3\r\nExpect: 100-continue\r\n\r\n"))));
    EXPECT_EQ(ReadHead(*conn), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_FALSE(base::WriteAll(*conn, base::AsBytes(std::string_view("abc"))));
    conn->CloseWrite();
    std::string reply = ReadAll(*conn);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("POST /c abc")) << reply;
  }
  {
    // A body above the limit is refused before the client sends it.
    OneConnection server;
    auto conn = server.Dial();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(base::WriteAll(
        *conn, base::AsBytes("POST /c HTTP/1.1\r\nHost: raw.test\r\nContent-Length: " +
                             std::to_string(kBodyLimit + 1) + "\r\nExpect: 100-continue\r\n\r\n")));
    const std::string reply = ReadAll(*conn);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
    for (const auto& [name, value] : kNoStoreFields)
      EXPECT_NE(reply.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(server.Served().empty());
  }
}

// Passes everything through; `waiting` is notified when the server reads
// again after it has written an answer, that is, once the kept-alive
// connection is idle and its idle time-out armed.
class IdleWatch final : public cspcarrier::Conn {
 public:
  explicit IdleWatch(cspcarrier::Conn& inner) : inner_(inner) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (written_) waiting.Notify();
    return inner_.Read(buf);
  }
  base::IOResult Write(base::ByteView data) override {
    written_ = true;
    return inner_.Write(data);
  }
  base::Error Close() override { return inner_.Close(); }
  base::Error CloseWrite() override { return inner_.CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return inner_.LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return inner_.RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return inner_.SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return inner_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return inner_.SetWriteDeadline(t);
  }

  base::Signal waiting;

 private:
  cspcarrier::Conn& inner_;
  bool written_ = false;  // the serving task only
};

// A kept-alive connection is closed once it has idled for the configured
// idle time-out, however long the other time-outs are.
TEST(HTTPServer, AKeptAliveConnectionIdlesAtMostTheIdleTimeout) {
  base::ManualContinuousClock clock;
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  HTTPSettings settings;
  settings.timeout = std::chrono::hours(1);
  settings.readHeaderTimeout = std::chrono::hours(1);
  settings.idleTimeout = 5s;
  settings.timers = &clock.Timers();
  std::unique_ptr<cspcarrier::Conn> served;
  std::unique_ptr<IdleWatch> watch;
  base::Signal accepted;
  std::jthread server([&] {
    auto conn = listener->Accept(base::Context::Background());
    if (!conn) return;
    served = std::move(*conn);
    watch = std::make_unique<IdleWatch>(*served);
    accepted.Notify();
    ServeHTTPConnection(*watch, [](const Request&, Response& out) { out.body = "ok"; }, settings);
  });
  struct StopAccepting {
    cspcarrier::TCPListener& l;
    ~StopAccepting() { l.Close(); }
  } stopAccepting{*listener};
  // Declared last, so that its end also ends the serving task on a failure.
  auto conn = cspcarrier::DialTCP(base::Context::Background(), listener->Addr());
  ASSERT_TRUE(conn) << testkit::ErrorOf(conn);
  ASSERT_FALSE((*conn)->SetReadDeadline(base::SystemContinuousClock().Now() + 10s));
  ASSERT_FALSE(base::WriteAll(
      **conn, base::AsBytes(std::string_view("GET /a HTTP/1.1\r\nHost: raw.test\r\n\r\n"))));
  EXPECT_TRUE(ReadHead(**conn).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_FALSE(accepted.Wait(base::Context::Background()));
  ASSERT_FALSE(watch->waiting.Wait(base::Context::Background()));

  clock.Advance(5s);  // runs the idle time-out, which closes the connection
  std::uint8_t buf[16];
  base::IOResult r = (*conn)->Read(buf);  // the body "ok", then the end
  if (r.n > 0) r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF)) << r.err;
}

// A time-out closes the connection, and a close may wait on its peer (a TLS
// closing alert to a peer that reads nothing), so it runs off the timer
// thread.
TEST(HTTPServer, ATimeOutClosesOffTheTimerThread) {
  base::ManualContinuousClock clock;
  HTTPSettings settings;
  settings.readHeaderTimeout = 5s;
  settings.timers = &clock.Timers();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testkit::GatedConn gated(ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))));
  gated.HoldCloses();
  const base::ContinuousTime due = clock.Now() + 5s;
  std::jthread server([&] {
    ServeHTTPConnection(gated, [](const Request&, Response& out) { out.body = "ok"; }, settings);
  });
  // Declared after the server: on a failure its end ends the serving task.
  struct ClosePeer {
    int fd;
    ~ClosePeer() { ::close(fd); }
  } peer{fds[1]};
  ASSERT_TRUE(base::timer_testing::WaitForTimerDueAt(clock.Timers(), due, 20s));
  // Advance returns once the time-out's callback has run.
  auto advanced = std::async(std::launch::async, [&] { clock.Advance(5s); });
  EXPECT_TRUE(gated.CloseHeld());
  const bool timerFree = base::timer_testing::ServesWithin(clock.Timers(), 10s);
  gated.Open();
  advanced.get();
  EXPECT_TRUE(timerFree) << "the close held the timer thread";
}

}  // namespace
}  // namespace rawendpoint
