#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;

// Breaks this process's listening socket on `port` under its owner, as a
// failing network stack would; false when there is none.
bool BreakListener(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST_P(ProductCurlHostTest, EachLanStartDrawsItsOwnNameAndNeedsNoAdmission) {
  SetRelease({}, {}, base::Error::Fixed("embedded Companion package trust unavailable"));
  auto first = MustStart(Config());
  auto second = MustStart(Config());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->Identity().Host, second->Identity().Host);
  EXPECT_NE(first->Binding().Route, second->Binding().Route);
  EXPECT_NE(first->Identity().SPKIPin, second->Identity().SPKIPin);
}

TEST_P(ProductCurlHostTest, TheCallersContextEndsTheHost) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto host = Start(Config(), ctx);
  ASSERT_TRUE(host) << testkit::ErrorOf(host);
  const std::uint16_t port = PortOf((*host)->Candidates()[0]);
  cancel();
  EXPECT_FALSE((*host)->Done()->Wait(base::Context::Background()));
  EXPECT_FALSE((*host)->Wait());
  EXPECT_FALSE(Listening(port));
  EXPECT_RESULT_ERROR((*host)->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ARouteThatFailsEndsTheHostWithItsError) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(BreakListener(PortOf(host->Candidates()[0])));
  EXPECT_FALSE(host->Done()->Wait(base::Context::Background()));
  base::Error err = host->Wait();
  EXPECT_TRUE(err) << "a route failure is kept";
  EXPECT_FALSE(base::Is(err, ErrRouteStopped)) << err;
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ClosingTheRuntimeClosesTheHost) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  CloseRuntime();
  EXPECT_TRUE(host->Done()->Notified());
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
}

TEST_P(ProductCurlHostTest, StartRefusals) {
  auto config = Config();
  auto target = Target(config);
  target.realm = cspidentity::Realm("");
  EXPECT_RESULT_ERROR(ProductCurlHost::startProductCurlHost(base::Context::Background(), runtime,
                                                            target, config, fronts.Factory()),
                      ErrCurlTarget);
  EXPECT_RESULT_ERROR(
      ProductCurlHost::startProductCurlHost(base::Context::Background(), nullptr, Target(config),
                                            config, fronts.Factory()),
      ErrCurlTarget);
  // Not more than 5 s left.
  auto late = config.WithClock([] { return *base::SystemWallClock().Now().Add(3596s); });
  EXPECT_RESULT_ERROR(Start(late), ErrCurlDeadline);
  // A front that cannot be made leaves nothing running.
  fronts.Refusal = base::Error::Fixed("pinned Curl HTTP server configuration rejected");
  auto refused = Start(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pinned Curl HTTP server configuration rejected");
  fronts.Refusal = base::Error();
  EXPECT_TRUE(NothingRegistered());
}

}  // namespace
}  // namespace cspsessionhosts
