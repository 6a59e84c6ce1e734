// For this package's tests: a Manager over an in-memory vault, reached
// through a real agent call service of a companion session, on two test
// clocks (the service's and the Manager's), with the scripted readiness.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "companion/cspendpointapi/challenge_testing.h"
#include "companion/cspendpointapi/manager.h"
#include "companion/cspendpointcatalog/vault_testing.h"
#include "companion/linkapi/service.h"
#include "testkit/error_assert.h"
#include "testkit/fake_endpoint_readiness.h"
#include "testkit/fake_native_caller.h"

namespace cspendpointapi {

class ManagerTestPeer {
 public:
  static std::size_t Challenges(Manager& m, const Binding& b) {
    return ChallengeRegistryTestPeer::Count(*m.challenges_, b);
  }
};

namespace testing_util {

inline std::string ReadTestdata(std::string_view name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) + "/companion/cspendpointapi/testdata/" +
                   std::string(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class ManagerTest : public ::testing::Test {
 public:
  // Public, so the rows of a table can reach the fixture.
  void SetUp() override {
    auto created = cspendpointcatalog::testing_util::CreateVault("/memory/vault", io);
    ASSERT_TRUE(created) << created.error();
    store = *created;
    auto m = NewWithClock(store, readiness, [this] { return At(managerMs.load()); });
    ASSERT_TRUE(m) << m.error();
    manager = *m;
    auto s = NewService("companion");
    ASSERT_TRUE(s) << s.error();
    service = *s;
  }
  // A call service of `endpointType` over the manager, as the session's.
  base::Result<std::shared_ptr<linkapi::Service>> NewService(std::string endpointType) {
    linkapi::ServiceConfig c;
    c.EndpointType = std::move(endpointType);
    c.EndpointID = "ep-1";
    c.SessionID = "s-1";
    c.ExpiresAt = serviceNow() + std::chrono::hours(1);
    c.GrantVersion = 2;
    c.SequenceBase = 1;
    c.Capabilities = {"endpoint.catalog.read", "endpoint.catalog.confirm"};
    c.Caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
    c.Interceptor = manager;
    c.EffectiveGrantHash.fill(0xA5);
    return linkapi::newServiceWithClock(std::move(c), [this] { return serviceNow(); });
  }
  void TearDown() override {
    service.reset();
    manager.reset();
    (void)store.Close();
  }

  linkapi::SystemTime serviceNow() const {
    return linkapi::SystemTime(std::chrono::milliseconds(serviceMs.load()));
  }

  linkapi::ApplicationBinding applicationBinding(std::uint8_t requestDigest = 5) const {
    const Binding b = binding;
    linkapi::ApplicationBinding a;
    a.AttachmentID = b.AttachmentID;
    a.GrantVersion = b.GrantVersion;
    a.EffectiveGrantHash = b.EffectiveGrantHash;
    a.BootGeneration = b.BootGeneration;
    a.ChannelSlotID = b.ChannelSlotID;
    a.ChannelGeneration = b.ChannelGeneration;
    a.CanonicalRequestDigest.fill(requestDigest);
    a.DeadlineAt = serviceNow() + std::chrono::seconds(20);
    a.DeadlineKind = "execute_by";
    a.ExplicitDeadline = true;
    return a;
  }

  linkapi::Call call(std::string_view op, std::string args = "{}", std::string idempotency = "",
                     std::uint8_t requestDigest = 5, std::string id = "req-1") const {
    linkapi::Call c;
    c.RequestID = std::move(id);
    c.Operation = std::string(op);
    c.Arguments = std::move(args);
    c.IdempotencyKey = std::move(idempotency);
    c.ApplicationBinding =
        std::make_shared<linkapi::ApplicationBinding>(applicationBinding(requestDigest));
    return c;
  }

  linkapi::Result run(const linkapi::Call& c) {
    return service->Call(base::Context::Background(), c);
  }

  // The written response, its delivery prepared and (unless told) committed.
  std::string deliver(const linkapi::Call& c, const linkapi::Result& r, bool commit = true) {
    auto written = linkapi::WriteResult(r);
    EXPECT_TRUE(written) << written.error();
    auto d = service->PrepareResponseDelivery(base::Context::Background(), *written, c);
    EXPECT_TRUE(d) << d.error();
    if (d && *d) {
      if (commit) {
        EXPECT_FALSE((*d)->Commit());
      } else {
        (*d)->Abort();
      }
    }
    return written ? *written : std::string();
  }

  void publish(std::string_view endpoint, std::string_view state, std::string_view reason) {
    auto e = manager->Publish(binding.AttachmentID, binding.BootGeneration, endpoint, state, reason,
                              At(managerMs.load()));
    ASSERT_TRUE(e) << e.error();
  }

  // A snapshot, delivered; its result members.
  struct issued {
    std::string token;
    std::string epoch;
    std::uint64_t sequence = 0;
    std::uint64_t version = 0;
    std::string digest;
  };
  issued snapshot(bool commit = true) {
    linkapi::Call c = call(kOpSnapshot);
    linkapi::Result r = run(c);
    EXPECT_EQ(r.State, "completed") << (r.Error ? r.Error->Code : "");
    deliver(c, r, commit);
    auto parsed = cspapplication::parseJSON(r.Result);
    issued out;
    if (!parsed) return out;
    for (const auto& m : parsed->members) {
      if (m.name == "confirmation_challenge") out.token = m.value.text;
      if (m.name == "confirmation_epoch") out.epoch = m.value.text;
      if (m.name == "confirmation_sequence")
        out.sequence = static_cast<std::uint64_t>(m.value.number);
      if (m.name == "catalog_version") out.version = static_cast<std::uint64_t>(m.value.number);
      if (m.name == "catalog_digest") out.digest = m.value.text;
    }
    return out;
  }

  std::string confirmArgs(const issued& s) const {
    return R"({"catalog_version":)" + std::to_string(s.version) + R"(,"catalog_digest":")" +
           s.digest + R"(","confirmation_challenge":")" + s.token + R"(","confirmation_epoch":")" +
           s.epoch + R"(","confirmation_sequence":)" + std::to_string(s.sequence) + "}";
  }
  std::string confirmKey(std::uint64_t sequence) const {
    return cspendpointcatalog::ConfirmationIdempotencyKey(
        binding.AttachmentID, binding.BootGeneration, epoch(), sequence);
  }
  std::string ackKey(std::uint64_t sequence) const {
    return cspendpointcatalog::ConfirmationAckIdempotencyKey(
        binding.AttachmentID, binding.BootGeneration, epoch(), sequence);
  }
  linkapi::Call confirmCall(const issued& s, std::string id = "req-3") const {
    return call(kOpConfirm, confirmArgs(s), confirmKey(s.sequence), 6, std::move(id));
  }
  linkapi::Call ackCall(std::uint64_t sequence, std::string id = "req-4") const {
    return call(kOpAck,
                R"({"confirmation_epoch":")" + encodeDigest(epoch()) +
                    R"(","confirmation_sequence":)" + std::to_string(sequence) + "}",
                ackKey(sequence), 7, std::move(id));
  }
  Digest32 epoch() const {
    return cspendpointcatalog::confirmationEpoch(binding.AttachmentID, binding.BootGeneration);
  }
  cspendpointcatalog::Snapshot catalog() {
    auto s = manager->MobileDetachStream(binding.AttachmentID, binding.BootGeneration);
    EXPECT_TRUE(s) << s.error();
    auto snap = (*s)->Snapshot();
    EXPECT_TRUE(snap) << snap.error();
    return snap ? *snap : cspendpointcatalog::Snapshot{};
  }

  static std::string code(const linkapi::Result& r) { return r.Error ? r.Error->Code : ""; }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  cspvault::Store store;
  std::atomic<std::int64_t> managerMs{kT};
  std::atomic<std::int64_t> serviceMs{kT};
  std::shared_ptr<testkit::FakeEndpointReadiness> readiness =
      std::make_shared<testkit::FakeEndpointReadiness>();
  std::shared_ptr<Manager> manager;
  std::shared_ptr<linkapi::Service> service;
  Binding binding = ChannelBinding();
};

}  // namespace testing_util
}  // namespace cspendpointapi
