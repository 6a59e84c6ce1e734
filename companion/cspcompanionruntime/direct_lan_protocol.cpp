// The listener and protocol host stage of a direct LAN start.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcompanionruntime/direct_lan_start_internal.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/protocol_host.h"

namespace cspcompanionruntime {
namespace {

inline const base::Error ErrDirectLANListenAddress =
    base::Error::Fixed("direct LAN listen address unavailable");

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

base::Result<DirectLANProtocolStage> newDirectLANProtocolHost(
    DirectLANPorts& package, const cspsessionhosts::DirectLANConfig& config,
    const cspcompanionrecords::ProductCompanionConsent& consent,
    const DirectLANCallbacks& callbacks, const std::shared_ptr<cspsessionhosts::JoinHost>& join,
    const std::shared_ptr<LoginApplicationHost>& login,
    const std::function<base::WallTime()>& now) {
  const cspsessionhosts::ProductRunConfig& run = config.Run;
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
  protocolConfig.Join = join;
  protocolConfig.Login = login;
  if (callbacks.JoinEnrollment) {
    protocolConfig.JoinEnrollment = callbacks.JoinEnrollment;
  } else {
    protocolConfig.JoinEnrollment = [consent = consent.Consent, confirm = run.ConfirmJoin,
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
  protocolConfig.DirectBootstrap = [bootstrap = callbacks.DirectBootstrap, password](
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
  DirectLANProtocolStage stage;
  stage.host = *protocol;
  stage.address = actual;
  stage.password = password;
  return stage;
}

}  // namespace cspcompanionruntime
