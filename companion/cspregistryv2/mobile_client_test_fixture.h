// The Mobile client tests' fixture: a registry client on the fake registry
// holding authenticated registry time, and parties built on verified
// documents whose registry bundle is the fake's.
#pragma once

#include <memory>

#include "companion/cspregistryv2/client_test_fixture.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/mobile_test_fixture.h"

namespace cspregistryv2 {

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
        mono, mono->Now().value(), static_cast<std::int64_t>(registryMS) * 1'000'000,
        static_cast<std::int64_t>(kUncertaintyMS) * 1'000'000));
  }

  MobileAdmissionParts Parts(std::string_view role, const cspidentity::Binding& requester,
                             std::string_view productRole, std::uint64_t maxStatementExpiryMS = 0) {
    auto docs = trust.MobilePartyDocuments(productRole, kT0, bundle,
                                           testkit::FakeRegistry::kPreferredKeyName,
                                           maxStatementExpiryMS);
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
    return MobileRendezvousClient::New(client, NewMobileAdmissionAuthority(client, std::move(parts)));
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
      IdentityChallenge c{std::string(kChallengeDomain), call.request.Audience, wanted.Realm,
                          wanted.Action, wanted.PublicID, base::Bytes(32, 0x4E),
                          call.request.IssuedAtMS + lifetimeMS};
      return testkit::RegistryAnswer{cspwire::Marshal(c).value()};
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
