#include "companion/accountsignin/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "testkit/error_assert.h"
#include "testkit/refuse_new_threads.h"
#include "testkit/silent_clients.h"

namespace accountsignin {
namespace {

const std::string kIssuer = "https://127.0.0.1:8443/realms/telvora-stage";
const std::string kState = "S7atE-0123456789abcdefghijklmnopqrstuvwxyzABCDE";

struct RawResponse {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Sends `request` as it is on a new connection and reads the answer to the end.
RawResponse Send(const std::string& url, const std::string& request) {
  std::string hostPort = url.substr(7, url.find('/', 7) - 7);
  auto ip = cspconnectioninfo::ParseIPAddress(hostPort.substr(0, hostPort.find(':')));
  auto port = std::uint16_t(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  auto conn = cspcarrier::DialTCP(base::Context::Background(), {*ip, port});
  EXPECT_TRUE(conn) << testkit::ErrorOf(conn);
  if (!conn) return {};
  EXPECT_FALSE(base::WriteAll(**conn, base::AsBytes(request)));
  std::string all;
  std::uint8_t buf[4096];
  for (;;) {
    base::IOResult r = (*conn)->Read(buf);
    if (r.n <= 0) break;
    all.append(reinterpret_cast<char*>(buf), std::size_t(r.n));
  }
  RawResponse out;
  if (all.size() > 12) out.status = unsigned(std::stoi(all.substr(9, 3)));
  std::size_t end = all.find("\r\n\r\n");
  out.head = all.substr(0, end);
  if (end != std::string::npos) out.body = all.substr(end + 4);
  return out;
}

std::string Query(const std::string& code) {
  return "state=" + kState +
         "&iss=https%3A%2F%2F127.0.0.1%3A8443%2Frealms%2Ftelvora-stage&code=" + code;
}

std::string Get(const std::string& host, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cb = startLoopback(kIssuer, kState);
    ASSERT_TRUE(cb) << testkit::ErrorOf(cb);
    cb_ = std::move(*cb);
    host_ = cb_->url().substr(7, cb_->url().find('/', 7) - 7);
  }
  std::string Path() const { return std::string(kCallbackPath); }
  std::unique_ptr<loopbackCallback> cb_;
  std::string host_;
};

TEST(Loopback, RefusesABadIssuerOrState) {
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(startLoopback("http://a.test", kState)),
                               ErrAuthenticationRejected));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(startLoopback(kIssuer, "")), ErrAuthenticationRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(startLoopback(kIssuer, std::string(129, 's'))),
                               ErrAuthenticationRejected));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(startLoopback(kIssuer, "a b")), ErrAuthenticationRejected));
}

// Every refused request gets the invalid page with 400, delivers nothing and
// leaves the server listening: the good callback after them still succeeds.
TEST_F(LoopbackTest, AcceptanceRules) {
  EXPECT_TRUE(cb_->url().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(cb_->url().ends_with("/telvora/oidc/callback"));
  const std::string path = Path() + "?";
  const std::string port = host_.substr(host_.find(':') + 1);
  const std::string wrongState =
      "state=" + std::string(kState.size(), 'x') +
      "&iss=https%3A%2F%2F127.0.0.1%3A8443%2Frealms%2Ftelvora-stage&code=c";
  struct Row {
    const char* name;
    std::string request;
  };
  const Row rows[] = {
      {"Host localhost", Get("localhost:" + port, path + Query("c"))},
      {"no Host", "GET " + path + Query("c") + " HTTP/1.0\r\n\r\n"},
      {"POST", "POST " + path + Query("c") + " HTTP/1.1\r\nHost: " + host_ +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HEAD", "HEAD " + path + Query("c") + " HTTP/1.1\r\nHost: " + host_ +
                   "\r\nConnection: close\r\n\r\n"},
      {"a trailing /", Get(host_, Path() + "/?" + Query("c"))},
      {"an escaped path", Get(host_, "/telvora/oidc/%63allback?" + Query("c"))},
      {"a body", Get(host_, path + Query("c"), "Content-Length: 2\r\n") + "ab"},
      {"state twice", Get(host_, path + Query("c") + "&state=" + kState)},
      {"an extra parameter", Get(host_, path + Query("c") + "&scope=openid")},
      {"no iss", Get(host_, path + "state=" + kState + "&code=c")},
      {"another iss",
       Get(host_, path + "state=" + kState +
                      "&iss=https%3A%2F%2F127.0.0.1%3A8443%2Frealms%2Fother&code=c")},
      {"code and error", Get(host_, path + Query("c") + "&error=access_denied")},
      {"neither code nor error", Get(host_, path + Query(""))},
      {"a wrong state of the right length", Get(host_, path + wrongState)},
      {"a code of 4097 bytes", Get(host_, path + Query(std::string(4097, 'c')))},
      {"a code with a space", Get(host_, path + Query("a+b"))},
      {"a malformed escape", Get(host_, path + Query("a%zz"))},
      {"no query", Get(host_, Path())},
  };
  for (const Row& row : rows) {
    RawResponse r = Send(cb_->url(), row.request);
    EXPECT_EQ(r.status, 400u) << row.name;
    if (row.request.starts_with("GET")) {
      EXPECT_NE(r.body.find("Sign-in not completed"), std::string::npos) << row.name;
    }
  }
  const std::string code(4096, 'c');
  RawResponse ok =
      Send(cb_->url(), Get(host_, path + Query(code) + "&session_state=x&error_description="));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_NE(ok.body.find("Return to Telvora"), std::string::npos);
  auto got = cb_->wait(base::Context::Background());
  ASSERT_TRUE(got) << testkit::ErrorOf(got);
  EXPECT_EQ(*got, code);
}

// A peer on another loopback address (127.0.0.2) is refused.
TEST_F(LoopbackTest, OnlyThePeerAddress127001IsServed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(std::stoi(host_.substr(host_.find(':') + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = Get(host_, Path() + "?" + Query("c"));
  ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 40);

  EXPECT_EQ(Send(cb_->url(), Get(host_, Path() + "?" + Query("c"))).status,
            200u);  // still listening
}

TEST_F(LoopbackTest, ASecondGoodCallbackGets409AndTheFirstStands) {
  const std::string path = Path() + "?";
  EXPECT_EQ(Send(cb_->url(), Get(host_, path + Query("first"))).status, 200u);
  RawResponse second = Send(cb_->url(), Get(host_, path + Query("second")));
  EXPECT_EQ(second.status, 409u);
  EXPECT_NE(second.body.find("Response already received"), std::string::npos);
  auto got = cb_->wait(base::Context::Background());
  ASSERT_TRUE(got) << testkit::ErrorOf(got);
  EXPECT_EQ(*got, "first");
}

TEST_F(LoopbackTest, AnErrorCallbackShowsTheCancelledPageAndIsTheRejection) {
  RawResponse r =
      Send(cb_->url(), Get(host_,
                           Path() + "?state=" + kState +
                               "&iss=https%3A%2F%2F127.0.0.1%3A8443%2Frealms%2Ftelvora-stage"
                               "&error=access_denied&error_uri=x",
                           "Accept-Language:  DE-at,en\r\n"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("Anmeldung abgebrochen"), std::string::npos);
  EXPECT_NE(r.body.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(cb_->wait(base::Context::Background())),
                               ErrAuthenticationRejected));
}

TEST_F(LoopbackTest, AnEndedContextIsUnavailableAndClosesThePort) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(cb_->wait(ctx)), accountnative::ErrServiceUnavailable));
  const std::string port = host_.substr(host_.find(':') + 1);
  auto conn = cspcarrier::DialTCP(
      base::Context::Background(),
      {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), std::uint16_t(std::stoi(port))});
  EXPECT_FALSE(conn);
  cb_->close();  // again: harmless
}

// Connections that send nothing, held open and reopened each time the server
// closes one, never keep the browser's callback out: at the cap the one that
// has waited longest gives way, never the newcomer.
TEST(LoopbackCrowding, SilentConnectionsNeverKeepTheCallbackOut) {
  for (std::size_t silent :
       {std::size_t(0), std::size_t(1), kMaxLoopbackConnections - 1, kMaxLoopbackConnections,
        kMaxLoopbackConnections + 1, 4 * kMaxLoopbackConnections}) {
    SCOPED_TRACE(silent);
    auto cb = startLoopback(kIssuer, kState);
    ASSERT_TRUE(cb) << testkit::ErrorOf(cb);
    const std::string url = (*cb)->url();
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    testkit::SilentClients crowd(host, silent);
    ASSERT_TRUE(crowd.Connected());
    RawResponse r = Send(url, Get(host, std::string(kCallbackPath) + "?" + Query("the-code")));
    EXPECT_EQ(r.status, 200u) << r.head;
    auto code = (*cb)->wait(base::Context::Background());
    ASSERT_TRUE(code) << testkit::ErrorOf(code);
    EXPECT_EQ(*code, "the-code");
  }
}

#ifdef QS_CAN_REFUSE_NEW_THREADS
// A thread that cannot be started is a refused connection or an unavailable
// callback, never the end of the process. Run in a child process of its own,
// which exits 0 when all held.
TEST(LoopbackDeathTest, AThreadThatCannotStartIsARefusal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto cb = startLoopback(kIssuer, kState);
        if (!cb) std::_Exit(2);
        const std::string host = (*cb)->url().substr(7, (*cb)->url().find('/', 7) - 7);
        if (!testkit::RefuseNewThreads()) std::_Exit(3);
        if (!base::Is(testkit::ErrorOf(startLoopback(kIssuer, kState)), ErrServiceUnavailable))
          std::_Exit(4);
        for (int i = 0; i < 2; ++i) {  // the server keeps listening after a refusal
          testing::PlainClient c(host);
          if (!c.connected()) std::_Exit(5);
          c.Send(Get(host, std::string(kCallbackPath) + "?" + Query("c")));
          if (!c.ReadToEnd().empty()) std::_Exit(6);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(CallbackPage, LanguageTextsHeadersAndStyleHash) {
  struct Row {
    const char* acceptLanguage;  // nullptr: no header
    const char* lang;
  };
  const Row rows[] = {
      {nullptr, "en"}, {"DE", "de"}, {"  de-AT,en;q=0.5", "de"}, {"en-US,de", "en"}, {"fr", "en"}};
  for (const Row& row : rows) {
    rawendpoint::Request req;
    if (row.acceptLanguage) req.fields.emplace_back("Accept-Language", row.acceptLanguage);
    rawendpoint::Response resp;
    resp.fields.emplace_back("Content-Security-Policy",
                             "default-src 'none'; frame-ancestors 'none'");
    writeCallbackPage(resp, req, 409, CallbackPage::kDuplicate);
    EXPECT_EQ(resp.status, 409u);
    EXPECT_NE(resp.body.find(std::string("<html lang=\"") + row.lang + "\">"), std::string::npos)
        << (row.acceptLanguage ? row.acceptLanguage : "(none)");
    EXPECT_NE(resp.body.find(std::string(row.lang) == "de" ? "Antwort bereits empfangen"
                                                           : "Response already received"),
              std::string::npos);
    EXPECT_EQ(resp.body.find("<script"), std::string::npos);
    EXPECT_EQ(resp.body.find("<form"), std::string::npos);

    std::size_t s = resp.body.find("<style>") + 7, e = resp.body.find("</style>");
    auto digest = base::crypto::Sha256(base::AsBytes(resp.body.substr(s, e - s)));
    const std::string want =
        "default-src 'none'; style-src 'sha256-" +
        base::EncodeBase64(base::ByteView(digest.data(), digest.size())) +
        "'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
    ASSERT_EQ(resp.fields.size(), 2u);
    EXPECT_EQ(resp.fields[0].second, want);
    EXPECT_EQ(resp.fields[1],
              std::make_pair(std::string("Content-Type"), std::string("text/html; charset=utf-8")));
  }
}

// The page's background is a 480 by 360 JPEG carried in the style sheet.
TEST(CallbackPage, TheBackgroundIsA480By360JPEGInTheStyleSheet) {
  rawendpoint::Request req;
  rawendpoint::Response resp;
  writeCallbackPage(resp, req, 200, CallbackPage::kSuccess);
  constexpr std::string_view kPrefix = "url(\"data:image/jpeg;base64,";
  const std::size_t start = resp.body.find(kPrefix);
  ASSERT_NE(start, std::string::npos);
  const std::size_t from = start + kPrefix.size();
  const std::size_t end = resp.body.find('"', from);
  ASSERT_NE(end, std::string::npos);
  auto jpeg = base::DecodeBase64Strict(std::string_view(resp.body).substr(from, end - from), 65536);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xff);
  EXPECT_EQ((*jpeg)[1], 0xd8);  // start of image
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xff);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xd9);  // end of image
  // The frame header (baseline or progressive) holds the height, then the width.
  unsigned width = 0, height = 0;
  for (std::size_t i = 2; i + 9 < jpeg->size() && (*jpeg)[i] == 0xff;) {
    const std::uint8_t marker = (*jpeg)[i + 1];
    const std::size_t length = std::size_t((*jpeg)[i + 2]) << 8 | (*jpeg)[i + 3];
    if (marker == 0xc0 || marker == 0xc2) {
      height = unsigned((*jpeg)[i + 5]) << 8 | (*jpeg)[i + 6];
      width = unsigned((*jpeg)[i + 7]) << 8 | (*jpeg)[i + 8];
      break;
    }
    i += 2 + length;
  }
  EXPECT_EQ(width, 480u);
  EXPECT_EQ(height, 360u);
}

}  // namespace
}  // namespace accountsignin
