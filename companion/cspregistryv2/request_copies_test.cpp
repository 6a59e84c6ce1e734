// A request may carry an account or installation grant and the endpoint's
// release statement: every copy of them that the wire functions and the client
// make is overwritten before it is freed, so a freed block never still holds
// one. The records and bytes a call returns are kept until the watch ends.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "companion/cspregistryv2/client_testing.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspregistryv2 {
namespace {

// Long enough to live on the heap, and found nowhere else.
const std::string kGrant = "grant.Q2hlY2tlZC1ncmFudC10ZXh0LW9mLXRoZS1mcmVlZC1tZW1vcnktd2F0Y2g.sig";

base::Bytes Release() {
  base::Bytes release(96);
  for (std::size_t i = 0; i < release.size(); ++i)
    release[i] = static_cast<std::uint8_t>(0x80 + i * 7);
  return release;
}

struct Marker {
  const char* name;
  base::Bytes bytes;
};

std::vector<Marker> Markers(const base::Bytes& release) {
  return {{"grant", base::ToBytes(base::AsBytes(kGrant))},
          {"endpoint release", base::Bytes(release.end() - 32, release.end())}};
}

class RequestCopiesTest : public RegistryWireTest {
 protected:
  ServiceRequest GrantedRequest() {
    auto r = trust.RegistryRequest(kOpRendezvousTicket, kAudience, base::Bytes(64, 0xA5), kT0);
    r.AccountGrant = kGrant;
    r.EndpointRelease = release;
    return r;
  }
  base::Bytes release = Release();
};

TEST_F(RequestCopiesTest, WireFunctionsFreeNoCopyOfAGrantOrRelease) {
  const ServiceRequest request = GrantedRequest();
  ASSERT_FALSE(request.Validate());
  const auto encoded = EncodeRequest(request);
  ASSERT_TRUE(encoded) << encoded.error();
  const auto body = trust.RegistryAnswer("registry-a", request, base::Bytes{0xA0});
  const auto answer = trust.SignRegistryAnswer("registry-a", body);
  const auto publicKey = trust.PublicKey("registry-a");
  const auto keyID = RegistryKeyID();

  const struct {
    const char* name;
    std::function<std::any()> call;
  } calls[] = {
      {"Validate", [&] { return std::any(request.Validate()); }},
      {"EncodeRequest", [&] { return std::any(EncodeRequest(request)); }},
      {"ParseRequest", [&] { return std::any(ParseRequest(*encoded)); }},
      {"ValidateOperationPayload", [&] { return std::any(ValidateOperationPayload(request)); }},
      {"response body check", [&] { return std::any(body.Validate(request)); }},
      {"verifyResponseWithRequest",
       [&] {
         return std::any(verifyResponseWithRequest(answer.Body, answer.Signature, keyID, request,
                                                   publicKey, EncodeRequest));
       }},
      {"a copy, assigned over and dropped",
       [&] {
         ServiceRequest copy = request;
         copy = ServiceRequest(request);
         ServiceRequest other = GrantedRequest();
         other = copy;
         return std::any();
       }},
  };
  for (const auto& marker : Markers(release)) {
    for (const auto& c : calls) {
      std::any kept;
      testkit::FreedMemoryWatch watch(marker.bytes);
      kept = c.call();
      watch.Stop();
      EXPECT_EQ(watch.Unwiped(), 0u) << c.name << ": " << marker.name;
    }
  }
}

class ClientRequestCopiesTest : public ClientTest {};

// Preparing a granted request and executing it up to the write gate (which
// refuses, so the fake registry in this process never receives a copy).
TEST_F(ClientRequestCopiesTest, PrepareAndExecuteFreeNoCopyOfAGrantOrRelease) {
  ClientParts parts = Parts();
  parts.authority = std::make_shared<acceptingAuthority>(bundle);
  parts.transport = {"", std::string(cspconnectioninfo::kPolicyLoopback)};
  auto client = Client::New(std::move(parts));
  const auto proof = trust.SignRendezvousProofAs(
      "companion", trust.RendezvousBody(kRoleEndpoint, companion, companion,
                                        Challenge(companion, kActionRendezvousEndpoint), kT0));
  const base::Bytes release = Release();

  for (const auto& marker : Markers(release)) {
    auto gate = std::make_shared<scriptedGate>(scriptedGate::Mode::kRefuse);
    std::shared_ptr<preparedRequest> prepared;
    base::Error executed;
    testkit::FreedMemoryWatch watch(marker.bytes);
    {
      auto p = client->prepareWithAccount(kOpRendezvousTicket, proof, kGrant, release);
      ASSERT_TRUE(p) << p.error();
      prepared = *p;
      prepared->accountWriteGate = gate;
      auto r = client->execute(base::Context::Background(), *prepared);
      if (!r) executed = r.error();
    }
    watch.Stop();
    EXPECT_ERROR(executed, ErrAccountAdmissionChanged) << marker.name;
    EXPECT_EQ(gate->grant_, kGrant);
    EXPECT_EQ(watch.Unwiped(), 0u) << "prepare and execute: " << marker.name;

    // The prepared request's own copies are wiped when it goes away. The
    // exchange's dial task may still hold the request for a moment after
    // execute returned: wait for it to let go (the bound only ends a failing
    // test).
    const auto letGo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (prepared.use_count() > 1 && std::chrono::steady_clock::now() < letGo)
      std::this_thread::yield();
    ASSERT_EQ(prepared.use_count(), 1);
    testkit::FreedMemoryWatch dropped(marker.bytes);
    prepared.reset();
    dropped.Stop();
    EXPECT_EQ(dropped.Unwiped(), 0u) << "dropping the prepared request: " << marker.name;
  }
}

}  // namespace
}  // namespace cspregistryv2
