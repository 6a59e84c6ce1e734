#include "companion/csplocalpackage/product_attempt_testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/bound_native_caller_testing.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_native_caller.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

ProductAttemptRun::ProductAttemptRun(LocalPackage& pkg, const base::Context& ctx,
                                     cspsessionhosts::ProductRunConfig config) {
  thread_ = std::thread([this, &pkg, ctx, config = std::move(config)] {
    base::Error err = pkg.RunProductConnectionObserved(
        ctx,
        [this] {
          std::lock_guard lock(mu_);
          relayOpenedAt_ = std::chrono::steady_clock::now();
          return base::Error();
        },
        [this] {
          {
            std::lock_guard lock(mu_);
            publishedAt_ = std::chrono::steady_clock::now();
          }
          Note(published_);
          return base::Error();
        },
        [] { return base::Error(); }, config);
    std::lock_guard lock(mu_);
    result_ = std::move(err);
    ended_ = true;
    cv_.notify_all();
  });
}

ProductAttemptRun::~ProductAttemptRun() { (void)Join(); }

bool ProductAttemptRun::WaitPublished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return published_ || ended_; });
  return published_;
}

std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>
ProductAttemptRun::ObservedAt() {
  std::lock_guard lock(mu_);
  return {relayOpenedAt_, publishedAt_};
}

base::Error ProductAttemptRun::Join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return result_;
}

void ProductAttemptRun::Note(bool& flag) {
  std::lock_guard lock(mu_);
  flag = true;
  cv_.notify_all();
}

ProductAttemptScene::ProductAttemptScene()
    : native(std::make_shared<testkit::FakeNativeCaller>("link-none")),
      caller(std::make_shared<cspcompanionrecords::testing::BoundNativeCaller>(native)) {}

ProductAttemptScene::~ProductAttemptScene() {
  if (pkg) (void)pkg->Close();
  embeddedScope.reset();
  relay.reset();
  registry.Stop();
}

base::Result<cspconnectioninfo::DecodedCopy> ProductAttemptScene::Prepare() {
  auto publication = pkg->PrepareProductConnection(base::Context::Background());
  if (!publication) return base::Fail(publication.error());
  auto text = publication->CopyText();
  if (!text) return base::Fail(text.error());
  return cspconnectioninfo::DecodeCopy(*text);
}

}  // namespace csplocalpackage::testing_util
