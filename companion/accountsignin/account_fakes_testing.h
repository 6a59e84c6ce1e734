// Fakes of this package's tests: a credential store in memory whose calls can
// fail or run a hook, and a time source with a settable interval.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/wall_time.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/credentials.h"

namespace accountsignin::testing {

// The record it holds is wiped when replaced or dropped, as a real store's is.
class MemoryCredentialStore : public CredentialStore {
 public:
  ~MemoryCredentialStore() override { Drop(); }
  base::Error Delete() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      ++deletes;
      if (deleteError) return deleteError;
      Drop();
    }
    return base::Error();
  }
  base::Result<base::SecretBytes> Load() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      ++loads;
      hook = onLoad;
    }
    if (hook) hook();
    std::lock_guard l(mu);
    if (!value) return base::Fail(ErrNoCredentialsStored);
    return base::SecretBytes(base::AsBytes(*value));
  }
  base::Error Save(base::ByteView credential) override {
    std::lock_guard l(mu);
    ++saves;
    if (saveError) return saveError;
    Drop();
    value = std::string(base::AsString(credential));
    return base::Error();
  }
  std::optional<std::string> Stored() {
    std::lock_guard l(mu);
    return value;
  }
  void Set(std::optional<std::string> v) {
    std::lock_guard l(mu);
    Drop();
    value = std::move(v);
  }
  void FailSaves(base::Error err) {
    std::lock_guard l(mu);
    saveError = std::move(err);
  }

  void Drop() {
    if (value) wipeText(*value);
    value.reset();
  }

  std::mutex mu;
  std::optional<std::string> value;
  base::Error saveError, deleteError;
  std::function<void()> onLoad;
  int loads = 0, saves = 0, deletes = 0;
};

// An authenticated time that the test sets; none: the system's wall time.
class SettableTimeSource : public accountTimeSource {
 public:
  base::Result<accountTimeBounds> Bounds() override {
    std::lock_guard l(mu_);
    const base::WallTime t = at_ ? *at_ : base::SystemWallClock().Now();
    return accountTimeBounds{t, t};
  }
  base::Error Refresh(const base::Context&) override { return base::Error(); }
  bool HasAuthenticatedReference() override { return true; }
  void Set(std::optional<base::WallTime> t) {
    std::lock_guard l(mu_);
    at_ = t;
  }

 private:
  std::mutex mu_;
  std::optional<base::WallTime> at_;
};

}  // namespace accountsignin::testing
