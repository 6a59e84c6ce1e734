// One run of the Mobile product host (runMobileProductHost) and its pieces:
// the start clock, the release check and the parked-yield hook.
#include <atomic>

#include "companion/cmd/qs-companion/mobilehost/mobile_local_lifecycle.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_host_command.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_serve_loop.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspproductadmission/admission.h"

namespace mobilehost {
namespace {

// A step that fails once the run's context has ended was stopped by that end
// (a signal while the host still sets up, e.g. its LAN listener start
// refusing an ended context): the error keeps its text and identity and also
// carries the context's error, which the command takes for the stop it is.
// A failure while the context lives stays as it is.
base::Error stoppedByEnd(const base::Context& ctx, base::Error err) {
  if (!err || !ctx.Done() || base::Is(err, ctx.Err())) return err;
  return base::Error::Hiding(err.Message(), base::Join({err, ctx.Err()}));
}

}  // namespace

base::Result<std::function<base::WallTime()>> mobileProductStartClock(const base::Context& ctx,
                                                                      bool registryTime) {
  if (!registryTime)
    return std::function<base::WallTime()>([] { return base::SystemWallClock().Now(); });
  auto client = cspcompanionrecords::PackagedRegistryTimeClient();
  if (!client) return base::Fail(client.error());
  base::CancelableContext limited =
      base::WithTimeout(ctx, kMobileRegistryTimeWait, base::SystemContinuousClock());
  base::Error err = (*client)->Refresh(limited.ctx);
  limited.cancel();
  if (err) return base::Fail(err);
  std::shared_ptr<cspregistryv2::PublicTimeClient> held = *client;
  return std::function<base::WallTime()>([held] {
    auto bounds = held->Bounds();
    return bounds ? bounds->upper : base::WallTime();
  });
}

base::Error verifyMobilePartnerRelease(std::string_view release,
                                       std::span<const base::Bytes> rootKeys,
                                       const cspproductrelease::Verified& companion) {
  if (companion.Product().empty() || companion.Release() == 0 || rootKeys.empty()) {
    return ErrMobileAdmissionUnavailable;
  }
  for (const auto& key : rootKeys) {
    if (key.size() != 32) return ErrMobileAdmissionUnavailable;
  }
  std::vector<base::Bytes> keys(rootKeys.begin(), rootKeys.end());
  auto admission = cspproductadmission::New(companion, keys);
  clearMobileProductKeys(keys);
  if (!admission) return ErrMobileAdmissionUnavailable;
  return admission->VerifyRemote(release, "qs-mobile");
}

void bindMobileParkedInstanceYield(
    instancelease::canonicalInstanceLease* lease,
    const std::shared_ptr<commandbase::connectionLifecycle>& lifecycle,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane, base::CancelFunc cancel,
    const std::shared_ptr<std::atomic<bool>>& replaced) {
  if (!lease || !lifecycle || lifecycle->policy() != commandbase::kExitPolicyPark || !lane ||
      !replaced)
    return;
  lease->setParkedYield([lifecycle, lane, cancel, replaced]() {
    instancelease::ParkedYieldAnswer answer;
    if (!lane->MobileOwnerClosed().Done() || !lifecycle->yieldIfParked()) return answer;
    answer.yielded = true;
    answer.followUp = [cancel, replaced] {
      replaced->store(true);
      cancel();
    };
    return answer;
  });
}

base::Error runMobileProductHost(const base::Context& ctx, const mobileProductHostConfig& config) {
  if (!config.lane || config.release.empty()) return ErrMobileProductUnavailable;
  if (ctx.Done()) return stoppedByEnd(ctx, ErrMobileProductUnavailable);

  std::function<base::WallTime()> clock = config.clock;
  if (!clock) {
    auto made = mobileProductStartClock(ctx, config.registryTime);
    if (!made) return stoppedByEnd(ctx, made.error());
    clock = std::move(*made);
  }
  const base::WallTime start = clock();
  auto startMS = start.UnixMillis();
  if (!startMS || *startMS <= 0) return stoppedByEnd(ctx, ErrMobileStartupTime);

  auto lifecycle = commandbase::newMobileConnectionLifecycle(
      config.exitPolicy.empty() ? commandbase::kExitPolicyEnd : std::string_view(config.exitPolicy),
      kMobileStartupWindow);
  if (!lifecycle) return stoppedByEnd(ctx, lifecycle.error());

  base::CancelableContext derived = base::WithCancel(ctx);
  auto replaced = std::make_shared<std::atomic<bool>>(false);
  bindMobileParkedInstanceYield(config.lease, *lifecycle, config.lane, derived.cancel, replaced);
  struct runCleanup {
    instancelease::canonicalInstanceLease* lease;
    base::CancelFunc cancel;
    std::vector<base::Bytes> keys;
    ~runCleanup() {
      clearMobileProductKeys(keys);
      if (lease) lease->setParkedYield(nullptr);
      cancel();
    }
  } cleanup{config.lease, derived.cancel, {}};

  auto events = std::make_shared<mobileProductConnectionEvents>();
  events->lifecycle = *lifecycle;
  if (config.developmentArms) events->developmentArms = *config.developmentArms;
  if (auto stdio = std::dynamic_pointer_cast<mobilelane::stdioMobileProductLane>(config.lane)) {
    events->localUI = stdio;
    stdio->bindLocalLifecycle(std::make_shared<connectionMobileLocalLifecycle>(*lifecycle));
  }

  auto authority = cspcompanionrecords::PackagedProductRelease(start);
  if (!authority) return stoppedByEnd(ctx, ErrMobileReleaseUnavailable);
  cleanup.keys = std::move(authority->Keys);
  if (base::Error err =
          verifyMobilePartnerRelease(config.release, cleanup.keys, authority->Release)) {
    return stoppedByEnd(ctx, err);
  }

  auto process = openMobileProductProcess(config);
  if (!process) return stoppedByEnd(ctx, process.error());
  if (config.lan) {
    if (base::Error err = (*process)->startLAN(derived.ctx, config.lane, events)) {
      (void)(*process)->close();
      return stoppedByEnd(ctx, err);
    }
  }
  if (base::Error err = events->authenticatedMobileOwner()) {
    (void)(*process)->close();
    return stoppedByEnd(ctx, err);
  }
  base::Error result =
      stoppedByEnd(ctx, serveMobileProductProcess(derived.ctx, *process, config.lane, events));
  if (replaced->load()) {
    base::CancelableContext limited =
        base::WithTimeout(ctx, kMobileLocalEndWait, base::SystemContinuousClock());
    result = stoppedByEnd(ctx, config.lane->RequestLocalEnd(limited.ctx, "parked_replaced"));
    limited.cancel();
  }
  base::Error closeErr = (*process)->close();
  return base::Join({result, closeErr});
}

}  // namespace mobilehost
