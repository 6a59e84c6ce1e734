// The issued connection information and the registry trust store as the route
// set authority sees them, for tests: a connection that projects a fixed
// snapshot while its expiry has not passed, and a store whose verification
// and request times a test sets, which holds a coordinator lock around each
// step like the real one and can refuse.
#pragma once

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/registry_verification.h"
#include "companion/csppostjoin/route_authority_services.h"

namespace testkit {

inline const base::FixedError ErrFakeIssuanceProjection{"connection issuance projection rejected"};
inline const base::FixedError ErrFakeRegistryAuthority{"current Registry authority unavailable"};

// A snapshot of connection information issued at `issuedAtMS` for one hour
// by `companion`, with fixed identifiers and a "test" build.
inline csppostjoin::IssuanceSnapshot IssuanceSnapshotFor(const cspidentity::Binding& companion,
                                                         std::uint64_t issuedAtMS) {
  csppostjoin::IssuanceSnapshot s;
  s.EnvelopeSHA256 = base::Bytes(32, 0x61);
  s.ConnectionInfoID = base::Bytes(32, 0x62);
  s.RouteHandle = base::Bytes(32, 0x63);
  s.CompanionBindingSHA256 = base::ToBytes(csppostjoin::digestBinding(companion));
  s.IssuedAtMS = issuedAtMS;
  s.ExpiresAtMS = issuedAtMS + 3600000;
  s.Audience = "artifacts.test";
  s.RootEpoch = 3;
  s.RootKeyID = base::Bytes(32, 0x64);
  s.ArtifactUpdateSHA256 = base::Bytes(32, 0x65);
  s.ArtifactBuildID = base::Bytes(32, 0x66);
  s.ArtifactChannel = "test";
  s.ManifestRevision = 9;
  s.ManifestSHA256 = base::Bytes(32, 0x67);
  s.BundleRevision = 7;
  s.BundleSHA256 = base::Bytes(32, 0x68);
  s.PreferredKeyID = base::Bytes(32, 0x69);
  s.RegistryEndpointID = base::Bytes(32, 0x6A);
  s.RelayEndpointID = base::Bytes(32, 0x6B);
  return s;
}

class FakeIssuedConnection : public csppostjoin::IssuedConnection {
 public:
  explicit FakeIssuedConnection(csppostjoin::IssuanceSnapshot snapshot)
      : snapshot(std::move(snapshot)) {}

  // Refuses what the real projection refuses that a test can reach: another
  // role, an unset or pre-1970 time, a negative reading, a time outside the
  // connection information's lifetime, or `failing`.
  base::Result<csppostjoin::IssuanceSnapshot> RouteAuthoritySnapshotAt(
      std::string_view role, base::WallTime at, std::int64_t continuousNow) const override {
    calls.fetch_add(1);
    auto ms = at.UnixMillis();
    if (failing.load() || role != csppostjoin::kProductRoleCompanion || !ms || *ms < 0 ||
        continuousNow < 0 || std::uint64_t(*ms) < snapshot.IssuedAtMS ||
        std::uint64_t(*ms) >= snapshot.ExpiresAtMS)
      return base::Fail(ErrFakeIssuanceProjection);
    return snapshot;
  }

  csppostjoin::IssuanceSnapshot snapshot;
  std::atomic<bool> failing{false};
  mutable std::atomic<int> calls{0};
};

class FakeRegistryTrustStore : public csppostjoin::RegistryTrustStore {
 public:
  FakeRegistryTrustStore(base::WallTime verifiedAt, base::WallTime requestTime)
      : verifiedAt_(verifiedAt), requestTime_(requestTime) {}

  void SetTimes(base::WallTime verifiedAt, base::WallTime requestTime) {
    std::lock_guard lock(mu_);
    verifiedAt_ = verifiedAt;
    requestTime_ = requestTime;
  }
  // Every later call fails with `err` (no error: current again).
  void SetFailure(base::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  int Steps() const { return steps_.load(); }

  base::Error RequireCurrentVerified() override {
    std::lock_guard lock(mu_);
    return failure_;
  }
  base::Error WithCurrentVerified(const Step& step) override {
    std::lock_guard coordinator(coordinatorMu_);
    base::WallTime at;
    {
      std::lock_guard lock(mu_);
      if (failure_) return failure_;
      at = verifiedAt_;
    }
    steps_.fetch_add(1);
    return step(at);
  }
  base::WallTime RequestTime() override {
    std::lock_guard lock(mu_);
    return requestTime_;
  }

 private:
  std::mutex coordinatorMu_;  // held around each step, as the real store's coordinator lock
  std::mutex mu_;
  base::WallTime verifiedAt_;
  base::WallTime requestTime_;
  base::Error failure_;
  std::atomic<int> steps_{0};
};

}  // namespace testkit
