// The HTTPS registry carrier against a raw HTTP fixture (over TCP: the HTTP
// rules do not depend on TLS) and, for certificate failures inside the
// POST, against openssl s_server.
#include "companion/cspcarrier/https.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/https_failure.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

using namespace std::chrono_literals;

// Accepts connections, reads one request (head and Content-Length body) and
// writes `reply` (empty: never answers, waits for the client to go).
constexpr std::string_view kHangUp = "hang up";

struct HTTPFixture {
  std::unique_ptr<TCPListener> listener = ASSERT_VALUE(TCPListener::Listen(LoopbackAddress()));
  std::string reply;
  std::string request;
  std::atomic<int> accepted{0};
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;  // a whole request has been read

  explicit HTTPFixture(std::string r) : reply(std::move(r)) {
    thread = std::thread([this] {
      for (;;) {
        auto conn = listener->Accept(base::Context::Background());
        if (!conn) return;
        ++accepted;
        std::uint8_t buf[4096];
        std::string got;
        std::size_t need = std::string::npos;
        while (need == std::string::npos || got.size() < need) {
          auto n = (*conn)->Read(buf);
          if (n.n <= 0) break;
          got.append(reinterpret_cast<char*>(buf), std::size_t(n.n));
          auto end = got.find("\r\n\r\n");
          auto cl = got.find("Content-Length: ");
          if (end != std::string::npos && cl != std::string::npos)
            need = end + 4 + std::stoul(got.substr(cl + 16));
        }
        request = got;
        {
          std::lock_guard g(mu);
          requested = true;
          cv.notify_all();
        }
        if (reply == kHangUp) continue;  // the connection closes here
        if (!reply.empty()) {
          (void)base::WriteAll(**conn, base::AsBytes(reply));
          (*conn)->CloseWrite();
        }
        while ((*conn)->Read(buf).n > 0) {
        }
      }
    });
  }
  ~HTTPFixture() {
    listener->Close();
    thread.join();
  }

  // Waits until the server has read a request: the client is then inside
  // its POST, waiting for the response.
  bool AwaitRequest() {
    std::unique_lock g(mu);
    return cv.wait_for(g, 10s, [&] { return requested; });
  }

  std::unique_ptr<Conn> Connect(const base::Context& ctx = base::Context::Background()) {
    return HTTPSRegistry(ctx, ASSERT_VALUE(DialTCP(base::Context::Background(), listener->Addr())),
                         "registry.test:443");
  }
};

std::string Response(std::string statusAndHeaders, std::size_t bodyBytes) {
  return "HTTP/1.1 " + statusAndHeaders + "\r\n\r\n" + std::string(bodyBytes, 'r');
}

const std::string kOK = "200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8196";

// Writes a request and reads the whole response: the stage word of the
// failure, "" when all 8196 bytes came and then the end.
std::string Exchange(Conn& conn) {
  EXPECT_TRUE(base::WriteAll(conn, base::AsBytes("QS request")).ok());
  base::Bytes body(8196);
  auto r = base::ReadFull(conn, body);
  if (r.err) {
    EXPECT_TRUE(base::Is(r.err, ErrTransportUnavailable)) << r.err;
    EXPECT_EQ(r.err.Message(), "QS transport unavailable");
    return RegistryHTTPFailureStage(r.err);
  }
  std::uint8_t more[1];
  EXPECT_TRUE(base::Is(conn.Read(more).err, base::ErrEOF));
  return "";
}

TEST(HTTPSRegistry, StrictResponses) {
  struct Case {
    const char* what;
    std::string reply;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"accepted", Response(kOK, 8196), ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2004\r\n" +
           std::string(8196, 'r') + "\r\n0\r\n\r\n",
       std::string(kStageLength)},
      {"no length",
       Response("200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close", 8196),
       std::string(kStageLength)},
      {"one byte short declared",
       Response("200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8195", 8195),
       std::string(kStageLength)},
      {"type with parameters",
       Response("200 OK\r\nContent-Type: application/octet-stream; "
                "charset=binary\r\nContent-Length: 8196",
                8196),
       std::string(kStageType)},
      {"no type", Response("200 OK\r\nContent-Length: 8196", 8196), std::string(kStageType)},
      {"identity encoding", Response(kOK + "\r\nContent-Encoding: identity", 8196),
       std::string(kStageEncoding)},
      {"gzip encoding", Response(kOK + "\r\nContent-Encoding: gzip", 8196),
       std::string(kStageEncoding)},
      {"redirect",
       Response("302 Found\r\nLocation: https://registry.test/other\r\nContent-Length: 0", 0),
       std::string(kStageStatus)},
      {"server error", Response("500 Internal Server Error\r\nContent-Length: 0", 0),
       std::string(kStageStatus)},
      {"interim responses first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
           Response(kOK, 8196),
       ""},
      {"nine interim responses",
       [] {
         std::string r;
         for (int i = 0; i < 9; ++i) r += "HTTP/1.1 100 Continue\r\n\r\n";
         return r + Response(kOK, 8196);
       }(),
       std::string(kStageRoundTrip)},
      {"switching protocols unasked",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: qs\r\nConnection: upgrade\r\n\r\n",
       std::string(kStageStatus)},
      {"body cut short", Response(kOK, 100), std::string(kStageBodyIO)},
      {"huge head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       std::string(kStageRoundTrip)},
      {"not HTTP", "SSH-2.0-nonsense\r\n\r\n", std::string(kStageRoundTrip)},
      {"closed before a response", std::string(kHangUp), std::string(kStageRoundTripIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPFixture fixture(c.reply);
    auto conn = fixture.Connect();
    EXPECT_EQ(Exchange(*conn), c.stage);
    conn->Close();
    EXPECT_EQ(fixture.accepted.load(), 1);
  }
}

TEST(HTTPSRegistry, OnePostWithTheBufferedRequest) {
  HTTPFixture fixture(Response(kOK, 8196));
  auto conn = fixture.Connect();
  ASSERT_TRUE(base::WriteAll(*conn, base::AsBytes("QS ")).ok());
  ASSERT_TRUE(base::WriteAll(*conn, base::AsBytes("request")).ok());
  std::uint8_t none[1];
  EXPECT_EQ(conn->Read(base::MutableByteView(none, 0)).n, 0);  // sends nothing
  base::Bytes body(8196);
  ASSERT_TRUE(base::ReadFull(*conn, body).err.ok());
  EXPECT_TRUE(base::Is(conn->Write(base::AsBytes("late")).err, ErrTransportUnavailable));
  conn->Close();
  fixture.listener->Close();
  fixture.thread.join();
  fixture.thread = std::thread([] {});
  EXPECT_EQ(fixture.request,
            "POST /registry/ HTTP/1.1\r\nHost: registry.test:443\r\nContent-Length: 10\r\n"
            "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\nQS request");
}

TEST(HTTPSRegistry, ReadsAfterFailureAndAfterClose) {
  HTTPFixture fixture(Response("500 Oops\r\nContent-Length: 0", 0));
  auto conn = fixture.Connect();
  EXPECT_EQ(Exchange(*conn), kStageStatus);
  std::uint8_t buf[8];
  auto again = conn->Read(buf);
  EXPECT_TRUE(base::Is(again.err, ErrTransportUnavailable));
  EXPECT_EQ(RegistryHTTPFailureStage(again.err), "");
  conn->Close();
  EXPECT_TRUE(base::Is(conn->Read(buf).err, ErrConnClosed));
}

TEST(HTTPSRegistry, CancelDeadlineAndCloseDuringThePost) {
  {
    HTTPFixture fixture("");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conn = fixture.Connect(ctx);
    auto reader = std::async(std::launch::async, [&] { return Exchange(*conn); });
    EXPECT_TRUE(fixture.AwaitRequest());
    cancel();
    EXPECT_EQ(reader.get(), kStageRoundTripCancelled);
  }
  {
    HTTPFixture fixture("");
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), 100ms, base::SystemContinuousClock());
    auto conn = fixture.Connect(ctx);
    EXPECT_EQ(Exchange(*conn), kStageRoundTripDeadline);
    cancel();
  }
  {
    HTTPFixture fixture("");
    auto conn = fixture.Connect();
    auto reader = std::async(std::launch::async, [&] { return Exchange(*conn); });
    EXPECT_TRUE(fixture.AwaitRequest());
    conn->Close();
    EXPECT_EQ(reader.get(), kStageRoundTripIO);
    std::uint8_t buf[1];
    EXPECT_TRUE(base::Is(conn->Read(buf).err, ErrConnClosed));
  }
}

TEST(HTTPSRegistry, CertificateFailureInsideThePost) {
  testing::SServer server("wrong-name.pem");
  ASSERT_TRUE(server.ready());
  NetAddress a = LoopbackAddress();
  a.port = std::uint16_t(server.port());
  auto tcp = DialTCP(base::Context::Background(), a);
  ASSERT_TRUE(tcp.has_value());
  TLSClientConfig config;
  config.serverName = "registry.test";
  config.verifyTime = testing::FixedClock(testing::kCertTime);
  config.systemRoots = false;
  config.rootsDER = {testing::ReadFileBytes(testing::DataPath("ca.der"))};
  auto tls = ClientTLS(std::move(*tcp), config);  // shakes hands on first use
  ASSERT_TRUE(tls.has_value());
  auto conn = HTTPSRegistry(base::Context::Background(), std::move(*tls), "registry.test:443");
  EXPECT_EQ(Exchange(*conn), kStageRoundTripTLS);
}

TEST(ConfigureRegistryExchange, SizesAndStates) {
  HTTPFixture fixture("");
  struct Case {
    std::size_t maximum, response;
    bool ok;
  };
  for (Case c : {Case{0, 8196, false}, Case{35000, 8196, false}, Case{34999, 26628, true},
                 Case{1, 8196, true}, Case{100, 8192, false}, Case{100, 26624, false}}) {
    auto conn = fixture.Connect();
    EXPECT_EQ(ConfigureRegistryExchange(*conn, c.maximum, c.response).ok(), c.ok)
        << c.maximum << " " << c.response;
    conn->Close();
  }
  // The plain TCP carrier only has its numbers checked.
  auto tcp = DialTCP(base::Context::Background(), fixture.listener->Addr());
  ASSERT_TRUE(tcp) << tcp.error();
  EXPECT_TRUE(ConfigureRegistryExchange(**tcp, 34999, 8196).ok());
  EXPECT_TRUE(ConfigureRegistryExchange(**tcp, 34999, 8196).ok());
  EXPECT_FALSE(ConfigureRegistryExchange(**tcp, 35000, 8196).ok());

  auto twice = fixture.Connect();
  EXPECT_TRUE(ConfigureRegistryExchange(*twice, 100, 8196).ok());
  EXPECT_TRUE(base::Is(ConfigureRegistryExchange(*twice, 100, 8196), ErrTransportUnavailable));
  // With a maximum of 100: exactly 100 bytes, then not one more.
  EXPECT_EQ(twice->Write(base::Bytes(60)).n, 60);
  EXPECT_EQ(twice->Write(base::Bytes(40)).n, 40);
  auto over = twice->Write(base::Bytes(1));
  EXPECT_EQ(over.n, 0);
  EXPECT_TRUE(base::Is(over.err, ErrTransportUnavailable));

  auto afterWrite = fixture.Connect();
  ASSERT_TRUE(afterWrite->Write(base::Bytes(1)).err.ok());
  EXPECT_FALSE(ConfigureRegistryExchange(*afterWrite, 100, 8196).ok());
  auto afterClose = fixture.Connect();
  afterClose->Close();
  EXPECT_FALSE(ConfigureRegistryExchange(*afterClose, 100, 8196).ok());
  EXPECT_TRUE(base::Is(afterClose->Write(base::Bytes(1)).err, ErrTransportUnavailable));
}

TEST(RegistryHTTPFailureStage, FollowsSevenWrappingsNotEight) {
  base::Error err = RegistryHTTPFailure(kStageType);
  EXPECT_EQ(RegistryHTTPFailureStage(err), kStageType);
  for (int i = 0; i < 7; ++i) err = base::Wrap(err, "layer");
  EXPECT_EQ(RegistryHTTPFailureStage(err), kStageType);
  EXPECT_TRUE(base::Is(err, ErrTransportUnavailable));
  EXPECT_EQ(RegistryHTTPFailureStage(base::Wrap(err, "one more")), "");
  EXPECT_EQ(RegistryHTTPFailureStage(RegistryHTTPFailure("made_up")), "");
  EXPECT_EQ(RegistryHTTPFailureStage(ErrTransportUnavailable), "");
  // A joined error has no single cause to follow.
  EXPECT_EQ(RegistryHTTPFailureStage(
                base::Join({base::Error::New("x"), RegistryHTTPFailure(kStageType)})),
            "");
}

}  // namespace
}  // namespace cspcarrier
