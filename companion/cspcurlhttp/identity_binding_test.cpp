#include "companion/cspcurlhttp/identity_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "testkit/error_assert.h"

namespace cspcurlhttp {
namespace {

using namespace std::chrono_literals;

TEST(IdentityMatchesBinding, OnlyTheIdentityWhosePinTheBindingNames) {
  base::WallTime now = base::SystemWallClock().Now();
  auto identity = ASSERT_VALUE(rawendpoint::NewIdentity("curl.test", ASSERT_VALUE(now.Add(1h))));
  cspcurl::Binding binding;
  binding.SPKIPin = identity.SPKIPin;
  EXPECT_TRUE(IdentityMatchesBinding(identity, binding, now));

  auto flip = [](std::string pin) {
    pin[10] = pin[10] == 'A' ? 'B' : 'A';
    return pin;
  };
  struct Case {
    const char* what;
    std::function<void(rawendpoint::Identity&, cspcurl::Binding&, base::WallTime&)> change;
  } cases[] = {
      {"no host", [](auto& i, auto&, auto&) { i.Host.clear(); }},
      {"no pin", [](auto& i, auto&, auto&) { i.SPKIPin.clear(); }},
      {"expired", [&](auto&, auto&, auto& n) { n = ASSERT_VALUE(now.Add(2h)); }},
      {"no certificate", [](auto& i, auto&, auto&) { i.Certificate.DER.clear(); }},
      {"no key", [](auto& i, auto&, auto&) { i.Certificate.PrivateKeyDER = base::SecretBytes(); }},
      {"not a certificate", [](auto& i, auto&, auto&) { i.Certificate.DER.resize(20); }},
      {"another host", [](auto& i, auto&, auto&) { i.Host = "other.test"; }},
      {"certificate outlives the expiry by 1 s",
       [](auto& i, auto&, auto&) { i.ExpiresAt = ASSERT_VALUE(i.ExpiresAt.Add(-1000ms)); }},
      {"expiry outlives the certificate by 1 s",
       [](auto& i, auto&, auto&) { i.ExpiresAt = ASSERT_VALUE(i.ExpiresAt.Add(1000ms)); }},
      {"binding pin differs in one character",
       [&](auto&, auto& b, auto&) { b.SPKIPin = flip(b.SPKIPin); }},
      {"identity pin differs in one character",
       [&](auto& i, auto&, auto&) { i.SPKIPin = flip(i.SPKIPin); }},
  };
  for (const auto& c : cases) {
    auto i = identity.Clone();
    auto b = binding;
    auto n = now;
    c.change(i, b, n);
    EXPECT_FALSE(IdentityMatchesBinding(i, b, n)) << c.what;
  }
}

}  // namespace
}  // namespace cspcurlhttp
