#include <thread>

#include "companion/cspmediaworker/target_internal.h"

namespace cspmediaworker {

using cspapplication::ErrMediaSignaling;

namespace {

// The scope's task count for one call, released on every way out.
class scopeTask {
 public:
  explicit scopeTask(std::shared_ptr<targetScope> scope) : scope_(std::move(scope)) {}
  ~scopeTask() {
    if (scope_) (void)scope_->tasks.Done();
  }
  scopeTask(const scopeTask&) = delete;
  scopeTask& operator=(const scopeTask&) = delete;

 private:
  std::shared_ptr<targetScope> scope_;
};

}  // namespace

std::shared_ptr<Target> Target::New(worker::Spec spec, BeforeStart beforeStart,
                                    base::ContinuousClock& clock) {
  return std::shared_ptr<Target>(new Target(std::move(spec), std::move(beforeStart), clock));
}

base::Result<base::Bytes> Target::Handle(const base::Context& ctx,
                                         const attachsupervisor::ChannelKey& key,
                                         const cspapplication::MediaSignalRequest& given) {
  std::string encoded = encodeRequest(given);
  auto parsed = cspapplication::ParseMediaSignalRequest(encoded);
  wipe(encoded);
  if (!parsed) return base::Fail(ErrMediaSignaling);
  const cspapplication::MediaSignalRequest& request = *parsed;

  if (base::Error err = cspapplication::RegisterMediaScopeOwner(ctx, shared_from_this(), key))
    return base::Fail(err);
  auto found = scope(ctx, key, request.Action == "start");
  if (!found) return base::Fail(found.error());
  std::shared_ptr<targetScope> s = *found;
  scopeTask task(s);

  if (request.Action == "start") return start(ctx, s, request);

  std::string state = "stopped";
  if (s) {
    std::lock_guard lock(s->mu);
    auto it = s->streams.find(request.Kind);
    if (it != s->streams.end()) {
      std::shared_ptr<targetStream> stream = it->second;
      if (stream->id != request.StreamID) return base::Fail(ErrMediaSignaling);
      if (request.Action == "stop") {
        stream->cancel();
        s->owner->Stop(request.Kind);
        s->streams.erase(it);
      } else {
        state = stream->state;
        if (stream->generation != 0) {
          auto status = s->owner->Status(request.Kind);
          if (!status || status->State == "exited") state = "failed";
        }
      }
    }
  }
  base::Bytes response = encodeState(request, state);
  if (cspapplication::ValidateMediaSignalResponse(base::AsString(response), request))
    return base::Fail(ErrMediaSignaling);
  return response;
}

base::Result<std::shared_ptr<targetScope>> Target::scope(const base::Context& ctx,
                                                         const attachsupervisor::ChannelKey& key,
                                                         bool create) {
  if (!ctx.CanEnd() || ctx.Done() || key.IsZero()) return base::Fail(ErrMediaSignaling);
  std::lock_guard lock(mu_);
  if (ctx.Done()) return base::Fail(ErrMediaSignaling);
  auto it = scopes_.find(key.bytes());
  if (it != scopes_.end()) {
    const std::shared_ptr<targetScope>& s = it->second;
    if (!ctx.SharesEndWith(s->ctx) || s->ctx.Done() || s->closing)
      return base::Fail(ErrMediaSignaling);
    (void)s->tasks.Add(1);
    return s;
  }
  if (!create) return std::shared_ptr<targetScope>();
  if (scopes_.size() >= kMaxScopes) return base::Fail(ErrMediaSignaling);
  auto owner = worker::NewOwner(ctx, clock_);
  if (!owner) return base::Fail(ErrMediaSignaling);
  auto s = std::make_shared<targetScope>();
  s->ctx = ctx;
  s->owner = std::move(*owner);
  (void)s->tasks.Add(1);
  scopes_.emplace(key.bytes(), s);
  // The finishing task: it blocks (closing the owner), so it runs on the
  // workers once the channel's context ends.
  std::weak_ptr<Target> weak = weak_from_this();
  s->finisher = ctx.OnEndOnWorkers([weak, s, key] {
    if (auto self = weak.lock()) self->finishScope(s, key);
  });
  return s;
}

void Target::finishScope(const std::shared_ptr<targetScope>& s,
                         const attachsupervisor::ChannelKey& key) {
  {
    std::lock_guard lock(mu_);
    s->closing = true;
  }
  s->owner->Close();
  (void)s->tasks.Wait(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(key.bytes());
    if (it != scopes_.end() && it->second == s) scopes_.erase(it);
  }
  s->done.Notify();
}

base::Error Target::CloseScope(const base::Context& ctx, const attachsupervisor::ChannelKey& key) {
  if (!ctx.Done() || key.IsZero()) return ErrMediaSignaling;
  std::shared_ptr<targetScope> s;
  {
    std::lock_guard lock(mu_);
    auto it = scopes_.find(key.bytes());
    if (it == scopes_.end()) return {};
    if (!it->second->ctx.SharesEndWith(ctx)) return ErrMediaSignaling;
    s = it->second;
    s->closing = true;
  }
  (void)s->done.Wait(base::Context::Background());
  return {};
}

base::Error Target::guard(const base::Context& streamCtx) {
  if (beforeStart_) return beforeStart_();
  return streamCtx.Done() ? ErrMediaSignaling : base::Error();
}

void Target::failStream(targetScope& s, const std::shared_ptr<targetStream>& stream) {
  std::lock_guard lock(s.mu);
  for (auto i = s.streams.begin(); i != s.streams.end(); ++i) {
    if (i->second == stream) {
      stream->cancel();
      s.owner->Stop(i->first);
      s.streams.erase(i);
      return;
    }
  }
}

}  // namespace cspmediaworker
