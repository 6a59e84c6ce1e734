#include "companion/cspcompanionrecords/security_relay_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

TEST(SecurityRelayChoice, RefusedChoices) {
  for (const char* choice : {
           "2001:db8::1",  // an IPv6 address without port
           "[::1]",        // brackets, no port
           "h:0",
           "h:65536",
           "h:99999999999999999999",
           "h:",
           "h:+443",
           "h:-1",
           "h:44 3",
           "AUTO",  // only lower-case "auto" is the automatic choice
           "h",     // no port at all
           ":443",
           "[]:443",  // empty host
           "a@b:1",
           "a b:1",
           "a\tb:1",
           "a/b:1",
           "a\\b:1",
           "a\rb:1",
           "a\nb:1",
           "http://x:1",
           "[2001:db8::1:443",  // unclosed bracket
           "[::1]x:443",
           "a]b:1",
           "[[::1]]:443",  // brackets not around the whole host
       }) {
    SCOPED_TRACE(choice);
    EXPECT_RESULT_ERROR(normalizeSecurityRelayChoice(choice), ErrFixedSecurityRelay);
  }
}

TEST(SecurityRelayChoice, AcceptedChoicesAndTheirCanonicalForm) {
  const struct {
    const char* choice;
    const char* want;
  } cases[] = {
      {"", "auto"},
      {" \t\r\n", "auto"},
      {"auto", "auto"},
      {"  auto\n", "auto"},
      {"host:080", "host:80"},
      {"[::1]:0443", "[::1]:443"},
      {"relay.example:443", "relay.example:443"},
      {" relay.example:65535 ", "relay.example:65535"},
      {"[2001:db8::1]:1", "[2001:db8::1]:1"},
      {"[relay.example]:443", "relay.example:443"},  // brackets are only kept where needed
      {"192.0.2.7:0000000443", "192.0.2.7:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    auto got = normalizeSecurityRelayChoice(c.choice);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    // The canonical form is a fixed point.
    EXPECT_EQ(ASSERT_VALUE(normalizeSecurityRelayChoice(*got)), *got);
  }
}

}  // namespace
}  // namespace cspcompanionrecords
