// Normalised identifiers as tables, and the digests against answers an
// independent script computed (testdata/bootstrap_vectors.py).
#include <gtest/gtest.h>

#include "companion/e2ee/enroll.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace e2ee {
namespace {

testkit::KnownAnswers Vectors() {
  return testkit::KnownAnswers(std::string(QS_SOURCE_ROOT) +
                               "/companion/e2ee/testdata/bootstrap_vectors.txt");
}

TEST(NormalizeRelayRealmTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"Relay.Example:0443", "relay.example:443"},
      {"relay.example.:443", "relay.example:443"},
      {"[::1]:8443", "[::1]:8443"},
      {"[::ffff:192.0.2.1]:443", "192.0.2.1:443"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"192.0.2.1:+443", "192.0.2.1:443"},
      {"a-b.c9:65535", "a-b.c9:65535"},
      {"https://relay.example:443", ""},
      {" relay.example:443", ""},
      {"relay.example:443 ", ""},
      {"relay_x.example:443", ""},
      {"relay.example:0", ""},
      {"relay.example:65536", ""},
      {"relay.example:-1", ""},
      {"relay.example", ""},
      {":443", ""},
      {"relay.example:", ""},
      {"::1:443", ""},
      {"[fe80::1%eth0]:443", ""},
      {"-relay.example:443", ""},
      {"relay..example:443", ""},
      {"relay.example..:443", ""},
      {std::string(64, 'a') + ".example:443", ""},
      {"r\xc3\xa9lay.example:443", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeRelayRealm(c.in);
    if (c.want.empty()) {
      EXPECT_RESULT_ERROR(got, ErrRelayRealm) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(NormalizeComputerIDTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ABC-123", "abc-123"},
      {"123456789", "123456789"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"-abc", ""},
      {"abc-", ""},
      {"ab_c", ""},
      {" abc", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeComputerID(c.in);
    if (c.want.empty()) {
      EXPECT_RESULT_ERROR(got, ErrComputerID) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(BootstrapDigests, EqualTheIndependentScript) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  // Written in another form: the digests use the normalised texts.
  EXPECT_EQ(ASSERT_VALUE(PublicLocator("Relay.Example:0443", "companion", v.Text("computer_id"))),
            v.Text("locator"));
  EXPECT_EQ(ASSERT_VALUE(RelayRealmDigest("relay.example.:443")), v.Text("relay_realm_digest"));
  EXPECT_EQ(ASSERT_VALUE(RouteBinding(v.Text("route_handle"))), v.Text("route_binding"));
  EXPECT_EQ(ASSERT_VALUE(TemporaryBootstrapRoute(v.Text("realm"), v.Text("computer_id"),
                                                 base::AsBytes(v.Text("password")))),
            v.Text("temporary_route"));
  const base::Bytes session = v.Bytes("session_id");
  auto identities = DeriveIdentities(std::string(session.begin(), session.end()), "123456789");
  EXPECT_EQ(base::ToHex(identities.credentialID), v.Text("credential_id"));
  EXPECT_EQ(identities.clientIdentity, "agent:session-<&>");
  EXPECT_EQ(identities.companionIdentity, "companion:123456789");
}

TEST(BootstrapDigests, Refusals) {
  const std::string password(48, 'a');
  std::string upper = password;
  upper[7] = 'A';
  EXPECT_RESULT_ERROR(TemporaryBootstrapRoute("relay.example:443", "c1", base::AsBytes(upper)),
                      ErrGeneratedPassword);
  EXPECT_RESULT_ERROR(
      TemporaryBootstrapRoute("relay.example:443", "c1", base::AsBytes(password.substr(1))),
      ErrGeneratedPassword);
  EXPECT_RESULT_ERROR(TemporaryBootstrapRoute("relay.example:0", "c1", base::AsBytes(password)),
                      ErrRelayRealm);
  EXPECT_RESULT_ERROR(TemporaryBootstrapRoute("relay.example:443", "-c", base::AsBytes(password)),
                      ErrComputerID);
  // The realm is judged first, then the type, then the computer ID.
  EXPECT_RESULT_ERROR(PublicLocator("bad", "desk", "-c"), ErrRelayRealm);
  EXPECT_RESULT_ERROR(PublicLocator("relay.example:443", "desk", "-c"), ErrEndpointType);
  EXPECT_RESULT_ERROR(PublicLocator("relay.example:443", "mobile", "-c"), ErrComputerID);
  EXPECT_RESULT_ERROR(RouteBinding("short-handle"), ErrRouteHandle);
  EXPECT_RESULT_ERROR(RouteBinding(std::string(24, 'A')), ErrRouteHandle);
}

TEST(OfferBindingTest, BuildsAndValidates) {
  const std::string route(24, 'r');
  auto binding =
      ASSERT_VALUE(NewOfferBinding("relay.example:443", "companion", "key:1", "c1", route));
  EXPECT_TRUE(validOfferBinding(binding));
  EXPECT_EQ(binding.EndpointID, "key:1");
  EXPECT_RESULT_ERROR(NewOfferBinding("relay.example:443", "desk", "key:1", "c1", route),
                      ErrEndpointIdentity);
  EXPECT_RESULT_ERROR(NewOfferBinding("relay.example:443", "companion", "key 1", "c1", route),
                      ErrEndpointIdentity);
  EXPECT_RESULT_ERROR(NewOfferBinding("relay.example:443", "companion", "key:1", "c1", "x"),
                      ErrRouteHandle);
  OfferBinding bad = binding;
  bad.Locator[0] = 'A';
  EXPECT_FALSE(validOfferBinding(bad));
}

}  // namespace
}  // namespace e2ee
