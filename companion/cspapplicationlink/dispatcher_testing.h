// Test support for the link dispatcher (tests only): a supervisor in
// "SERVING" with one connected attachment whose journal keeps its records in
// memory or in a real vault, the fake agent call service, calls bound to that
// attachment, and readers of the documents and records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspapplicationlink/dispatcher.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_agent_call_service.h"

namespace cspapplicationlink {
namespace testing_util {

inline constexpr std::int64_t kNowMS = 1750000000000;

enum class Backend { kMemory, kVault };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kMemory ? "MemoryJournal" : "VaultJournal";
}

// One supervisor boot serving attachment 1, its journal over `backend`.
class ServedSupervisor {
 public:
  explicit ServedSupervisor(Backend backend) {
    cspsupervisor::JournalPersistence* persistence = &memory;
    if (backend == Backend::kVault) {
      auto store = cspvault::Store::Create(scratch / "vault", "correct horse battery staple",
                                           base::WallTime::FromUnixMillis(1700000000000), {});
      EXPECT_TRUE(store) << testkit::ErrorOf(store);
      if (store) vault = *store;
      auto p = cspsupervisor::NewVaultPersistence(vault);
      EXPECT_TRUE(p) << testkit::ErrorOf(p);
      if (p) vaultPersistence = std::move(*p);
      persistence = vaultPersistence.get();
    }
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, persistence, 1,
        nullptr, &loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    if (!s) return;
    supervisor = *s;
    EXPECT_FALSE(supervisor->Start());
    served = attachsupervisor::CompanionSupervisorTestPeer::Serve(*supervisor, 1);
  }
  ~ServedSupervisor() {
    supervisor.reset();
    if (vaultPersistence) (void)vault.Close();
  }

  attachsupervisor::OperationJournal& Journal() { return supervisor->OperationJournal(); }
  // Admission leases not yet given back.
  std::int64_t Admissions() { return supervisor->WaitingInventory().MobileOperationAdmissions; }

  platform::ScratchDir scratch;
  cspvault::Store vault;
  std::unique_ptr<cspsupervisor::VaultPersistence> vaultPersistence;
  attachsupervisor::MemoryJournalPersistence memory;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  attachsupervisor::ServedAttachment served;
};

// Admission that answers as scripted and counts the leases it gave out.
class ScriptedAdmission final : public attachsupervisor::OperationAdmissionController {
 public:
  class Lease final : public attachsupervisor::OperationAdmissionLease {
   public:
    Lease(attachsupervisor::OperationAdmissionBinding b, std::atomic<int>& live)
        : binding_(b), live_(live) {
      ++live_;
    }
    attachsupervisor::OperationAdmissionBinding Binding() const override { return binding_; }
    void Release() override {
      std::call_once(once_, [this] { --live_; });
    }

   private:
    attachsupervisor::OperationAdmissionBinding binding_;
    std::atomic<int>& live_;
    std::once_flag once_;
  };

  base::Result<std::shared_ptr<attachsupervisor::OperationAdmissionLease>>
  AcquireOperationAdmission(const attachsupervisor::OperationAdmissionBinding& binding) override {
    if (refusal) return base::Fail(refusal);
    auto b = binding;
    if (substitute) b.Mutating = !b.Mutating;
    return std::shared_ptr<attachsupervisor::OperationAdmissionLease>(
        std::make_shared<Lease>(b, live));
  }
  base::Error refusal;
  bool substitute = false;
  std::atomic<int> live{0};
};

inline Clock FixedClock() {
  return [] { return base::WallTime::FromUnixMillis(kNowMS); };
}

// A call of `operation` bound to `attachment` and `boot`, with its digest.
inline cspapplication::InternalCall MakeCall(const attachsupervisor::AttachmentID& attachment,
                                             const attachsupervisor::BootGeneration& boot,
                                             std::string operation, std::string requestID,
                                             std::string key, std::string arguments = "{}") {
  cspapplication::InternalCall c;
  c.Request.RequestID = std::move(requestID);
  c.Request.Operation = operation;
  c.Request.IdempotencyKey = std::move(key);
  c.CanonicalArguments = arguments;
  c.AttachmentID = attachment.bytes();
  c.GrantVersion = 3;
  c.ConsentRecordHash.fill(0xC5);
  c.EffectiveGrantHash.fill(0xE6);
  c.BootGeneration = boot.bytes();
  c.ChannelSlotID.fill(0x51);
  c.ChannelGeneration = 7;
  c.Deadline = {cspapplication::kDeadlineExecuteBy, static_cast<std::uint64_t>(kNowMS + 60000)};
  c.ExplicitDeadline = true;
  static const agentapi::Registry registry = *agentapi::Load();
  auto op = registry.FindOperation(operation);
  c.Mutating = op && op->Effect != "read_only" && op->Effect != "observation";
  auto digest = cspapplication::CanonicalRequestDigest(operation, arguments, c.AttachmentID,
                                                       c.GrantVersion, c.Deadline);
  EXPECT_TRUE(digest) << testkit::ErrorOf(digest);
  if (digest) c.CanonicalRequestDigest = *digest;
  return c;
}

// The journal request the dispatcher makes of `call` (registry of the fake
// service, `dependency`).
inline attachsupervisor::OperationRequest JournalRequest(
    const cspapplication::InternalCall& call, std::string dependency,
    const testkit::FakeAgentCallService& service) {
  attachsupervisor::OperationRequest q;
  q.AttachmentID = attachsupervisor::AttachmentID(call.AttachmentID);
  q.IdempotencyKey = DeriveIdempotencyKey(call.Request.IdempotencyKey);
  q.CanonicalRequestDigest = call.CanonicalRequestDigest;
  q.GrantVersion = call.GrantVersion;
  q.ConsentRecordHash = call.ConsentRecordHash;
  q.EffectiveGrantHash = call.EffectiveGrantHash;
  q.DeadlineKind = "execute_by";
  q.Deadline = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(call.Deadline.UnixMS));
  q.Mutating = call.Mutating;
  q.EndpointDependency = std::move(dependency);
  q.RegistryVersion = static_cast<std::uint64_t>(service.Registry()->RegistryVersion);
  q.RegistryDigest = service.Digest;
  return q;
}

inline linkapi::Result Document(const base::Result<base::Bytes>& bytes) {
  EXPECT_TRUE(bytes) << testkit::ErrorOf(bytes);
  if (!bytes) return {};
  auto r = linkapi::ReadResult(base::AsString(*bytes));
  EXPECT_TRUE(r) << testkit::ErrorOf(r) << base::AsString(*bytes);
  return r ? *r : linkapi::Result{};
}

inline std::string ErrorCode(const linkapi::Result& r) { return r.Error ? r.Error->Code : ""; }

// `doc` with its request identifier replaced.
inline std::string WithRequestID(const base::Bytes& doc, const std::string& id) {
  auto r = linkapi::ReadResult(base::AsString(doc));
  EXPECT_TRUE(r) << testkit::ErrorOf(r);
  if (!r) return "";
  r->RequestID = id;
  auto written = linkapi::WriteResult(*r);
  return written ? *written : "";
}

}  // namespace testing_util
}  // namespace cspapplicationlink
