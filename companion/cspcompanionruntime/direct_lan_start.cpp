#include "companion/cspcompanionruntime/direct_lan_start.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/worker_pool.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspcompanionruntime {
namespace {

inline const base::Error ErrDirectLANListenAddress =
    base::Error::Fixed("direct LAN listen address unavailable");

// Undoes, unless dismissed, what a failed start built.
class Undo {
 public:
  explicit Undo(std::function<void()> fn) : fn_(std::move(fn)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

void closeOwner(cspsessionhosts::SessionHostRuntime& runtime,
                const std::shared_ptr<cspsessionhosts::RuntimeOwned>& owner) {
  owner->closeRuntime();
  runtime.unregisterOwned(owner.get());
}

// The address of `text` ("host:port" or "[host]:port"): a literal address as
// is, a name through the resolver (its first address); no host at all is
// every local interface.
base::Result<cspcarrier::NetAddress> listenAddress(std::string_view host, std::uint16_t port) {
  cspcarrier::NetAddress out;
  out.port = port == 0 ? cspsessionhosts::kDirectLANDefaultPort : port;
  if (host.empty()) host = "0.0.0.0";
  if (auto ip = cspconnectioninfo::ParseIPAddress(host)) {
    out.ip = *ip;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
    return base::Fail(ErrDirectLANListenAddress);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      found->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  const bool ok = inet_ntop(found->ai_family, raw, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  std::optional<cspconnectioninfo::IPAddress> ip;
  if (ok) ip = cspconnectioninfo::ParseIPAddress(text);
  if (!ip) return base::Fail(ErrDirectLANListenAddress);
  out.ip = *ip;
  return out;
}

}  // namespace

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    DirectLANPorts& package, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config) {
  // The form check decodes the password into a buffer it wipes before it
  // returns; nothing decoded survives this line.
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime = package.runtime();
  if (!runtime || ctx.Done()) return base::Fail(cspsessionhosts::ErrDirectLANConfig);
  if (base::Error err = cspsessionhosts::checkDirectLANConfig(config)) return base::Fail(err);
  const cspsessionhosts::ProductRunConfig& run = config.Run;

  if (!run.lifetime) return base::Fail(cspcontinuous::ErrLimitContextUnavailable);
  auto lifetime = run.lifetime->Context(ctx);
  if (!lifetime) return base::Fail(lifetime.error());
  Undo cancelLifetime([cancel = lifetime->cancel] { cancel(); });

  auto identity = package.companionIdentityMaterial();
  if (!identity) return base::Fail(identity.error());
  // The identity value wipes its key when it goes, on every way out.
  auto consent = package.productConsentForCompanion(run.Consent, identity->Binding);
  if (!consent) return base::Fail(consent.error());
  auto callbacks = package.directLANCallbacks(config.Admission, run, *consent);
  if (!callbacks) return base::Fail(callbacks.error());
  auto setup = package.loadOrCreateProductServerSetup(identity->Binding);
  if (!setup) return base::Fail(setup.error());
  // The Join host keeps copies of its own; this one, identifier included,
  // is overwritten on every way out.
  Undo wipeSetup([&setup] { cspcompanionrecords::clearProductServerSetup(&*setup); });

  const auto now = [runtime = std::weak_ptr<cspsessionhosts::SessionHostRuntime>(runtime)] {
    auto r = runtime.lock();
    return r ? r->currentTime() : base::WallTime();
  };

  cspsessionhosts::JoinHostConfig joinConfig;
  joinConfig.Companion = identity->Binding;
  joinConfig.CompanionPrivate = identity->PrivateKey.Clone();
  joinConfig.AuthenticateIntent = callbacks->AuthenticateIntent;
  joinConfig.ResolveAgent = callbacks->ResolveAgent;
  joinConfig.AcceptNew = true;
  joinConfig.MaximumPending = kDirectLANMaximumPending;
  joinConfig.ServerSetup.PublicBytes = setup->PublicBytes;
  joinConfig.ServerSetup.SecretBytes = setup->SecretBytes.Clone();
  joinConfig.ServerSetup.ID = setup->ID;
  joinConfig.CredentialGeneration = 0;
  joinConfig.ResolveCredentialGeneration = callbacks->ResolveCredentialGeneration;
  joinConfig.ValidateProductRelease = callbacks->ValidateProductRelease;
  joinConfig.Now = now;
  auto join =
      cspsessionhosts::NewJoinHost(runtime, std::move(joinConfig), package.joinRunCallbacks());
  if (!join) return base::Fail(join.error());
  Undo closeJoin([&] { closeOwner(*runtime, *join); });

  cspsessionhosts::LoginApplicationConfig loginConfig;
  loginConfig.Companion = identity->Binding;
  loginConfig.CompanionPrivate = identity->PrivateKey.Clone();
  loginConfig.MaximumPending = kDirectLANMaximumPending;
  loginConfig.Caller = run.Caller;
  loginConfig.EndpointID = consent->EndpointID;
  loginConfig.ConnectionReceiptDirectory = run.connectionReceiptDirectory;
  loginConfig.Now = now;
  loginConfig.directStatus2 = true;
  loginConfig.mediaSignal = run.mediaSignal;
  loginConfig.registrySetup = package.registrySetupHandler(run);
  auto login =
      NewLoginApplicationHost(runtime, std::move(loginConfig), package.loginHostBindings());
  if (!login) return base::Fail(login.error());
  Undo closeLogin([&] { closeOwner(*runtime, *login); });

  auto address = listenAddress(config.Host, config.Port);
  if (!address) return base::Fail(address.error());
  auto listener = cspcarrier::TCPListener::Listen(*address);
  if (!listener) return base::Fail(listener.error());
  const std::string actual = (*listener)->Addr().ToString();

  // The host's copy of the password text; the bootstrap reads it while the
  // protocol host runs, the host's close wipes it after that.
  auto password = std::make_shared<base::SecretBytes>(base::ByteView(config.TemporaryPassword));

  cspsessionhosts::ProtocolHostConfig protocolConfig;
  protocolConfig.Listener = std::move(*listener);
  protocolConfig.Join = *join;
  protocolConfig.Login = *login;
  if (callbacks->JoinEnrollment) {
    protocolConfig.JoinEnrollment = callbacks->JoinEnrollment;
  } else {
    protocolConfig.JoinEnrollment = [consent = consent->Consent, confirm = run.ConfirmJoin,
                                     now](const base::Context& hostCtx) {
      cspsessionhosts::JoinEnrollmentConfig out;
      out.Context = hostCtx;
      out.Consent = consent;
      out.Confirm = confirm;
      out.Timeout = kDirectLANRunTimeout;
      out.Now = now;
      return out;
    };
  }
  protocolConfig.LoginConsent = run.ConfirmLogin;
  protocolConfig.OnAuthenticated = config.OnAuthenticated;
  protocolConfig.OnDisconnected = config.OnDisconnected;
  protocolConfig.DirectBootstrap = [bootstrap = callbacks->DirectBootstrap, password](
                                       const base::Context& connCtx,
                                       std::unique_ptr<cspcarrier::Conn> conn) {
    return bootstrap(connCtx, std::move(conn), password->view());
  };
  protocolConfig.Timeout = kDirectLANRunTimeout;
  protocolConfig.Now = now;
  auto protocol = package.NewProtocolHost(std::move(protocolConfig));
  if (!protocol) {
    // The listener went with the refused configuration.
    password->Clear();
    return base::Fail(protocol.error());
  }

  cspsessionhosts::DirectLANHostParts parts;
  parts.runtime = runtime;
  parts.protocol = *protocol;
  parts.join = *join;
  parts.login = *login;
  parts.password = password;
  parts.address = actual;
  parts.cancelLifetime = [cancel = lifetime->cancel] { cancel(); };
  auto host = std::make_shared<cspsessionhosts::DirectLANHost>(std::move(parts));
  closeLogin.Dismiss();
  closeJoin.Dismiss();
  cancelLifetime.Dismiss();

  // The lifetime watch: the end callback runs on the shared timer thread and
  // must not block, so the close (which waits for sessions) goes to a worker.
  // It holds the host only weakly: a host its owner dropped is closed by its
  // own close path, not kept alive by the watch.
  (void)lifetime->ctx.OnEnd([weak = std::weak_ptr<cspsessionhosts::DirectLANHost>(host)] {
    base::SharedWorkers().Post([weak] {
      if (auto h = weak.lock()) h->Close();
    });
  });
  return host;
}

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    MobileDirectLANProduct& product, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config) {
  auto [package, release] = product.beginLocalUse();
  Undo end([release = std::move(release)] {
    if (release) release();
  });
  if (!package) return base::Fail(cspsessionhosts::ErrMobileDirectLAN);
  return StartDirectLAN(*package, ctx, config);
}

}  // namespace cspcompanionruntime
