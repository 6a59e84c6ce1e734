// The product curl host with its real curl front, reached by the real curl
// through the fake relay: a relay publication is redeemed and called through
// the relay's raw client port.
#include <gtest/gtest.h>

#include <string>

#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_curl_fixture_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/pinned_curl.h"

namespace cspcompanionruntime {
namespace {

using cspsessionhosts::product_curl_host_curl_test::CopiedRecipe;
using cspsessionhosts::product_curl_host_curl_test::ProductCurlHostCurlTest;

TEST_P(ProductCurlHostCurlTest, ARelayPublicationIsRedeemedThroughTheRelay) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  testkit::FakeRelayOptions options;
  options.rp1 = true;
  options.rp1Reply = admissions.RelayLine;
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(StartHost("relay", relay->Addr().ToString()));

  const CopiedRecipe recipe(CopyText());
  ASSERT_FALSE(recipe.descriptor.empty());
  EXPECT_EQ(recipe.connectTo, host->Identity().Host + ":" + std::to_string(relay->Port()) + ":" +
                                  relay->Addr().ToString());
  // The fake relay takes its raw clients on a port of their own.
  const testkit::PinnedCurl curl{
      recipe.pin, recipe.ConnectingTo("127.0.0.1:" + std::to_string(relay->RawClientAddr().port))};
  testkit::CurlReply redeemed = Redeem(curl, recipe);
  ASSERT_EQ(redeemed.status, "HTTP/1.1 201 Created") << redeemed.body;
  const std::string bearer = File("bearer.txt", redeemed.body);
  testkit::CurlReply discovery = curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"});
  EXPECT_EQ(discovery.status, "HTTP/1.1 200 OK") << discovery.body;
  // A reply curl has read was delivered, however soon the close follows it:
  // no attachment was retired for it and the close is clean.
  base::Error closed = host->Close();
  EXPECT_FALSE(closed) << closed;
  EXPECT_EQ(curl.Request({"-H", "@" + bearer, recipe.url + "/v1/discovery"})
                .status.rfind("HTTP/1.1 200", 0),
            std::string::npos);
}

}  // namespace
}  // namespace cspcompanionruntime
