// What a ReplyWriter reports when the connection beneath closes around its
// reply, on a connection built as a relayed one is: TLS over a shared handle
// of the TCP connection, which the route's clean-up may close from outside
// at any moment. The close is landed at an exact moment through a seam
// around the system's send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/context.h"
#include "companion/cspcarrier/send_hook_testing.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/rawendpoint/http_server.h"
#include "companion/rawendpoint/identity.h"
#include "companion/rawendpoint/raw_endpoint_testing.h"
#include "testkit/error_assert.h"
#include "testkit/peer_process.h"

namespace rawendpoint {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "close.test";

// Curl's request meets a handler that closes the TCP connection either just
// after the system took the last byte of its reply (the reply went out
// whole: curl reads it, and the writer reports it delivered) or before it
// replies (nothing went out: the writer reports the failure).
TEST(ReplyCloseTest, AReplyWhoseBytesAreAllOutIsDeliveredHoweverSoonTheConnectionCloses) {
  REQUIRE_PROGRAM(kCurl);
  for (bool afterReply : {true, false}) {
    SCOPED_TRACE(afterReply ? "closed right after the reply" : "closed before the reply");
    auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
    Identity identity = ASSERT_VALUE(
        NewIdentity(kHost, ASSERT_VALUE(base::SystemWallClock().Now().Add(std::chrono::hours(1)))));
    const std::string port = std::to_string(listener->Addr().port);
    testkit::PeerProcess curl({kCurl, "-sS", "-k", "--http1.1", "--max-time", "20",
                               "--pinnedpubkey", identity.SPKIPin, "--connect-to",
                               kHost + ":" + port + ":127.0.0.1:" + port,
                               "https://" + kHost + ":" + port + "/v1/discovery"});
    ASSERT_GT(curl.pid(), 0);
    auto [accepting, stop] =
        base::WithTimeout(base::Context::Background(), 30s, base::SystemContinuousClock());
    std::shared_ptr<cspcarrier::Conn> tcp = ASSERT_VALUE(listener->Accept(accepting));
    stop();
    cspcarrier::TLSServerConfig config;
    config.certificateDER = identity.Certificate.DER;
    config.privateKeyDER = identity.Certificate.PrivateKeyDER.Clone();
    auto tls =
        ASSERT_VALUE(cspcarrier::ServerTLS(std::make_unique<cspcarrier::SharedConn>(tcp), config));

    bool handled = false;
    base::Error replied;
    ServeHTTPConnection(*tls, ReplyHandler([&](const Exchange&, Request&, ReplyWriter& w) {
      handled = true;
      auto closeTCP = [&] { EXPECT_TRUE(tcp->Close().ok()); };
      auto armed = cspcarrier::testing::AfterNextSend([&](std::size_t) {
        if (afterReply) closeTCP();
      });
      if (!afterReply) closeTCP();
      Response response;
      response.fields = kNoStoreFields;
      response.body = "delivered\n";
      replied = w.Reply(response);
    }),
                        {}, Exchange{base::Context::Background()});
    const int status = curl.Wait(30s);
    ASSERT_TRUE(handled) << curl.output();
    if (afterReply) {
      EXPECT_FALSE(replied) << replied;
      EXPECT_EQ(status, 0) << curl.output();
      EXPECT_EQ(curl.output(), "delivered\n");
    } else {
      EXPECT_ERROR(replied, cspcarrier::ErrConnClosed);
      EXPECT_NE(status, 0) << curl.output();
    }
  }
}

}  // namespace
}  // namespace rawendpoint
