// The scene the local access tests share (tests only): the runtime's local
// access table over the testkit fake and over the real runtime, a login as
// the Login host sees it, and two channels of one attachment adopted by the
// runtime's supervisor for the media handover and receipt cases. Its bodies
// compile once, in local_access_scene_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/testing/manual_clock.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/local_media_handover.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"

namespace cspcompanionruntime::local_access_test {

extern const base::WallTime kNow;

// Refused with the one policy error (and not a value).
template <typename T>
bool Refused(const base::Result<T>& r) {
  return !r && base::Is(r.error(), csplocalaccess::ErrSessionPolicyUnavailable);
}

base::WallTime At(std::chrono::milliseconds d);

csplocalaccess::Session Chosen(std::string label, bool agent = true,
                               std::string media = "interactive");

std::string Label(int n);

csplocalaccess::PresentationCard Card(base::WallTime issued, base::WallTime until);

// One login as the Login host sees it: the offer summary and the candidate.
struct Login {
  csploginflow::OfferSummary summary;
  cspsessionhosts::CooperativeCandidateOverview candidate;
};

// Over the testkit fake and over the real runtime.
class LocalAccessTest : public cspsupervisor::testing_util::VaultTest,
                        public ::testing::WithParamInterface<testing::HostRuntimeKind> {
 protected:
  LocalAccessTest();
  ~LocalAccessTest() override;
  void SetUp() override;
  void TearDown() override;
  cspsessionhosts::localAccessTable& table();

  Login MakeLogin(std::uint8_t attachment, std::uint8_t slot, std::uint64_t generation) const;
  attachsupervisor::BindingSnapshot Snapshot(const Login& l) const;
  base::Error Remember(const Login& l, const csplocalaccess::Session& s,
                       base::WallTime at = kNow);
  bool Has(const Login& l);

  cspsessionhosts::SessionHostSettings settings{.MaximumAttachments = 1};
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000'000)};
  base::ManualWallClock wall{kNow};
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime;
  std::function<void()> closeRuntime;
};

// Two channels of one attachment adopted by the runtime's real supervisor:
// the phone-routed owner and the direct target, both remembered and bound.
class LocalMediaHandoverTest : public LocalAccessTest {
 protected:
  LocalMediaHandoverTest();
  ~LocalMediaHandoverTest() override;
  void SetUp() override;
  // A channel of `attachment` (0xA1 unless given); an attachment beyond the
  // first is admitted only with the cooperative confirmation given first.
  attachsupervisor::CommittedApplicationBinding Adopt(std::uint8_t slot, std::uint8_t channel,
                                                      const csplocalaccess::Session& session,
                                                      std::uint8_t attachment = 0xA1);
  Login FromSnapshot(const attachsupervisor::BindingSnapshot& s) const;
  std::string DirectID() const;
  base::Result<std::shared_ptr<cspsessionhosts::localMediaHandover>> Prepare();

  static constexpr std::string_view kStream = "phone-owner.1";
  attachsupervisor::CommittedApplicationBinding owner, target;
  csplocalaccess::Reader targetReader;
  std::vector<std::unique_ptr<csplogin::SecureChannel>> channels;
};

// A second attachment beside the fixture's, admitted cooperatively.
class LocalMediaHandoverTwoAttachmentsTest : public LocalMediaHandoverTest {
 protected:
  LocalMediaHandoverTwoAttachmentsTest();
};

// A channel that asked for a receipt, seen by the receipt projection through
// the runtime: the table's committed record and the supervisor's snapshot.
class LocalAccessReceiptPortsTest : public LocalMediaHandoverTest {
 protected:
  void SetUp() override;
};

// Every fixture runs over both runtimes, named by them.
inline const auto kRuntimes =
    ::testing::Values(testing::HostRuntimeKind::kFake, testing::HostRuntimeKind::kReal);
std::string RuntimeName(const ::testing::TestParamInfo<testing::HostRuntimeKind>& info);

}  // namespace cspcompanionruntime::local_access_test
