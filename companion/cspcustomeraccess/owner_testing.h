// Test-only pieces for owners (not part of the library): leases of any
// content on a lifetime source whose clock and claims the test controls, and
// a look at an owner's scopes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "companion/cspcustomeraccess/owner.h"

namespace cspcustomeraccess {

// A lifetime source with a clock the test sets; claimOwner succeeds once.
class FakeLifetimeSource final : public runtimeLifetimeSource {
 public:
  base::Error claimOwner(const Digest&) override {
    std::lock_guard lock(mu_);
    if (claimed_) return ErrProofRejected;
    claimed_ = true;
    return base::Error();
  }
  Digest controllerKeySHA256() const override { return Digest{}; }
  base::Result<base::Duration> now() override {
    std::lock_guard lock(mu_);
    if (failing_) return base::Fail(ErrClockUnavailable);
    return now_;
  }
  void Set(base::Duration t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }

 private:
  std::mutex mu_;
  base::Duration now_{0};
  bool failing_ = false;
  bool claimed_ = false;
};

struct LeaseFields {
  std::shared_ptr<runtimeLifetimeSource> source;
  std::string leaseID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::uint64_t generation = 1, sequence = 1, policyRevision = 1, issuedAt = 1767225600;
  std::uint64_t expiresAt = 1767225660;
  std::uint8_t digestByte = 1;
  rightsClaims rights{2500, true, true};
  base::Duration anchor{0};
  base::Duration duration = std::chrono::seconds(60);
};

class VerifiedLeaseTestPeer {
 public:
  static VerifiedLease Make(const LeaseFields& f) {
    VerifiedLease l;
    l.source_ = f.source;
    l.leaseID_ = f.leaseID;
    l.generation_ = f.generation;
    l.sequence_ = f.sequence;
    l.policyRevision_ = f.policyRevision;
    l.issuedAt_ = f.issuedAt;
    l.expiresAt_ = f.expiresAt;
    l.digest_.fill(f.digestByte);
    l.rights_ = f.rights;
    l.anchor_ = f.anchor;
    l.duration_ = f.duration;
    return l;
  }
};

class OwnerTestPeer {
 public:
  static std::size_t Scopes(Owner& o) {
    std::lock_guard lock(o.mu_);
    return o.agents_.size() + o.sessions_.size();
  }
  // The owner's lock, as a check in progress holds it.
  static std::unique_lock<std::mutex> Lock(Owner& o) { return std::unique_lock(o.mu_); }
};

}  // namespace cspcustomeraccess
