#include "companion/cspbootstrap/registry_session.h"

#include "base/bytes.h"
#include "companion/e2ee/messages.h"

namespace cspbootstrap {
namespace {

constexpr std::string_view kCategory = "bootstrap";

base::Context endedContext() {
  auto c = base::WithCancel(base::Context::Background());
  c.cancel();
  return c.ctx;
}

// One request of the exchange, opened and checked; its plaintext is wiped.
base::Result<cspapplication::RegistrySetupRequest> readRequest(const base::Context& ctx,
                                                               framedrelay::Connection& conn,
                                                               e2ee::Channel& channel,
                                                               std::int64_t deadlineUnixMS,
                                                               std::string& requestID) {
  auto text = conn.ReadSecureFrame(ctx);
  if (!text) return base::Fail(text.error());
  auto frame = e2ee::ParseFrame(*text);
  if (!frame) return base::Fail(frame.error());
  auto plaintext = channel.Open(*frame);
  if (!plaintext) return base::Fail(plaintext.error());
  if (frame->metadata.category != kCategory || frame->metadata.deadlineUnixMS != deadlineUnixMS)
    return base::Fail(ErrDirectRegistrySetupUnavailable);
  requestID = frame->metadata.requestID;
  return cspapplication::ParseRegistrySetupRequest(base::AsString(plaintext->view()));
}

}  // namespace

std::shared_ptr<DirectRegistrySession> DirectRegistrySession::Open(const base::Context& parent,
                                                                   cspidentity::Binding companion) {
  std::shared_ptr<DirectRegistrySession> s(new DirectRegistrySession());
  auto c = base::WithCancel(parent);
  s->ctx = c.ctx;
  s->cancel = c.cancel;
  s->hasCancel = true;
  s->companion = std::move(companion);
  return s;
}

base::Error DirectRegistrySession::requireLocked(const base::Context& caller) const {
  if (closed || !hasCancel) return ErrDirectRegistrySetupUnavailable;
  if (companion.Validate() || companion.Kind != "companion")
    return ErrDirectRegistrySetupUnavailable;
  if (caller.Done() || ctx.Done()) return ErrDirectRegistrySetupUnavailable;
  return base::Error();
}

base::Error DirectRegistrySession::RequireCurrent(const base::Context& caller) {
  if (insideWrite()) return requireLocked(caller);
  std::lock_guard lock(mu);
  return requireLocked(caller);
}

base::Error DirectRegistrySession::WithCurrentWrite(const base::Context& caller,
                                                    const std::function<base::Error()>& write) {
  if (!write || insideWrite()) return ErrDirectRegistrySetupUnavailable;
  std::lock_guard lock(mu);
  if (base::Error err = requireLocked(caller)) return err;
  writer = std::this_thread::get_id();
  base::Error result = write();
  writer = std::thread::id();
  return result;
}

cspidentity::Binding DirectRegistrySession::Companion() {
  std::unique_lock lock(mu, std::defer_lock);
  if (!insideWrite()) lock.lock();
  if (closed) return cspidentity::Binding{};
  return companion;
}

base::Context DirectRegistrySession::Context() {
  std::unique_lock lock(mu, std::defer_lock);
  if (!insideWrite()) lock.lock();
  if (!hasCancel) return endedContext();
  return ctx;
}

void DirectRegistrySession::markClosedLocked() {
  closed = true;
  companion = cspidentity::Binding{};
}

void DirectRegistrySession::close() {
  if (insideWrite()) {
    if (hasCancel) cancel();
    markClosedLocked();
    return;
  }
  base::CancelFunc end;
  {
    std::lock_guard lock(mu);
    end = cancel;
  }
  if (hasCancel) end();
  std::lock_guard lock(mu);
  markClosedLocked();
}

base::Error RequireCurrent(const std::shared_ptr<DirectRegistrySession>& session,
                           const base::Context& ctx) {
  if (!session) return ErrDirectRegistrySetupUnavailable;
  return session->RequireCurrent(ctx);
}

base::Context ContextOf(const std::shared_ptr<DirectRegistrySession>& session) {
  if (!session) return endedContext();
  return session->Context();
}

base::Error serveDirectRegistry(const base::Context& ctx, framedrelay::Connection& conn,
                                e2ee::Channel& channel, std::int64_t deadlineUnixMS,
                                const cspidentity::Binding& companion,
                                const DirectRegistryHandler& handler) {
  if (!handler) return ErrDirectRegistrySetupUnavailable;
  auto session = DirectRegistrySession::Open(ctx, companion);
  struct Closer {
    std::shared_ptr<DirectRegistrySession>& s;
    ~Closer() { s->close(); }
  } closer{session};

  std::string firstSetupID;
  for (int i = 0; i < 2; ++i) {
    std::string requestID;
    auto request = readRequest(session->Context(), conn, channel, deadlineUnixMS, requestID);
    if (!request) return ErrDirectRegistrySetupUnavailable;
    if (i == 0) {
      if (request->Action != "prepare") return ErrDirectRegistrySetupUnavailable;
      firstSetupID = request->SetupID;
    } else if ((request->Action != "authorize" && request->Action != "cancel") ||
               request->SetupID != firstSetupID) {
      return ErrDirectRegistrySetupUnavailable;
    }
    if (requestID != "registry-" + request->Action) return ErrDirectRegistrySetupUnavailable;

    auto answer = handler(session->Context(), session, *request);
    if (!answer) return ErrDirectRegistrySetupUnavailable;
    base::SecretBytes answerBytes(base::AsBytes(*answer));
    base::Wipe(
        base::MutableByteView(reinterpret_cast<std::uint8_t*>(answer->data()), answer->size()));
    if (cspapplication::ValidateRegistrySetupResponse(base::AsString(answerBytes.view()), *request))
      return ErrDirectRegistrySetupUnavailable;
    auto sealed = channel.Seal(requestID, kCategory, deadlineUnixMS, answerBytes.view());
    if (!sealed) return ErrDirectRegistrySetupUnavailable;
    if (conn.WriteSecureFrame(session->Context(), e2ee::MarshalFrame(*sealed)))
      return ErrDirectRegistrySetupUnavailable;
  }
  return ErrDirectRegistrySetupCompleted;
}

}  // namespace cspbootstrap
