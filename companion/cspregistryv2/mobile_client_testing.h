// The Mobile client tests' fixture: a registry client on the fake registry
// holding authenticated registry time, and parties built on verified
// documents whose registry bundle is the fake's.
#pragma once

#include <atomic>
#include <memory>

#include "companion/cspcarrier/conn.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/mobile_relay_channel.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/mobile_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {

// A relay stream that counts what is done to it. Writes are kept; reads give
// back what was written.
class countingStream : public cspcarrier::Conn {
 public:
  explicit countingStream(bool orderedClose = true) : orderedClose_(orderedClose) {}
  base::IOResult Read(base::MutableByteView buf) override {
    std::lock_guard lock(mu_);
    if (closes > 0) return {0, cspcarrier::ErrConnClosed};
    std::size_t n = std::min(buf.size(), written_.size());
    std::copy_n(written_.begin(), n, buf.begin());
    written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(n));
    return {static_cast<std::int64_t>(n), {}};
  }
  base::IOResult Write(base::ByteView data) override {
    std::lock_guard lock(mu_);
    if (closes > 0) return {0, cspcarrier::ErrConnClosed};
    if (closeWrites > 0) return {0, cspcarrier::ErrClosedPipe};
    written_.insert(written_.end(), data.begin(), data.end());
    return {static_cast<std::int64_t>(data.size()), {}};
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  base::Error CloseWrite() override {
    if (!orderedClose_) return cspcarrier::ErrCloseWriteUnsupported;
    ++closeWrites;
    return {};
  }
  cspcarrier::NetAddress LocalAddr() const override { return {{}, 1111}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {{}, 2222}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

  std::atomic<int> closes{0};
  std::atomic<int> closeWrites{0};

 private:
  const bool orderedClose_;
  std::mutex mu_;
  base::Bytes written_;
};

class MobileClientTest : public ClientTest, protected MobileRecords {
 protected:
  // The registry's time as the client holds it, set ahead of the fake's own
  // clock so that the fake stamps its answers (and the challenges it issues)
  // with exactly the request's issue time.
  static constexpr std::uint64_t kRegistryMS = kT0 + 6000;
  static constexpr std::uint64_t kUncertaintyMS = 50;

  MobileClientTest() : ClientTest(Options()), MobileRecords(trust) {}

  static testkit::FakeRegistryOptions Options() {
    testkit::FakeRegistryOptions o;
    // Inside the bootstrap root's window.
    o.keysNotBeforeMS = kT0 - kDay;
    o.keysNotAfterMS = kT0 + 40 * kDay;
    return o;
  }

  void SetUp() override {
    ClientTest::SetUp();
    client = NewClient();
    InstallTime(client, kRegistryMS);
  }

  void InstallTime(const std::shared_ptr<Client>& c, std::uint64_t registryMS) {
    c->installRegistryTime(std::make_shared<authenticatedTime>(
        mono, ASSERT_VALUE(mono->Now()), static_cast<std::int64_t>(registryMS) * 1'000'000,
        static_cast<std::int64_t>(kUncertaintyMS) * 1'000'000));
  }

  MobileAdmissionParts Parts(std::string_view role, const cspidentity::Binding& requester,
                             std::string_view productRole, std::uint64_t maxStatementExpiryMS = 0) {
    auto docs = trust.MobilePartyDocuments(
        productRole, kT0, bundle, testkit::FakeRegistry::kPreferredKeyName, maxStatementExpiryMS);
    MobileAdmissionParts parts;
    parts.bootstrap = std::move(docs.Bootstrap);
    parts.node = std::move(docs.Node);
    parts.requester = requester;
    parts.role = std::string(role);
    parts.proposal = Proposal();
    parts.targetRelease = release;
    return parts;
  }
  std::shared_ptr<MobileRendezvousClient> Party(MobileAdmissionParts parts) {
    return MobileRendezvousClient::New(client,
                                       NewMobileAdmissionAuthority(client, std::move(parts)));
  }
  std::shared_ptr<MobileRendezvousClient> Phone(std::uint64_t maxStatementExpiryMS = 0) {
    return Party(Parts(kRoleEndpoint, phone, "qs-mobile", maxStatementExpiryMS));
  }
  std::shared_ptr<MobileRendezvousClient> Controller(std::string_view productRole = "qs-link") {
    return Party(Parts(kRoleController, agent, productRole));
  }
  base::ByteView PhoneKey() { return trust.Key("phone").privateKey.view(); }

  // The registry issues challenges expiring `lifetimeMS` after the request.
  void ChallengesLasting(std::uint64_t lifetimeMS) {
    registry.SetHandler(kOpChallenge, [lifetimeMS](const testkit::RegistryCall& call) {
      ChallengeRequest wanted;
      if (cspwire::UnmarshalExact(call.request.Payload, wanted))
        return testkit::RegistryAnswer::Unavailable();
      IdentityChallenge c{std::string(kChallengeDomain),
                          call.request.Audience,
                          wanted.Realm,
                          wanted.Action,
                          wanted.PublicID,
                          base::Bytes(32, 0x4E),
                          call.request.IssuedAtMS + lifetimeMS};
      // On the registry's thread: a failed encoding is reported, and not answered.
      auto encoded = cspwire::Marshal(c);
      EXPECT_TRUE(encoded) << encoded.error();
      return encoded ? testkit::RegistryAnswer{*encoded} : testkit::RegistryAnswer::Unavailable();
    });
  }
  // The operations of the finished connections, in order.
  std::vector<std::string> Operations() {
    std::vector<std::string> ops;
    for (const auto& c : registry.Connections()) ops.push_back(c.operation);
    return ops;
  }

  std::shared_ptr<Client> client;
  base::Context ctx = base::Context::Background();
};

}  // namespace cspregistryv2
