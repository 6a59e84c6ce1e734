#include "companion/cspcarrier/tls_client_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <latch>
#include <thread>

#include "base/context.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/error_assert.h"

namespace cspcarrier {
namespace {

using namespace cspcarrier::testing;

base::Bytes Der(const char* name) { return ReadFileBytes(DataPath(name)); }

TEST(ClientContext, OneContextPerListOfPrivateRoots) {
  auto a = clientContextFor(false, {Der("ca.der")});
  auto again = clientContextFor(false, {Der("ca.der")});
  auto other = clientContextFor(false, {Der("ca.der"), Der("other-ca.der")});
  ASSERT_TRUE(a && again && other);
  EXPECT_EQ(a->get(), again->get());
  EXPECT_NE(a->get(), other->get());

  // The system's roots are read again for every connection.
  auto system = clientContextFor(true, {});
  auto systemAgain = clientContextFor(true, {});
  ASSERT_TRUE(system && systemAgain);
  EXPECT_NE(system->get(), systemAgain->get());

  base::Bytes trailing = Der("ca.der");
  trailing.push_back(0);
  const std::vector<base::Bytes> refused[] = {
      {}, {trailing}, {base::Bytes{0x30, 0x03, 1, 2, 3}}, {Der("ca.der"), base::Bytes()}};
  for (const auto& roots : refused)
    EXPECT_RESULT_ERROR(clientContextFor(false, roots), ErrTLSFailure);
}

TEST(ClientContext, TheLeastRecentlyUsedListGoesFirst) {
  const char* names[] = {"ca.der",     "other-ca.der",  "leaf.der",      "expired.der",
                         "future.der", "other-key.der", "wrong-name.der"};
  std::vector<std::vector<base::Bytes>> lists;
  for (const char* a : names)
    for (const char* b : names)
      if (lists.size() <= kMaxSharedClientContexts) lists.push_back({Der(a), Der(b)});
  // Every context stays alive here, so a new one never reuses an address.
  std::vector<std::shared_ptr<ssl_ctx_st>> made;
  for (const auto& roots : lists) {
    auto ctx = clientContextFor(false, roots);
    ASSERT_TRUE(ctx) << ctx.error();
    made.push_back(*ctx);
  }
  auto newest = clientContextFor(false, lists.back());
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->get(), made.back().get());
  auto oldest = clientContextFor(false, lists.front());
  ASSERT_TRUE(oldest);
  EXPECT_NE(oldest->get(), made.front().get());
}

// Connections made at once on one shared context each keep their own name,
// pin and clock: every outcome is the one its own settings call for.
TEST(ClientContext, ConnectionsOnOneContextKeepTheirOwnChecks) {
  struct Case {
    const char* what;
    const char* pin;
    const char* serverName;
    base::WallTime at;
    bool ok;
  };
  const base::WallTime afterTheLeaf = base::WallTime::FromUnixMillis(4118083200000);  // 2100-06-01
  const Case cases[] = {
      {"pinned and named", "leaf.der", "relay.test", kCertTime, true},
      {"another key pinned", "other-key.der", "relay.test", kCertTime, false},
      {"a name the leaf lacks", "leaf.der", "other.test", kCertTime, false},
      {"a clock after the leaf", "leaf.der", "relay.test", afterTheLeaf, false},
      {"an address, no pin", "", "127.0.0.1", kCertTime, true},
  };
  constexpr int kRounds = 4;
  constexpr int kClients = kRounds * int(std::size(cases));

  auto listener = TCPListener::Listen(LoopbackAddress());
  ASSERT_TRUE(listener) << listener.error();
  TLSServerConfig server;
  server.certificateDER = Der("leaf.der");
  server.privateKeyDER = KeyDER("leaf-key.pem");
  std::vector<std::thread> served;
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      auto conn = (*listener)->Accept(base::Context::Background());
      if (!conn) return;
      served.emplace_back([&server, c = std::move(*conn)]() mutable {
        auto tls = ServerTLS(std::move(c), server);
        if (!tls) return;
        (void)(*tls)->Handshake(base::Context::Background());
        (*tls)->Close();
      });
    }
  });

  auto shared = clientContextFor(false, {Der("ca.der")});
  ASSERT_TRUE(shared) << shared.error();
  std::latch start(kClients);
  std::vector<base::Error> outcomes(kClients);
  std::vector<ssl_ctx_st*> contexts(kClients, nullptr);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[std::size_t(i) % std::size(cases)];
      TLSClientConfig config;
      config.serverName = c.serverName;
      config.serverNameIsIP = std::string_view(c.serverName) == "127.0.0.1";
      config.verifyTime = FixedClock(c.at);
      config.systemRoots = false;
      config.rootsDER = {Der("ca.der")};
      if (*c.pin) {
        base::Bytes pin = PinOf(c.pin);
        config.spkiPin.emplace();
        std::copy(pin.begin(), pin.end(), config.spkiPin->begin());
      }
      start.arrive_and_wait();
      auto tcp = DialTCP(base::Context::Background(), (*listener)->Addr());
      if (!tcp) {
        outcomes[std::size_t(i)] = tcp.error();
        return;
      }
      auto tls = ClientTLS(std::move(*tcp), config);
      if (!tls) {
        outcomes[std::size_t(i)] = tls.error();
        return;
      }
      outcomes[std::size_t(i)] = (*tls)->Handshake(base::Context::Background());
      (void)(*tls)->WithSSL([&](ssl_st* ssl) {
        contexts[std::size_t(i)] = SSL_get_SSL_CTX(ssl);
        return base::Error();
      });
      (*tls)->Close();
    });
  }
  for (auto& t : clients) t.join();
  acceptor.join();
  for (auto& t : served) t.join();

  for (int i = 0; i < kClients; ++i) {
    const Case& c = cases[std::size_t(i) % std::size(cases)];
    SCOPED_TRACE(::testing::Message() << c.what << ", client " << i);
    if (c.ok) {
      EXPECT_TRUE(outcomes[std::size_t(i)].ok()) << outcomes[std::size_t(i)];
      EXPECT_EQ(contexts[std::size_t(i)], shared->get());
    } else {
      EXPECT_ERROR(outcomes[std::size_t(i)], ErrTLSCertificate);
    }
  }
}

}  // namespace
}  // namespace cspcarrier
