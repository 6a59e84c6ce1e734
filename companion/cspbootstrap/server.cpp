#include "companion/cspbootstrap/server.h"

#include <memory>

#include "base/hash.h"
#include "base/random.h"
#include "companion/cspbootstrap/enrollment_slots.h"
#include "companion/cspbootstrap/exchange.h"
#include "companion/cspwire/json_writer.h"
#include "companion/cspwormhole/words.h"
#include "companion/e2ee/identifiers.h"
#include "companion/e2ee/messages.h"

namespace cspbootstrap {
namespace {

constexpr std::string_view kCopyPrefix = "QS-LINK-JOIN-1:";
constexpr std::size_t kMaxCopy = 393216;

// What a run holds for all its attempts.
struct Run {
  ServerConfig config;
  std::string realm;
  std::string computerID;
  std::string routeHandle;
  std::string locator;  // public mode only
  base::SecretBytes password;
  bool isPublic = false;
};

// The enrolment of an attempt, kept while no attempt has registered with it.
struct Enrolled {
  std::string sessionID;
  e2ee::Identities ids;
  e2ee::Credentials credentials;
};

// The attempt's resources, released in the order the server promises.
struct Attempt {
  base::SecretBytes request;
  std::unique_ptr<e2ee::Channel> channel;
  e2ee::ServerHandshake handshake;
  std::optional<base::CancelableContext> exchange;
  std::optional<base::CancelableContext> admission;
  std::unique_ptr<framedrelay::Connection> conn;
  ~Attempt() {
    request = base::SecretBytes();
    if (channel) channel->Close();
    handshake.Abort();
    if (exchange) exchange->cancel();
    if (admission) admission->cancel();
    if (conn) conn->Close();
  }
};

base::Result<std::unique_ptr<framedrelay::Connection>> dialRelayWithProductAdmission(
    const base::Context& ctx, const Run& run) {
  const auto* admission = &*run.config.Admission;
  const auto& carriers = run.config.RelayCarriers;
  if (carriers.size() > 1) return base::Fail(ErrCarrierRejected);
  if (carriers.size() == 1)
    return framedrelay::DialWithCarrier(ctx, run.config.RelayAddress, "endpoint", run.routeHandle,
                                        0, run.locator, admission, carriers);
  if (!run.locator.empty())
    return framedrelay::DialEndpointWithProductAdmission(
        ctx, run.config.RelayAddress, run.routeHandle, run.locator, 0, admission);
  return framedrelay::DialWithProductAdmission(ctx, run.config.RelayAddress, "endpoint",
                                               run.routeHandle, 0, admission);
}

base::Error verifyCompanionController(const cspproductadmission::Admission& admission,
                                      std::string_view release) {
  if (admission.LocalProduct() != "qs-companion") return ErrEndpointProduct;
  if (admission.VerifyRemote(release, "qs-link") && admission.VerifyRemote(release, "qs-mobile"))
    return ErrControllerProduct;
  return base::Error();
}

// Half-closes and reads one more envelope, whatever it brings: the
// connection stays until the controller lets go or the exchange ends.
void holdUntilPeerCloses(const base::Context& ctx, framedrelay::Connection& conn) {
  if (conn.CloseWrite()) return;
  (void)conn.ReadSecureFrame(ctx);
}

base::Error answerConnectionInfo(const base::Context& xctx, Run& run, Attempt& a,
                                 std::int64_t deadline) {
  if (!run.config.ConnectionInfo) return ErrFreshConnectionInfo;
  auto copy = run.config.ConnectionInfo(xctx);
  if (!copy || !validCopy(*copy)) return ErrFreshConnectionInfo;
  std::string answer;
  cspwire::JSONWriter w(answer);
  w.BeginObject();
  w.Key("connection_info");
  w.String(*copy);
  w.EndObject();
  if (base::Error err =
          writeAnswer(xctx, *a.conn, *a.channel, kRelayRequestID, deadline, base::AsBytes(answer)))
    return err;
  holdUntilPeerCloses(xctx, *a.conn);
  return base::Error();
}

base::Error answerRegistrySetup(const base::Context& xctx, Run& run, Attempt& a,
                                std::int64_t deadline) {
  const auto& companion = run.config.Companion;
  if (companion.Validate() || companion.Kind != "companion" ||
      companion.PublicID.Wire() != run.computerID)
    return ErrDirectRegistrySetupUnavailable;
  base::SecretBytes identity(base::AsBytes(encodeIdentityObject(companion, std::nullopt)));
  if (identity.size() > kMaxIdentityObject) return ErrDirectRegistrySetupUnavailable;
  if (writeAnswer(xctx, *a.conn, *a.channel, kRelayRequestID, deadline, identity.view()))
    return ErrDirectRegistrySetupUnavailable;
  identity = base::SecretBytes();
  base::Error result =
      serveDirectRegistry(xctx, *a.conn, *a.channel, deadline, companion, run.config.RegistrySetup);
  if (base::Is(result, ErrDirectRegistrySetupCompleted)) holdUntilPeerCloses(xctx, *a.conn);
  return result;
}

// One attempt; `registered` tells the loop whether the relay accepted it.
base::Error serveOnce(const base::Context& ctx, Run& run, std::optional<Enrolled>& kept, bool first,
                      bool& registered) {
  const Clocks& clocks = run.config.Clocks;
  if (!kept) {
    std::string sessionID = newSessionID("bootstrap-");
    e2ee::Identities ids = e2ee::DeriveIdentities(sessionID, run.computerID);
    auto credentials = EnrollWithSlot(ctx, ids, run.password.view());
    if (!credentials) return credentials.error();
    kept = Enrolled{std::move(sessionID), std::move(ids), std::move(*credentials)};
  }
  auto binding = e2ee::NewOfferBinding(run.realm, "companion", run.computerID, run.computerID,
                                       run.routeHandle);
  if (!binding) return binding.error();
  auto offer = newBootstrapOffer(kept->sessionID, run.computerID, kept->ids.credentialID, *binding,
                                 run.config.Admission->Envelope(), clocks);
  if (!offer) return offer.error();

  Attempt a;
  auto conn = dialRelayWithProductAdmission(ctx, run);
  if (!conn) return conn.error();
  a.conn = std::move(*conn);
  registered = true;
  // The credentials now belong to this attempt: a controller may have seen
  // the offer that names them.
  Enrolled enrolled = std::move(*kept);
  kept.reset();
  if (first && run.config.Ready) run.config.Ready();

  auto admission = e2ee::RelativeAdmissionContext(*offer, ctx);
  if (!admission) return admission.error();
  a.admission = *admission;
  const base::Context& actx = a.admission->ctx;
  if (base::Error err = a.conn->Write(actx, framedrelay::kKindOffer, e2ee::MarshalOffer(*offer)))
    return err;
  if (base::Error err = a.conn->WaitFirstByte(actx)) return err;
  a.exchange = base::WithTimeout(actx, kExchangeBudget, *clocks.continuous);
  const base::Context& xctx = a.exchange->ctx;

  auto helloText = a.conn->ReadPayload(xctx, framedrelay::kKindClientHello);
  if (!helloText) return helloText.error();
  auto hello = e2ee::ParseClientHello(*helloText);
  if (!hello) return hello.error();
  if (base::Error err = verifyCompanionController(*run.config.Admission, hello->ProductRelease))
    return err;
  auto started = e2ee::StartServer(&enrolled.credentials, hello->ClientNonce, hello->KE1,
                                   hello->ProductRelease, *offer, clocks.handshake());
  if (!started) return started.error();
  a.handshake = std::move(started->handshake);
  if (base::Error err = a.conn->Write(xctx, framedrelay::kKindServerHello,
                                      e2ee::MarshalServerHello({started->ke2})))
    return err;
  auto finishText = a.conn->ReadPayload(xctx, framedrelay::kKindClientFinish);
  if (!finishText) return finishText.error();
  auto finish = e2ee::ParseClientFinish(*finishText);
  if (!finish) return finish.error();
  auto channel = a.handshake.Finish(finish->KE3);
  if (!channel) return channel.error();
  a.channel = std::move(*channel);

  auto request = readRequest(xctx, *a.conn, *a.channel);
  if (!request) return ErrBootstrapRequest;
  a.request = std::move(request->plaintext);
  const auto& meta = request->metadata;
  const std::string_view plaintext = base::AsString(a.request.view());
  const bool copy = plaintext == kRequestConnectionInfo;
  const bool registry = plaintext == kRequestRegistrySetup && run.config.RegistrySetup;
  if (meta.category != kBootstrapCategory || meta.requestID != kRelayRequestID ||
      (!copy && !registry) || meta.deadlineUnixMS > offer->ExpiresAtUnixMS)
    return ErrBootstrapRequest;
  if (copy) return answerConnectionInfo(xctx, run, a, meta.deadlineUnixMS);
  return answerRegistrySetup(xctx, run, a, meta.deadlineUnixMS);
}

base::Error serve(const base::Context& ctx, Run run) {
  std::optional<Enrolled> kept;
  AttemptWindow window;
  bool anyRegistered = false;
  base::ContinuousClock& clock = *run.config.Clocks.continuous;
  while (!ctx.Done()) {
    if (run.isPublic) {
      base::Duration wait = window.Wait(clock.Now());
      if (wait > base::Duration::zero()) {
        ctx.WaitFor(wait, clock);
        continue;
      }
    }
    bool registered = false;
    (void)serveOnce(ctx, run, kept, !anyRegistered, registered);
    anyRegistered = anyRegistered || registered;
    if (ctx.Done()) break;
    ctx.WaitFor(kAttemptPause, clock);
    if (run.isPublic && registered) window.Registered();
  }
  return base::Error();
}

bool lowerHex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

base::Duration AttemptWindow::Wait(base::ContinuousTime now) {
  if (!start_ || now - *start_ >= kPublicWindow) {
    start_ = now;
    count_ = 0;
  }
  if (count_ < kPublicAttemptsPerWindow) return base::Duration::zero();
  return *start_ + kPublicWindow - now;
}

bool validCopy(std::string_view copy) {
  return copy.size() >= 16 && copy.size() <= kMaxCopy && copy.starts_with(kCopyPrefix) &&
         copy.find_first_of("\r\n") == std::string_view::npos;
}

base::Result<std::string> NewPublicRouteHandle() {
  base::Bytes random = base::SystemRandom().Draw(32);
  std::string handle = base::ToHex(random);
  base::Wipe(random);
  return handle;
}

base::Result<std::string> publicLocator(std::string_view realm, std::string_view computerID) {
  auto r = e2ee::NormalizeRelayRealm(realm);
  if (!r) return base::Fail(r.error());
  auto c = e2ee::NormalizeComputerID(computerID);
  if (!c) return base::Fail(c.error());
  constexpr std::string_view kLabel = "QS public Companion bootstrap locator v1";
  const std::uint8_t zero = 0;
  auto digest =
      base::crypto::Sha256({base::AsBytes(kLabel), base::ByteView(&zero, 1), base::AsBytes(*r),
                            base::ByteView(&zero, 1), base::AsBytes(*c)});
  return "public:" + base::ToHex(digest);
}

base::Error Serve(const base::Context& ctx, ServerConfig config) {
  if (!config.ConnectionInfo) return ErrBootstrapUnavailable;
  auto realm = e2ee::NormalizeRelayRealm(config.RelayAddress);
  if (!realm) return realm.error();
  auto computerID = e2ee::NormalizeComputerID(config.ComputerID);
  if (!computerID) return computerID.error();
  if (!config.Admission || config.Admission->LocalProduct() != "qs-companion")
    return ErrProductAdmissionUnavailable;
  auto route = e2ee::TemporaryBootstrapRoute(*realm, *computerID, config.Password);
  if (!route) return route.error();
  Run run;
  run.realm = std::move(*realm);
  run.computerID = std::move(*computerID);
  run.routeHandle = std::move(*route);
  run.password = base::SecretBytes(config.Password);
  base::Wipe(config.Password);
  run.config = std::move(config);
  return serve(ctx, std::move(run));
}

base::Error ServePublic(const base::Context& ctx, ServerConfig config) {
  if (!config.ConnectionInfo) return ErrBootstrapUnavailable;
  if (!cspwormhole::IsMobileStylePassword(base::AsString(config.Password)) || !config.Admission ||
      config.Admission->LocalProduct() != "qs-companion")
    return ErrPublicConfiguration;
  auto computerID = e2ee::NormalizeComputerID(config.ComputerID);
  if (!computerID) return computerID.error();
  auto locator = publicLocator(config.RelayAddress, *computerID);
  if (!locator) return locator.error();
  auto realm = e2ee::NormalizeRelayRealm(config.RelayAddress);
  if (!realm) return realm.error();
  std::string handle = config.PublicRouteHandle;
  if (!handle.empty()) {
    if (handle.size() != 64 || !lowerHex(handle)) return ErrPublicRouteHandle;
  } else {
    auto fresh = NewPublicRouteHandle();
    if (!fresh) return fresh.error();
    handle = std::move(*fresh);
  }
  Run run;
  run.isPublic = true;
  run.realm = std::move(*realm);
  run.computerID = std::move(*computerID);
  run.routeHandle = std::move(handle);
  run.locator = std::move(*locator);
  run.password = base::SecretBytes(config.Password);
  base::Wipe(config.Password);
  run.config = std::move(config);
  return serve(ctx, std::move(run));
}

}  // namespace cspbootstrap
