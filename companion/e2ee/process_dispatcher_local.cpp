// The process dispatcher's local control: a key sent to the core over its
// standard input, answered by a control result line, and the local console
// output's writer.
#include <string>
#include <string_view>

#include "companion/e2ee/process_dispatcher_internal.h"

namespace e2ee::dispatcher_internal {
namespace {

constexpr std::string_view kLocalKeys = "H012CRAYDOFXNU";

}  // namespace

void CoreDispatcher::ClearLocalControl() {
  std::lock_guard lock(mu_);
  local_.enabled = false;
  local_.token.Clear();
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(local_.tokenText.data()),
                                   local_.tokenText.size()));
  local_.tokenText.clear();
  for (auto& [id, slot] : local_.waiters) slot.Offer(Output{{}, ErrControlUnavailable});
  local_.waiters.clear();
  local_.output.reset();
}

base::Result<std::string> CoreDispatcher::LocalControl(const base::Context& ctx,
                                                       std::string_view key) {
  if (key.size() != 1 || kLocalKeys.find(key[0]) == std::string_view::npos)
    return base::Fail(ErrControlUnavailable);
  if (ctx.Done()) return base::Fail(ctx.Err());
  Mailbox slot;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !local_.enabled || local_.admitted >= kLocalControlLimit)
      return base::Fail(ErrControlUnavailable);
    ++local_.admitted;
    (void)dispatches_.Add(2);
  }
  std::thread([self = shared_from_this(), ctx, k = std::string(key), slot] {
    self->SendControl(ctx, k, slot);
  }).detach();
  auto out = slot.Take(ctx);
  (void)dispatches_.Done();
  if (!out) return base::Fail(out.error());
  if (out->err) return base::Fail(out->err);
  return std::move(out->value);
}

void CoreDispatcher::SendControl(const base::Context& ctx, std::string key, Mailbox slot) {
  {
    std::lock_guard writeLock(writeMu_);
    std::string line;
    std::shared_ptr<platform::Fd> in;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx.Done() || !local_.enabled ||
          local_.sequence == std::numeric_limits<std::uint64_t>::max()) {
        --local_.admitted;
        slot.Offer(Output{{}, ErrControlUnavailable});
      } else {
        const std::string id = "local:" + std::to_string(++local_.sequence);
        local_.waiters.emplace(id, slot);
        line = "{\"version\":1,\"type\":\"native_local_control_v1\",\"session_id\":" +
               Quote(sessionID_) + ",\"request_id\":" + Quote(id) +
               ",\"token\":" + Quote(local_.tokenText) + ",\"key\":" + Quote(key) + "}\n";
        in = stdin_;
      }
    }
    if (in) {
      base::Error err = WriteAll(in->get(), line, stopIn_.get());
      base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
      if (err) Shutdown(ErrControlUnavailable);
    }
  }
  (void)dispatches_.Done();
}

void CoreDispatcher::SetLocalOutput(std::shared_ptr<LocalTextWriter> writer) {
  std::lock_guard lock(mu_);
  if (closed_ || !local_.enabled) return;
  local_.output = std::move(writer);
}

}  // namespace e2ee::dispatcher_internal
