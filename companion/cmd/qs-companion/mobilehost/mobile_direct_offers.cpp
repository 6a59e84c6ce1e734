// The Mobile host's direct offers: one prepared connection at a time, run as
// a product connection, with a local guide (a temporary bootstrap and its
// "direct-access.json") published as soon as the run's relay channel is
// open. A guide that cannot be published never stops the run: it is tried
// again every second while the run lasts. Every stage that fails is reported
// in "direct-status.json" while the caller's context lives. The local guide
// itself is mobile_direct_local_guide.cpp.
#include <thread>
#include <type_traits>

#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/producthost/direct_stage_status.h"
#include "companion/csplocalpackage/mobile_companion_product.h"

namespace mobilehost {

// The interface spells the session hosts' consent types without their headers.
static_assert(std::is_same_v<mobileDirectConfirmationFactory,
                             cspsessionhosts::MaintenanceConfirmationFactory>);
static_assert(std::is_same_v<mobileLoginConsent, cspsessionhosts::LocalLoginConsent>);

namespace {

constexpr auto kDirectWindow = std::chrono::hours(8);
constexpr auto kDirectInvitationWindow = std::chrono::hours(1);
constexpr auto kLocalGuideRetry = std::chrono::seconds(1);
constexpr std::string_view kUnavailable = "unavailable";

cspcompanionrecords::MaintenanceInstant instantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

}  // namespace

void sealedMobileProductProcess::reportDirect(const base::Context& ctx, std::string_view stage,
                                              std::string_view category) {
  if (ctx.Err()) return;
  directStatus_.record(localAccessPath_, stage, category);
}

// ---- Preparing an offer -------------------------------------------------------

base::Result<MobileProductConnectionGuide> sealedMobileProductProcess::prepareDirect(
    const base::Context& ctx) {
  auto fail = [&](std::string_view stage,
                  base::Error err) -> base::Result<MobileProductConnectionGuide> {
    reportDirect(ctx, stage, kUnavailable);
    return base::Fail(std::move(err));
  };
  if (!product_) return fail("prepare_connection", csplocalpackage::ErrMobileProductUnavailable);
  // 1. Prepare the product connection.
  base::Result<cspcompanionrecords::ConnectionInfoPublication> prepared =
      product_->PrepareProductConnection(ctx);
  if (!prepared) return fail("prepare_connection", prepared.error());
  // 2. Take its copy text, abandoning it on failure.
  base::Result<std::string> copyText = prepared->CopyText();
  if (!copyText) {
    (void)product_->AbandonPreparedProductConnection(*prepared);
    return fail("prepare_copy", copyText.error());
  }
  // 3. Take its encoded bytes.
  base::Bytes encoded = prepared->Bytes();
  // 4. Begin the direct grant at Registry time, abandoning the connection on failure.
  base::Result<directGrant> grant = beginDirectGrant();
  if (!grant) {
    (void)product_->AbandonPreparedProductConnection(*prepared);
    return fail("registry_time", grant.error());
  }
  // 5. Fill in the guide.
  MobileProductConnectionGuide guide;
  guide.ConnectionInfo = std::move(encoded);
  guide.CopyText = std::move(*copyText);
  guide.prepared = std::move(*prepared);
  guide.authorizedAt = grant->start;
  guide.expiresAt = grant->end;
  guide.invitationExpiresAt = grant->invitationEnd;
  guide.nativePackage = nativePackage_;
  return guide;
}

bool sealedMobileProductProcess::abandonPreparedDirect(const MobileProductConnectionGuide& guide) {
  if (!product_ || guide.prepared.empty()) return false;
  return product_->AbandonPreparedProductConnection(guide.prepared);
}

base::Result<sealedMobileProductProcess::directGrant>
sealedMobileProductProcess::beginDirectGrant() {
  base::WallTime start;
  if (product_) {
    base::Result<base::WallTime> registry = product_->RegistryTime();
    if (!registry) return base::Fail(registry.error());
    start = *registry;
  } else {
    start = currentTime();
  }
  return directGrantAt(start);
}

base::Result<sealedMobileProductProcess::directGrant> directGrantAt(base::WallTime start) {
  base::Result<std::int64_t> ms = start.UnixMillis();
  if (!ms || *ms < 0) return base::Fail(ErrMobileDirectWindow);
  base::Result<base::WallTime> end = start.Add(kDirectWindow);
  base::Result<base::WallTime> invitationEnd = start.Add(kDirectInvitationWindow);
  if (!end || !invitationEnd) return base::Fail(ErrMobileDirectWindow);
  return sealedMobileProductProcess::directGrant{start, *end, *invitationEnd};
}

// ---- The native caller of a run -----------------------------------------------

std::shared_ptr<nativesession::productNativeSessions>
sealedMobileProductProcess::directNativeCallerForGuide(const MobileProductConnectionGuide& guide) {
  std::shared_ptr<nativesession::productNativeSessions> caller;
  std::shared_ptr<nativesession::productNativeSessions> replaced;
  {
    std::lock_guard lock(directCallerMu_);
    if (!product_ && directRuns_ == 0 && guide.expiresAt == expiresAt_ && directCaller_) {
      caller = directCaller_;
    } else {
      std::function<base::WallTime()> now = now_;
      if (product_) {
        std::weak_ptr<csplocalpackage::MobileCompanionProduct> weak = product_;
        now = [weak]() -> base::WallTime {
          auto product = weak.lock();
          return product ? product->RegistryTime().value_or(base::WallTime()) : base::WallTime();
        };
      }
      caller = newNativeCaller(guide.expiresAt, std::move(now));
      if (directRuns_ == 0) {
        replaced = std::exchange(directCaller_, caller);
        expiresAt_ = guide.expiresAt;
      }
    }
    ++directRuns_;
  }
  if (replaced && replaced != caller) (void)replaced->Close();
  return caller;
}

// ---- The run ------------------------------------------------------------------

void retryDirectLocalGuide(const base::Context& ctx, base::Duration interval,
                           const std::function<base::Error()>& step) {
  if (ctx.Err() || interval <= base::Duration::zero() || !step) return;
  while (!ctx.Err()) {
    if (ctx.WaitFor(interval)) return;
    if (!step()) return;
  }
}

base::Error sealedMobileProductProcess::runDirect(
    const base::Context& ctx, cspsessionhosts::MaintenanceConfirmationFactory confirmations,
    mobileDirectPublishCallback publish, mobileDirectConnectedCallback connected,
    const MobileProductConnectionGuide& guide) {
  if (!product_) return csplocalpackage::ErrMobileProductUnavailable;
  // 1. Make the run configuration with the guide's native caller.
  std::shared_ptr<nativesession::productNativeSessions> caller = directNativeCallerForGuide(guide);
  std::vector<cspapplication::MediaSignalHandler> media;
  if (mediaSignal_) media.push_back(mediaSignal_);
  base::Result<cspsessionhosts::ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
          instantOf(guide.authorizedAt), instantOf(guide.expiresAt), std::move(confirmations),
          caller, std::move(media));
  if (!run) {
    (void)caller->Close();
    reportDirect(ctx, "run_config", kUnavailable);
    return run.error();
  }
  // 2. Add the receipt directory.
  base::Result<cspsessionhosts::ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) {
    (void)caller->Close();
    reportDirect(ctx, "receipt_setup", kUnavailable);
    return withReceipts.error();
  }
  cspsessionhosts::ProductRunConfig config = std::move(*withReceipts);
  // 3. Pass controller presentations on to the process.
  std::weak_ptr<sealedMobileProductProcess> self = weak_from_this();
  config.ObserveControllerPresentation = [self](const csplocalaccess::PresentationNotice& notice) {
    if (auto p = self.lock()) p->observeControllerPresentation(notice);
  };
  // 4: the local guide never fails the run; a failed one is retried on a
  // context that ends with the run.
  base::CancelableContext retryCtx = base::WithCancel(ctx);
  std::thread retry;
  const cspsessionhosts::ProductRunConfig guideRun = config;
  auto relayOpened = [&]() -> base::Error {
    if (!publishDirectLocalGuide(ctx, guide, guideRun)) return {};
    if (!retry.joinable()) {
      retry = std::thread([this, retryCtx = retryCtx.ctx, &guide, &guideRun] {
        retryDirectLocalGuide(retryCtx, kLocalGuideRetry,
                              [&] { return publishDirectLocalGuide(retryCtx, guide, guideRun); });
      });
    }
    return {};
  };
  base::Error err = product_->RunProductConnectionObserved(
      ctx, config, relayOpened, std::move(publish), std::move(connected));
  // 5. Stop the retries, close the caller and report the stage that failed.
  retryCtx.cancel();
  if (retry.joinable()) retry.join();
  (void)caller->Close();
  if (err) {
    const std::string stage = producthost::directRunFailureStage(err);
    if (!stage.empty()) reportDirect(ctx, stage, "failed");
  }
  return err;
}

}  // namespace mobilehost
