#include "companion/cmd/qs-companion/productlan/product_lan_control.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/random.h"
#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"
#include "companion/cspwormhole/connection_data.h"

namespace productlan {

productLANControl::productLANControl(productLANControlConfig config)
    : computerID(std::move(config.computerID)),
      start(std::move(config.start)),
      output(std::move(config.output)),
      ctx(std::move(config.ctx)),
      expiresAt(config.expiresAt),
      now(std::move(config.now)) {}

productLANControl::~productLANControl() { close(); }

std::shared_ptr<productLANControl> newProductLANControl(productLANControlConfig config) {
  return std::make_shared<productLANControl>(std::move(config));
}

void productLANControl::print(std::string_view text) const {
  if (output) output(text);
}

void productLANControl::spawn(std::function<void()> body) {
  auto finished = std::make_shared<base::Signal>();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(tasksMu);
    // Reap the tasks that have ended, so hourly renewals leave no trail.
    auto it = std::remove_if(tasks.begin(), tasks.end(), [&](task& t) {
      if (!t.finished->Notified()) return false;
      ended.push_back(std::move(t.thread));
      return true;
    });
    tasks.erase(it, tasks.end());
    tasks.push_back(task{std::thread([body = std::move(body), finished] {
                           body();
                           finished->Notify();
                         }),
                         finished});
  }
  for (auto& t : ended) t.join();
}

base::Error productLANControl::startLocked() {
  if (!now || now().IsZero()) return ErrLANOwnerTime;

  base::SecretBytes fresh;
  {
    base::Bytes random = base::SystemRandom().Draw(24);
    if (random.size() != 24) {
      base::Wipe(random);
      return ErrLANPassword;
    }
    std::string hex = base::ToHex(random);
    base::Wipe(random);
    fresh = base::SecretBytes(base::AsBytes(hex));
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()));
  }
  if (fresh.size() != 48) return ErrLANPassword;

  productLANOpened opened = start(fresh.view(), expiresAt);
  if (opened.err || !opened.listener || opened.listener->Address().empty()) {
    if (opened.listener) opened.listener->Close();
    if (opened.cleanup) opened.cleanup();
    return ErrLANListener;  // `fresh` is wiped as it goes
  }
  listener = std::move(opened.listener);
  password = std::move(fresh);
  cleanup = std::move(opened.cleanup);

  // LAN access works without an invitation: its failures stay silent.
  auto address = productinvitation::invitationLANAddress(listener->Address());
  if (!address) return base::Error();
  auto payload = productinvitation::newCompanionInvitationAt(computerID, *address, password.view(),
                                                             cspwormhole::kSearchDirectLANIdentity,
                                                             expiresAt, now());
  if (!payload) return base::Error();
  invitation = productinvitation::startProductInvitationWithTimeSource(ctx, "", expiresAt, "",
                                                                       std::move(*payload), now);
  return base::Error();
}

std::shared_ptr<productinvitation::productInvitation> productLANControl::releaseCurrentLocked() {
  password.Clear();
  listener.reset();
  cleanup = nullptr;
  return std::move(invitation);
}

void productLANControl::retireLocked() {
  listener->Retire();
  auto r = std::make_shared<retiredProductLAN>(listener, cleanup);
  retired.push_back(r);
  // A peer may keep a retired listener's session open for hours: its watcher
  // holds no thread while it waits.
  (void)watchers->Add(1);
  (void)listener->Done().OnEndOnWorkers([this, r, watchers = watchers] {
    r->finish();
    {
      std::lock_guard lock(mu);
      std::erase(retired, r);
    }
    (void)watchers->Done();
  });
}

base::Error productLANControl::toggle() {
  if (!start) return ErrLANControlUnavailable;
  std::unique_lock lock(mu);
  if (parked) return ErrLANParked;

  if (listener) {
    auto oldRetired = std::exchange(retired, {});
    auto oldListener = listener;
    auto oldCleanup = cleanup;
    auto oldInvitation = releaseCurrentLocked();
    enabled = false;
    auto done = std::make_shared<base::Signal>();
    closing = done;
    lock.unlock();
    spawn([this, oldRetired = std::move(oldRetired), oldListener, oldCleanup, oldInvitation, done] {
      if (oldInvitation) oldInvitation->close();
      oldListener->Close();
      if (oldCleanup) oldCleanup();
      for (const auto& r : oldRetired) r->stop();
      {
        std::lock_guard g(mu);
        if (closing == done) closing.reset();
      }
      done->Notify();
      print(std::string(kLANDisabled) + "\n");
    });
    return base::Error();
  }

  if (closing) return ErrLANStillClosing;
  if (base::Error err = startLocked()) return err;
  enabled = true;
  lock.unlock();
  print(std::string(kLANEnabled) + "\n");
  return base::Error();
}

void productLANControl::park() {
  std::shared_ptr<productinvitation::productInvitation> oldInvitation;
  {
    std::lock_guard lock(mu);
    parked = true;
    if (listener) {
      retireLocked();
      oldInvitation = releaseCurrentLocked();
    }
  }
  if (oldInvitation) oldInvitation->close();
}

base::Error productLANControl::resume() {
  std::lock_guard lock(mu);
  if (!parked) return base::Error();
  parked = false;
  if (!enabled) return base::Error();
  if (base::Error err = startLocked()) return base::Wrap(err, kLANResumeFailed);
  return base::Error();
}

base::Error productLANControl::renew(cspwormhole::Time newExpiry) {
  if (!start || !now) return ErrLANRenewal;
  const cspwormhole::Time t = now();
  if (t.IsZero() || !After(newExpiry, t)) return ErrLANRenewal;

  std::unique_lock lock(mu);
  expiresAt = newExpiry;
  if (parked || !enabled) return base::Error();
  if (listener) {
    retireLocked();
    auto oldInvitation = releaseCurrentLocked();
    base::Error err = startLocked();
    lock.unlock();
    if (oldInvitation) oldInvitation->close();
    if (err) return base::Wrap(err, kLANRenewalFailed);
    print(std::string(kLANRenewed) + "\n");
    return base::Error();
  }
  base::Error err = startLocked();
  lock.unlock();
  return err ? base::Wrap(err, kLANRenewalFailed) : base::Error();
}

void productLANControl::close() {
  std::vector<std::shared_ptr<retiredProductLAN>> oldRetired;
  std::shared_ptr<base::Signal> running;
  {
    std::lock_guard lock(mu);
    enabled = false;
    parked = false;
    oldRetired = std::exchange(retired, {});
    if (invitation) invitation->close();
    if (cleanup) cleanup();
    if (listener) listener->Close();
    releaseCurrentLocked();
    running = closing;
  }
  for (const auto& r : oldRetired) r->stop();
  if (running) (void)running->Wait(base::Context::Background());
  (void)watchers->Wait(base::Context::Background());

  std::vector<task> all;
  {
    std::lock_guard lock(tasksMu);
    all.swap(tasks);
  }
  for (auto& t : all) t.thread.join();
}

bool productLANControl::show() {
  std::lock_guard lock(mu);
  if (!listener || password.size() != 48 || computerID.empty()) return false;
  const std::string address = listener->Address();
  std::string host, port;
  if (!cspwormhole::SplitHostPort(address, host, port)) return false;

  std::string text =
      fmt::format("Companion ID: {}\nDirect LAN: active, port {}\n", computerID, port);
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    auto list = productinvitation::localProductLANAddresses(port);
    if (list.empty()) {
      text += fmt::format("LAN listener: {}\n", address);
    } else {
      text += "LAN addresses: ";
      for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
      text += "\n";
    }
  } else {
    text += fmt::format("LAN listener: {}\n", address);
  }
  text += "Companion LAN temporary password: ";
  text.append(reinterpret_cast<const char*>(password.data()), password.size());
  text += "\n";
  print(text);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return true;
}

bool productLANControl::showInvitation() {
  std::lock_guard lock(mu);
  if (!listener) return false;
  const productinvitation::productInvitationView v = productinvitation::viewOf(invitation.get());
  std::string text = v.status + "\n";
  if (!v.code.empty())
    text +=
        fmt::format("LAN-Wormhole-Code: {}\nGültig bis: {}\n", v.code, localExpiryText(v.expiry));
  if (!v.comparedVerifier.empty())
    text += fmt::format("Zuletzt benutzt: {}; optionaler Wormhole-Vergleichscode: {}\n",
                        v.comparedCode, v.comparedVerifier);
  text += "M zeigt die manuellen Verbindungsdaten.\n";
  print(text);
  return true;
}

productLANLocalStatus productLANControl::localStatus() const {
  std::lock_guard lock(mu);
  return productLANLocalStatus{enabled, parked, listener ? listener->Address() : std::string()};
}

std::string localExpiryText(cspwormhole::Time t) {
  if (t.IsZero()) return "";
  std::int64_t ns = t.UnixNanos();
  std::int64_t secs = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --secs;
  const time_t at = static_cast<time_t>(secs);
  struct tm local{};
  if (!::localtime_r(&at, &local)) return "";
  char buf[64];
  const std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &local);
  return std::string(buf, n);
}

}  // namespace productlan
