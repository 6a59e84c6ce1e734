#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"

#include <filesystem>

#include "base/random.h"
#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspwormhole/connection_data.h"
#include "companion/cspwormhole/words.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace productbootstrap {
namespace {

void removeTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Duration between(cspwormhole::Time later, cspwormhole::Time earlier) {
  return base::Duration(later.UnixNanos() - earlier.UnixNanos());
}

// What ended a readiness wait: readiness, the caller's context, the 10 s, or
// the server task (with its result).
struct Outcome {
  enum { kReady, kCaller, kTimeout, kEnded } what;
  base::Error err;
};

}  // namespace

base::Error productBootstrap::Task::take() {
  auto r = done.Take(base::Context::Background());
  if (thread.joinable()) thread.join();
  return r ? *r : r.error();
}

void productBootstrap::startTask(Task& task, bool isPublic, const productBootstrapInputs& in,
                                 base::ByteView password) {
  cspbootstrap::ServerConfig config;
  config.RelayAddress = in.relayAddress;
  config.RelayCarriers = in.relayCarriers;
  config.ComputerID = in.computerID;
  config.Password = base::Bytes(password.begin(), password.end());
  if (isPublic) config.PublicRouteHandle = in.publicRouteHandle;
  config.Admission = in.admission;
  config.ConnectionInfo = in.connectionInfo;
  config.Ready = [&ready = task.ready, wake = task.wake] {
    ready.Notify();
    wake->Notify();
  };
  ServeFunc serve = in.serve;
  task.thread =
      std::thread([&task, serve, isPublic, ctx = context_, config = std::move(config)]() mutable {
        base::Error err;
        if (serve) {
          err = serve(ctx, isPublic, std::move(config));
        } else {
          err = isPublic ? cspbootstrap::ServePublic(ctx, std::move(config))
                         : cspbootstrap::Serve(ctx, std::move(config));
        }
        base::Wipe(config.Password);
        task.done.Offer(err);
        task.wake->Notify();
      });
}

namespace {

Outcome awaitReadiness(const base::Context& caller, base::Signal& ready, base::Signal& wake,
                       const base::OneSlot<base::Error>& done, bool& ended) {
  auto wait = base::WithTimeout(caller, kReadinessWait, base::SystemContinuousClock());
  (void)wake.Wait(wait.ctx);
  wait.cancel();
  if (ready.Notified()) return {Outcome::kReady, {}};
  if (caller.Done()) return {Outcome::kCaller, caller.Err()};
  auto finished = base::WithCancel(base::Context::Background());
  finished.cancel();
  auto r = done.Take(finished.ctx);
  if (r) {
    ended = true;
    return {Outcome::kEnded, *r};
  }
  return {Outcome::kTimeout, {}};
}

}  // namespace

productBootstrap::~productBootstrap() { retire(); }

bool productBootstrap::admissionCurrent() const {
  if (context_.Done() || !lifetime_) return false;
  auto remaining = lifetime_->RemainingChecked();
  return remaining && *remaining > base::Duration::zero();
}

void productBootstrap::retire() {
  std::call_once(closeOnce_, [this] { retireLocked(); });
}

void productBootstrap::retireLocked() {
  cancel_();
  if (invitation_) invitation_->close();
  if (done_) (void)done_->take();
  if (publicDone_) (void)publicDone_->take();
  if (!accessPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(accessPath_, ec);
  }
  removeTree(material_.runRoot);
}

void retire(const std::shared_ptr<productBootstrap>& bootstrap) {
  if (bootstrap) bootstrap->retire();
}

base::Result<std::shared_ptr<productBootstrap>> startProductBootstrap(const base::Context& ctx,
                                                                      productBootstrapInputs in) {
  if (!in.clock) return base::Fail(ErrBootstrapTime);
  const cspwormhole::Time first = in.clock();
  if (first.IsZero()) return base::Fail(ErrBootstrapTime);
  if (ctx.Done() || in.root.empty() || in.computerID.empty() || in.relayAddress.empty() ||
      !in.connectionInfo || !in.admission ||
      !After(in.requestedExpiry, first.Add(std::chrono::seconds(60))))
    return base::Fail(ErrBootstrapUnavailable);

  auto copy = in.connectionInfo(ctx);
  if (!copy) return base::Fail(ErrConnectionInfoUnavailable);
  auto decoded = cspconnectioninfo::DecodeCopy(*copy);
  if (!decoded || decoded->body.Companion.PublicID.Wire() != in.computerID)
    return base::Fail(ErrConnectionInfoRejected);

  cspwormhole::Time expiry = in.requestedExpiry.UTC();
  const auto documentExpiry = cspwormhole::Time::FromUnixNanos(
      static_cast<std::int64_t>(decoded->body.ExpiresAtMS) * 1'000'000);
  if (Before(documentExpiry, expiry)) expiry = documentExpiry;
  const cspwormhole::Time now = in.clock();
  if (now.IsZero() || !After(expiry, now.Add(std::chrono::seconds(5))))
    return base::Fail(ErrConnectionInfoExpired);

  auto dir = ownerfile::MkdirTemp(in.root, kTemporaryPrefix);
  if (!dir) return base::Fail(ErrAccessDirectory);
  const std::string runRoot = *dir;

  base::SecretBytes password;
  {
    base::Bytes random = base::SystemRandom().Draw(24);
    if (random.size() != 24) {
      removeTree(runRoot);
      return base::Fail(ErrPasswordUnavailable);
    }
    std::string hex = base::ToHex(random);
    base::Wipe(random);
    password = base::SecretBytes(base::AsBytes(hex));
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  }
  const std::string passwordFile = runRoot + "/password";
  if (!ownerfile::WriteExclusive(passwordFile, password.view())) {
    removeTree(runRoot);
    return base::Fail(ErrPasswordFile);
  }

  auto lifetime = cspcontinuous::NewLimit(between(expiry, now));
  if (!lifetime) {
    removeTree(runRoot);
    return base::Fail(ErrLifetime);
  }
  auto lifetimeContext = (*lifetime)->Context(ctx);
  if (!lifetimeContext) {
    removeTree(runRoot);
    return base::Fail(ErrLifetime);
  }

  std::shared_ptr<productBootstrap> b(new productBootstrap());
  b->context_ = lifetimeContext->ctx;
  b->cancel_ = lifetimeContext->cancel;
  b->lifetime_ = *lifetime;
  b->material_ =
      temporaryOPAQUEMaterial{runRoot, passwordFile, in.computerID, in.relayAddress, expiry};
  b->done_ = std::make_unique<productBootstrap::Task>();
  b->startTask(*b->done_, false, in, password.view());
  password = base::SecretBytes();

  bool ended = false;
  Outcome first1 = awaitReadiness(ctx, b->done_->ready, *b->done_->wake, b->done_->done, ended);
  switch (first1.what) {
    case Outcome::kReady:
      break;
    case Outcome::kCaller:
      b->retire();
      return base::Fail(first1.err);
    case Outcome::kTimeout:
      b->retire();
      return base::Fail(ErrRelayReadiness);
    case Outcome::kEnded: {
      // The task has ended and given its result: end and remove without
      // waiting on it again.
      b->cancel_();
      if (b->done_->thread.joinable()) b->done_->thread.join();
      b->done_.reset();
      b->retire();
      return base::Fail(first1.err ? first1.err : ErrEndedBeforeReadiness);
    }
  }

  auto shortPassword = cspwormhole::NewMobileStylePassword();
  if (!shortPassword) {
    b->retire();
    return base::Fail(ErrShortPassword);
  }
  base::SecretBytes shortSecret(base::AsBytes(*shortPassword));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(shortPassword->data()),
                                   shortPassword->size()));
  const std::string publicPath = runRoot + "/public-password";
  if (!ownerfile::WriteExclusive(publicPath, shortSecret.view())) {
    b->retire();
    return base::Fail(ErrShortPasswordFile);
  }
  b->publicPasswordPath_ = publicPath;
  b->publicDone_ = std::make_unique<productBootstrap::Task>();
  b->startTask(*b->publicDone_, true, in, shortSecret.view());
  shortSecret = base::SecretBytes();

  ended = false;
  Outcome second = awaitReadiness(ctx, b->publicDone_->ready, *b->publicDone_->wake,
                                  b->publicDone_->done, ended);
  switch (second.what) {
    case Outcome::kReady:
      break;
    case Outcome::kCaller:
      b->retire();
      return base::Fail(second.err);
    case Outcome::kTimeout:
      b->retire();
      return base::Fail(ErrPublicReadiness);
    case Outcome::kEnded:
      if (b->publicDone_->thread.joinable()) b->publicDone_->thread.join();
      b->publicDone_.reset();
      b->retire();
      return base::Fail(second.err ? second.err : ErrPublicEndedBeforeReadiness);
  }

  if (!in.accessPath.empty()) {
    b->accessPath_ = in.accessPath;
    if (base::Error err = publishMobileTemporaryAccess(in.accessPath, b->material_)) {
      // Never remove a file this bootstrap did not write.
      if (std::filesystem::exists(in.accessPath)) b->accessPath_.clear();
      b->retire();
      return base::Fail(err);
    }
  }

  auto readBack = ownerfile::Read(passwordFile, 128);
  if (readBack) {
    auto payload = productinvitation::newCompanionInvitationAt(
        in.computerID, in.relayAddress, readBack->view(), cspwormhole::kSearchRelayPasswordPrivate,
        expiry, in.clock());
    *readBack = base::SecretBytes();
    if (payload) {
      std::string viewPath;
      if (!in.accessPath.empty())
        viewPath = (std::filesystem::path(in.accessPath).parent_path() / kInvitationView).string();
      const cspwormhole::Time deadline = payload->ExpiresAt;
      b->invitation_ = productinvitation::startProductInvitationWithTimeSource(
          b->context_, viewPath, deadline, "", std::move(*payload), in.clock);
    }
  }
  return b;
}

}  // namespace productbootstrap
