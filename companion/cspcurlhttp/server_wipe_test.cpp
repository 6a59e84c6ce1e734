// Freed memory holds nothing of a redemption body or a bearer field once the
// front has served them through the HTTP layer: neither the layer's buffers
// nor the front's copies keep the secret's text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcurlhttp/front_testing.h"
#include "companion/cspcurlhttp/request.h"
#include "companion/cspcurlhttp/server.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspcurlhttp {
namespace {

class ServerWipeTest : public testing_util::FrontTest {
 protected:
  // Serves `input` on one end of a socket pair, watching freed memory for
  // `marker` meanwhile; the replies are read once the watch has stopped.
  // The test's own copies of a secret are made without temporaries and
  // without a buffer that grows, so that no block of the test's is freed
  // holding one and handed out again while a later watch runs.
  std::size_t ServeWatched(const std::string& input, const std::string& marker,
                           std::string& replies) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto conn = ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    ::shutdown(fds[1], SHUT_WR);
    const rawendpoint::ReplyHandler handler = server->Handler();
    std::size_t unwiped = 0;
    {
      testkit::FreedMemoryWatch watch(base::AsBytes(marker));
      rawendpoint::ServeHTTPConnection(*conn, handler, {}, rawendpoint::Exchange{run.ctx, 0x0303});
      conn->Close();
      watch.Stop();
      unwiped = watch.Unwiped();
    }
    replies.reserve(1 << 16);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) replies.append(buf, std::size_t(n));
    ::close(fds[1]);
    return unwiped;
  }
};

TEST_F(ServerWipeTest, ARedemptionAndABearerRequestLeaveNoSecretText) {
  const std::string body = DescriptorBody();
  // The secret as the body carries it: only a copy of the body text holds
  // this, and the secret is new to this test.
  const std::size_t at = body.find("\"secret\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string bodyMarker = body.substr(at, 48);
  const std::string redeem =
      "POST /v1/curl/redeem HTTP/1.1\r\nHost: curl.test\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string replies;
  EXPECT_EQ(ServeWatched(redeem, bodyMarker, replies), 0u);
  ASSERT_TRUE(replies.starts_with("HTTP/1.1 201 ")) << replies;

  // The bearer line the redemption answered, sent back as a field.
  constexpr std::string_view kLine = "\r\n\r\nAuthorization: ";
  const std::size_t line = replies.find(kLine);
  ASSERT_NE(line, std::string::npos) << replies;
  const std::size_t start = line + kLine.size();
  const std::string bearer = replies.substr(start, replies.find('\n', start) - start);
  const std::string token = bearer.substr(bearer.find(' ') + 1);
  // The token's characters that encode the bearer's secret: the rest (times,
  // names) is the same in every bearer of the run.
  auto json = base::DecodeBase64urlStrict(token, 8192);
  ASSERT_TRUE(json) << bearer;
  const std::string_view text = base::AsString(*json);
  const std::size_t value = text.find("\"secret\":\"") + 10;
  ASSERT_GT(value, 10u) << text;
  const std::size_t first = (value * 4 + 2) / 3 + 1, last = (text.find('"', value) * 4) / 3;
  ASSERT_GE(last, first + 24) << text;
  const std::string bearerMarker = token.substr(first, std::min<std::size_t>(48, last - first));
  std::string discovery;
  discovery.reserve(bearer.size() + 128);
  discovery += "GET /v1/discovery HTTP/1.1\r\nHost: curl.test\r\nAuthorization: ";
  discovery += bearer;
  discovery += "\r\n\r\n";
  std::string served;
  EXPECT_EQ(ServeWatched(discovery, bearerMarker, served), 0u);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served;
}

// A bearer field refused for its form leaves no copy of itself in freed
// memory, whichever rule refuses it.
TEST(BearerWipeTest, ARefusedBearerFieldLeavesNoCopyBehind) {
  // New to this test, in the base64url alphabet, so that it is a token.
  std::string marker;
  marker.reserve(64);
  marker += "RefusedBearerMarker";
  for (std::uint8_t b : base::SystemRandom().Draw(12)) marker += "0123456789abcdef"[b % 16];
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  auto value = [&](std::string_view before, std::string_view after = {}) {
    std::string v;
    v.reserve(before.size() + marker.size() + after.size());
    v += before;
    v += marker;
    v += after;
    return v;
  };
  const std::string tooLong(kTokenLimit, 'A');
  const Case cases[] = {
      {"two lines", {{"Authorization", value("QS-Curl ")}, {"Authorization", value("QS-Curl ")}}},
      {"another scheme", {{"Authorization", value("qs-curl ")}}},
      {"a token above the limit", {{"Authorization", value("QS-Curl ", tooLong)}}},
      {"white space in the token", {{"Authorization", value("QS-Curl ", " x")}}},
      {"not base64url", {{"Authorization", value("QS-Curl ", "=")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawendpoint::Request request;
    request.fields = c.fields;
    std::size_t unwiped = 0;
    {
      testkit::FreedMemoryWatch watch(base::AsBytes(marker));
      EXPECT_FALSE(parseBearer(request));
      EXPECT_FALSE(BearerToken(request));
      watch.Stop();
      unwiped = watch.Unwiped();
    }
    EXPECT_EQ(unwiped, 0u);
  }
}

}  // namespace
}  // namespace cspcurlhttp
