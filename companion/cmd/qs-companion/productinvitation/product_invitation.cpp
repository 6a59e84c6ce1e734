#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/bytes.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspwire/json_writer.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/words.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace productinvitation {
namespace {

using cspwormhole::Time;
using namespace std::chrono_literals;

constexpr auto kMaxCycle = 5min;
constexpr auto kMinCycle = 5s;
constexpr auto kRetryPause = 5s;

}  // namespace

std::string EncodeView(const productInvitationView& v) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("code");
  w.String(v.code);
  w.Key("verifier");
  w.String(v.verifier);
  w.Key("compared_code");
  w.String(v.comparedCode);
  w.Key("compared_verifier");
  w.String(v.comparedVerifier);
  w.Key("expires_at");
  w.String(v.expiry.IsZero() ? "0001-01-01T00:00:00Z" : v.expiry.RFC3339());
  w.Key("status");
  w.String(v.status);
  w.EndObject();
  return out;
}

productInvitation::~productInvitation() { close(); }

productInvitationView productInvitation::view() const {
  std::shared_lock g(mu);
  return state;
}

productInvitationView viewOf(const productInvitation* invitation) {
  if (!invitation) {
    productInvitationView v;
    v.status = std::string(kStatusUnavailable);
    return v;
  }
  return invitation->view();
}

std::pair<std::string, Time> productInvitation::currentCode() const {
  std::shared_lock g(mu);
  const Time now = clock ? clock() : Time();
  if (now.IsZero() || !cspwormhole::ValidDisplayCode(state.code) ||
      !After(state.expiry, now.Add(1s)))
    return {"", Time()};
  return {state.code, state.expiry};
}

void productInvitation::close() {
  cancel();
  if (task.get_id() == std::this_thread::get_id()) return;
  std::lock_guard g(closeMu);
  if (task.joinable()) task.join();
}

void productInvitation::publish(std::string code, std::string verifier, std::string comparedCode,
                                std::string comparedVerifier, Time expiry,
                                std::string_view status) {
  std::unique_lock g(mu);
  state.code = std::move(code);
  state.verifier = std::move(verifier);
  if (!comparedVerifier.empty()) {
    state.comparedCode = std::move(comparedCode);
    state.comparedVerifier = std::move(comparedVerifier);
  }
  state.expiry = expiry;
  state.status = std::string(status);
  if (path.empty()) return;
  if (state.code.empty() && status == kStatusEnded) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  writeViewFile(state);
}

void productInvitation::writeViewFile(const productInvitationView& v) {
  const std::filesystem::path target(path);
  auto staging = ownerfile::MkdirTemp(target.parent_path().string(), "wormhole-write-");
  if (!staging) return;
  const std::string file = *staging + "/view.json";
  const std::string json = EncodeView(v);
  if (ownerfile::WriteExclusive(file, base::AsBytes(json))) {
    (void)std::rename(file.c_str(), path.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(*staging, ec);
}

void productInvitation::run(base::Context ctx, Time deadline, std::string address,
                            cspwormhole::ConnectionData payload) {
  struct End {
    productInvitation* self;
    ~End() {
      self->publish("", "", "", "", Time(), kStatusEnded);
      self->done.Notify();
    }
  } end{this};
  if (!clock) return;
  const Time start = clock();
  if (start.IsZero()) return;
  auto limit =
      cspcontinuous::NewLimit(std::chrono::nanoseconds(deadline.UnixNanos() - start.UnixNanos()));
  if (!limit) return;
  while (!ctx.Done()) {
    const Time now = clock();
    if (now.IsZero()) return;
    auto remaining = (*limit)->RemainingChecked();
    std::chrono::nanoseconds cycle(deadline.UnixNanos() - now.UnixNanos());
    cycle = std::min(cycle, remaining ? std::chrono::nanoseconds(*remaining) : 0ns);
    if (cycle <= kMinCycle) return;
    payload.ExpiresAt = now.Add(std::min<std::chrono::nanoseconds>(cycle, kMaxCycle));
    publish("", "", "", "", payload.ExpiresAt, kStatusPreparing);
    auto onVerifier = [this](const std::string& verifier) {
      std::string code;
      Time expiry;
      std::string status;
      {
        std::shared_lock g(mu);
        code = state.code;
        expiry = state.expiry;
        status = state.status;
      }
      publish(code, verifier, code, verifier, expiry, status);
    };
    auto sender = cspwormhole::SendWithTimeSource(&ctx, address, payload, onVerifier, clock);
    if (!sender) {
      if (ctx.Done()) return;
      publish("", "", "", "", payload.ExpiresAt, kStatusUnreachable);
      if (ctx.WaitFor(kRetryPause)) return;
      continue;
    }
    publish(sender->Code, "", "", "", sender->ExpiresAt, kStatusReady);
    (void)sender->Done.Take(ctx);
    sender->Close();
    if (ctx.Done()) return;
  }
}

std::shared_ptr<productInvitation> startProductInvitationWithTimeSource(
    const base::Context& ctx, std::string viewPath, Time deadline, std::string address,
    cspwormhole::ConnectionData payload, cspwormhole::Clock clock) {
  std::shared_ptr<productInvitation> inv(new productInvitation());
  inv->path = std::move(viewPath);
  inv->clock = std::move(clock);
  inv->state.status = std::string(kStatusPreparing);
  inv->state.expiry = payload.ExpiresAt;
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  inv->cancel = cancel;
  inv->task = std::thread([raw = inv.get(), taskCtx, deadline, address = std::move(address),
                           payload = std::move(payload)]() mutable {
    raw->run(taskCtx, deadline, std::move(address), std::move(payload));
  });
  return inv;
}

}  // namespace productinvitation
