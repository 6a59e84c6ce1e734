// The product curl host's configuration: which routes run and where, the TLS
// routing suffix, the host's absolute expiry, the grant an approved curl agent
// receives, the callbacks through which the local person decides and native
// callers are built, and the host's budget on the continuous clock.
//
// NewMaintenanceProductCurlConfig is the one way a configuration is made: it
// builds the bounded maintenance consent (through the runtime's consent
// builders), checks the transport settings and starts the continuous
// lifetime, which counts from the build, not from the host's start. A failed
// build returns no configuration.
//
// A configuration is an immutable value once built; copies share the
// callbacks and the lifetime limit. Safe to read from any thread.
//
//   auto config = NewMaintenanceProductCurlConfig(
//       builders, maintenanceAt, maintenanceAt + 1h, "lan", askPerson, "0.0.0.0:0",
//       "192.168.1.20", "", "", askCooperative, buildCaller);
//   if (!config) return config.error();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/linkapi/call.h"

namespace cspsessionhosts {

struct CooperativeAdmissionPrompt;

inline const base::FixedError ErrMaintenanceCurlPolicy{
    "bounded maintenance Curl product policy rejected"};
inline const base::FixedError ErrCurlRouteMode{"Curl route mode rejected"};
inline const base::FixedError ErrCurlLANAddress{"routable numeric Curl LAN address required"};
inline const base::FixedError ErrCurlRelayAddress{"Curl Relay address required"};
inline const base::FixedError ErrCurlRoutingSuffix{"Curl TLS routing suffix rejected"};
inline const base::FixedError ErrCurlLifetime{"bounded Curl lifetime unavailable"};

// "lan" (LAN listener only), "relay" (relay route only) or "auto" (both).
using ProductCurlRouteMode = std::string;
inline constexpr std::string_view kRouteLAN = "lan";
inline constexpr std::string_view kRouteRelay = "relay";
inline constexpr std::string_view kRouteAuto = "auto";

// The suffix used when none is given.
inline constexpr std::string_view kDefaultRoutingSuffix = ".relay.invalid";

// The runtime's clock; the zero time means that no time is available.
using ProductCurlClock = std::function<base::WallTime()>;

// What the local person is shown before a redeemed descriptor is admitted.
struct ProductCurlConsentPrompt {
  std::string AttachmentID;    // 64 lower-case hexadecimal characters
  std::string ControllerName;  // "Curl Agent " and nine digits
  std::uint32_t ControllerPublicID = 0;
  std::string Profile;    // "raw_tls_pinned_v1"
  std::string RouteMode;  // the host's
  std::vector<std::string> RequestedCapabilities;
  base::WallTime ExpiresAt;
};

// Asks the local person about one redeemed descriptor: (approved, no error)
// for an answer, the context's error when it ends first.
using LocalProductCurlConsent =
    std::function<base::Result<bool>(const base::Context&, const ProductCurlConsentPrompt&)>;
// Asks the local person to admit a second controller (the prompt as the
// runtime prepares it, cooperative_admission.h).
using LocalProductCurlCooperativeConsent =
    std::function<base::Result<bool>(const base::Context&, const CooperativeAdmissionPrompt&)>;

// The native caller of one curl application: the agent call service's
// Caller, and Close, which releases it and what it started.
class ProductCurlCaller : public linkapi::Caller {
 public:
  virtual base::Error Close() = 0;
};

struct ProductCurlCallerConfig {
  std::string SessionID;
  base::WallTime ExpiresAt;  // the binding's authorisation expiry
  std::vector<std::string> NativeCategories;
  ProductCurlClock Now;
};

// May return a caller together with an error; the caller is then closed.
struct ProductCurlCallerBuild {
  std::shared_ptr<ProductCurlCaller> Caller;
  base::Error Err;
};
using ProductCurlCallerFactory =
    std::function<ProductCurlCallerBuild(const ProductCurlCallerConfig&)>;

// The consent builders of the product runtime.
class ProductConsentBuilders {
 public:
  virtual ~ProductConsentBuilders() = default;
  // The bounded maintenance consent request for the period from
  // `authorizedAt` to `expiry` (both taken to whole milliseconds), carrying
  // the maintenance capability list; refused unless the period is more than
  // 5 s and at most 8 h.
  virtual base::Result<cspsupervisor::ConsentRequest> NewMaintenanceProductConsent(
      cspcurl::Instant authorizedAt, cspcurl::Instant expiry) const = 0;

  struct CompanionConsent {
    std::string EndpointID;                 // "companion:" and nine digits
    cspsupervisor::ConsentRequest Consent;  // a deep copy, completed
  };
  // The consent request completed for the companion of `binding` (endpoint
  // identity, companion identity, public ID, name and realm filled in).
  virtual base::Result<CompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& request, const cspidentity::Binding& binding) const = 0;
};

class ProductCurlConfig;

// Builds the configuration (see the note at the top). Errors, in order:
// ErrMaintenanceCurlPolicy (the consent builder refused, or the consent
// callback or caller factory missing); validateProductCurlTransport's;
// ErrCurlLifetime.
base::Result<ProductCurlConfig> NewMaintenanceProductCurlConfig(
    const ProductConsentBuilders& builders, cspcurl::Instant authorizedAt, cspcurl::Instant expiry,
    ProductCurlRouteMode mode, LocalProductCurlConsent confirmConsent, std::string lanListen,
    std::string lanPublicHost, std::string relayAddress, std::string sniSuffix,
    LocalProductCurlCooperativeConsent confirmCooperative, ProductCurlCallerFactory callers);

// In this order: ErrCurlRouteMode unless "lan", "relay" or "auto"; unless
// "relay", ErrCurlLANAddress unless the public host is a numeric IPv4 or
// IPv6 address that is neither unspecified, loopback nor multicast (an
// IPv4-mapped IPv6 address is judged as its IPv4 address) and the listen
// address splits into host and port "0" (its host is not looked at here;
// the LAN route judges it at start); unless "lan", ErrCurlRelayAddress
// unless the relay address splits into host and port; ErrCurlRoutingSuffix
// unless the suffix (".relay.invalid" when empty), in lower case, begins
// with "." and holds none of space, "/", "\" and ":".
base::Error validateProductCurlTransport(std::string_view mode, std::string_view lanListen,
                                         std::string_view lanPublicHost,
                                         std::string_view relayAddress, std::string_view suffix);

// Host and port of "host:port" or "[host]:port" (the port may be empty);
// nothing when the text does not split (no colon, a colon in an unbracketed
// host, text around the brackets).
struct HostPort {
  std::string Host;
  std::string Port;
};
std::optional<HostPort> splitHostPort(std::string_view address);

// The address the LAN route listens on, port 0 (a free port): the host of
// `lanListen`, which must split into host and the port "0". An empty or
// unspecified host stands for every address of the family the public host
// is reached over (IPv6 for an IPv6 public host, IPv4 otherwise, an
// IPv4-mapped one included), since an IPv6 listener does not take IPv4
// connections nor an IPv4 one IPv6 connections. ErrCurlLANAddress when
// `lanListen` does not split or its port is not "0", and wrapped, naming
// the host, when the host is not a numeric address (a name is not
// resolved).
base::Result<cspconnectioninfo::IPAddress> productCurlListenAddress(std::string_view lanListen,
                                                                    std::string_view lanPublicHost);

class ProductCurlConfig {
 public:
  ProductCurlConfig() = default;

  const ProductCurlRouteMode& mode() const { return mode_; }
  const std::string& lanListen() const { return lanListen_; }
  const std::string& lanPublicHost() const { return lanPublicHost_; }
  const std::string& relayAddress() const { return relayAddress_; }
  const std::string& sniSuffix() const { return sniSuffix_; }
  base::WallTime expiresAt() const { return expiresAt_; }
  const cspsupervisor::ConsentRequest& consent() const { return consent_; }
  const LocalProductCurlConsent& confirmConsent() const { return confirmConsent_; }
  const LocalProductCurlCooperativeConsent& confirmCooperative() const {
    return confirmCooperative_;
  }
  const ProductCurlCallerFactory& callers() const { return callers_; }
  const ProductCurlClock& now() const { return now_; }
  const std::function<void(int)>& authorizationStateChanged() const {
    return authorizationStateChanged_;
  }
  const std::shared_ptr<cspcontinuous::Limit>& lifetime() const { return lifetime_; }

  // The same configuration on another clock (the host runs on the runtime's).
  ProductCurlConfig WithClock(ProductCurlClock now) const {
    ProductCurlConfig c = *this;
    c.now_ = std::move(now);
    return c;
  }

 private:
  friend base::Result<ProductCurlConfig> NewMaintenanceProductCurlConfig(
      const ProductConsentBuilders&, cspcurl::Instant, cspcurl::Instant, ProductCurlRouteMode,
      LocalProductCurlConsent, std::string, std::string, std::string, std::string,
      LocalProductCurlCooperativeConsent, ProductCurlCallerFactory);

  ProductCurlRouteMode mode_;
  std::string lanListen_;
  std::string lanPublicHost_;
  std::string relayAddress_;
  std::string sniSuffix_;
  base::WallTime expiresAt_;
  cspsupervisor::ConsentRequest consent_;
  LocalProductCurlConsent confirmConsent_;
  LocalProductCurlCooperativeConsent confirmCooperative_;
  ProductCurlCallerFactory callers_;
  ProductCurlClock now_;
  std::function<void(int)> authorizationStateChanged_;
  std::shared_ptr<cspcontinuous::Limit> lifetime_;
};

}  // namespace cspsessionhosts
