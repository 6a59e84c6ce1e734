// A packaged product release for tests of commands that need the release
// keys and the running release: a release statement of "qs-companion" signed
// by a trust factory key, that key as the one release key, or a fixed error.
// Header-only: only tests that link the command's package include it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "companion/cmd/qs-companion/updatecheck/update_check.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace testkit {

class FakePackagedProductRelease : public updatecheck::PackagedProductReleaseSource {
 public:
  FakePackagedProductRelease(TrustFactory& factory, std::string keyName, std::uint64_t release) {
    const auto body = factory.ReleaseBody(keyName, "qs-companion", release);
    const base::Bytes envelope = factory.SignRelease(keyName, body);
    statement_ = TESTKIT_MUST(cspproductrelease::Verify(envelope, factory.PublicKey(keyName)));
    const base::ByteView key = factory.PublicKey(keyName);
    keys_.push_back(base::Bytes(key.begin(), key.end()));
  }

  // Keys handed out in place of the signing key (a rotation, a key twice).
  void SetKeys(std::vector<base::Bytes> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }
  void SetError(base::Error err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  std::vector<base::WallTime> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  base::Result<updatecheck::PackagedProductRelease> packagedProductRelease(
      base::WallTime now) override {
    std::lock_guard lock(mu_);
    asked_.push_back(now);
    if (error_) return base::Fail(error_);
    return updatecheck::PackagedProductRelease{keys_, statement_};
  }

 private:
  std::mutex mu_;
  cspproductrelease::Verified statement_;
  std::vector<base::Bytes> keys_;
  base::Error error_;
  std::vector<base::WallTime> asked_;
};

}  // namespace testkit
