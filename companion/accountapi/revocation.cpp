#include "companion/accountapi/revocation.h"

#include <array>
#include <atomic>
#include <optional>

#include "base/json_string.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspwire/json.h"

namespace accountapi {

struct Revocation::State {
  accountsignin::accountMutex mu;
  std::shared_ptr<Client> client;
  base::ContinuousClock* clock = nullptr;
  accountSnapshot snapshot;
  std::optional<accountsignin::lentTokens> lent;  // mu; dropped on completion
  base::SecretBytes body;
  std::string id;
  bool complete = false;   // mu
  bool localDone = false;  // mu
  std::atomic<bool> started = false;
};

namespace {

struct revocationAnswer {
  std::int64_t Version = 0;
  std::string RequestID;
  std::string State;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&revocationAnswer::Version>("version"),
                                cspwire::JSONMember<&revocationAnswer::RequestID>("request_id"),
                                cspwire::JSONMember<&revocationAnswer::State>("state"));
  }
};

// "pending" or "complete" when the answer is exactly right for its status.
std::optional<std::string_view> readAnswer(const nativeAccountResponse& r, std::string_view id) {
  static constexpr std::array<std::string_view, 3> kNames{"version", "request_id", "state"};
  const std::string_view text = base::AsString(r.body.view());
  if (cspwire::RequireJSONObjectFields(text, kMaxErrorBody, kNames)) return std::nullopt;
  revocationAnswer a;
  if (cspwire::DecodeJSONObject(text, kMaxErrorBody, a)) return std::nullopt;
  if (a.Version != 1 || a.RequestID != id) return std::nullopt;
  if (r.status == 202 && a.State == kRevocationPending) return kRevocationPending;
  if (r.status == 200 && a.State == kRevocationComplete) return kRevocationComplete;
  return std::nullopt;
}

}  // namespace

std::string revocationBody(std::string_view requestID, std::string_view scope) {
  std::string out = R"({"version":1,"request_id":)";
  base::AppendJSONString(out, requestID);
  out += R"(,"scope":)";
  base::AppendJSONString(out, scope);
  out += '}';
  return out;
}

base::Result<Revocation> newRevocation(const std::shared_ptr<Client>& client,
                                       const base::Context* ctx, std::string_view scope,
                                       const accountSnapshot* expected,
                                       base::ContinuousClock& clock) {
  if (!client || !ctx || (scope != kRevocationScopeInstance && scope != kRevocationScopeGlobal))
    return base::Fail(ErrAuthenticationRejected);
  if (expected && !client->ownerCurrent(*expected)) return base::Fail(ErrContextChanged);
  auto lent = client->validatedAccountTokens(*ctx);
  if (!lent) return base::Fail(lent.error());
  if (expected && (lent->snapshot.generation != expected->generation ||
                   lent->snapshot.identity != expected->identity))
    return base::Fail(ErrContextChanged);
  auto id = newAccountRequestID();
  if (!id) return base::Fail(id.error());
  std::string body = revocationBody(*id, scope);
  if (body.empty()) return base::Fail(ErrAuthenticationRejected);

  auto state = std::make_shared<Revocation::State>();
  state->client = client;
  state->clock = &clock;
  state->snapshot = lent->snapshot;
  state->lent.emplace(std::move(*lent));
  state->body = base::SecretBytes(base::AsBytes(body));
  accountsignin::wipeText(body);
  state->id = std::move(*id);
  Revocation out;
  out.state_ = std::move(state);
  return out;
}

base::Result<Revocation> NewRevocation(const std::shared_ptr<Client>& client,
                                       const base::Context& ctx, std::string_view scope,
                                       base::ContinuousClock& clock) {
  return newRevocation(client, &ctx, scope, nullptr, clock);
}

base::Result<std::string> Revocation::Send(const base::Context& ctx) {
  base::Error err;
  accountsignin::PhaseScope phase(ctx, "account.revocation", err);
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    err = e;
    return base::Fail(std::move(e));
  };
  State* s = state_.get();
  if (!s || !s->client) return fail(ErrServiceUnavailable);
  if (base::Error locked = s->mu.LockContext(&ctx)) return fail(locked);
  accountsignin::accountLockGuard held(s->mu);
  if (s->complete) return std::string(kRevocationComplete);
  if (base::Error prepared = s->client->prepareTime(ctx)) return fail(prepared);
  if (!s->client->ownerCurrent(s->snapshot)) return fail(ErrContextChanged);
  const base::WallTime now = s->client->TimeForAccountChecks();
  if (now.IsZero()) return fail(ErrTimeUnavailable);
  if (!s->lent || s->lent->tokens.access.empty() || !(now < s->lent->tokens.expiry))
    return fail(ErrRenewalUncertain);
  if (ctx.Done()) return fail(ctx.Err());
  s->started.store(true);
  auto answer = postNativeAccountResponse(*s->client, ctx, kRevokePath, s->body.view(),
                                          &s->lent->tokens, &s->lent->key, s->snapshot);
  if (!answer) return fail(ctx.Done() ? ctx.Err() : answer.error());
  const std::optional<std::string_view> got = readAnswer(*answer, s->id);
  answer->body.Clear();
  if (!got) return fail(ErrAuthenticationRejected);
  if (*got == kRevocationComplete) {
    s->complete = true;
    s->lent.reset();  // the token texts are wiped as they go
  }
  return std::string(*got);
}

base::Error Revocation::Wait(const base::Context& ctx) {
  for (;;) {
    auto state = Send(ctx);
    if (!state) return state.error();
    if (*state == kRevocationComplete) return base::Error();
    // The pause is a timer of the clock's service; the timer only signals.
    auto due = std::make_shared<base::Signal>();
    base::Timer timer =
        state_->clock->Timers().After(kRevocationPollInterval, [due] { due->Notify(); });
    if (base::Error ended = due->Wait(ctx)) {
      timer.Stop();
      return ctx.Err() ? ctx.Err() : ended;
    }
  }
}

bool Revocation::MayHaveStarted() const { return state_ && state_->started.load(); }

base::Error Revocation::FinishLocalLogout(const base::Context& ctx) {
  State* s = state_.get();
  if (!s || !s->client) return ErrServiceUnavailable;
  if (base::Error locked = s->mu.LockContext(&ctx)) return locked;
  accountsignin::accountLockGuard held(s->mu);
  if (!s->complete) return ErrRevocationPending;
  if (s->localDone) return base::Error();
  if (base::Error err = s->client->logoutCurrent(s->snapshot)) return err;
  s->localDone = true;
  return base::Error();
}

void PrintTo(const Revocation&, std::ostream* os) {
  *os << "Telvora Account revocation [redacted]";
}
std::ostream& operator<<(std::ostream& os, const Revocation& r) {
  PrintTo(r, &os);
  return os;
}

}  // namespace accountapi
