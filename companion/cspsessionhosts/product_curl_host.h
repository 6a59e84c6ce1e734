// ProductCurlHost: makes this computer's agent operation API reachable, for a
// bounded time, by a stock curl client that pins a public key.
//
// One host owns a fresh TLS identity under a random host name (64 lower-case
// hexadecimal characters and the routing suffix), the curl HTTPS front bound
// to it, one or two routes serving the front (a TCP listener on the local
// network, "lan", and a registration at a security relay, "relay") and the
// table of the descriptors it issued. It answers the front's consent
// question with the local person's decision and builds the application
// behind every authorised attachment.
//
// States:
//   starting  startProductCurlHost; a failure leaves no listener,
//             registration or task behind
//   running   routes serve; Issue publishes descriptors, each expiring on
//             its own at its redeem-by instant
//   closing   from the first Close: by the caller, or by the close task once
//             the host context ended (caller's context, continuous lifetime,
//             the host's expiry, a route that stopped on its own); Issue
//             refuses ("product Curl Host is closed")
//   closed    Done is notified; Wait returns the joined error
//
// Close runs once: it revokes every issued attachment
// ("curl_product_host_closed"), waits for running issues, revokes again,
// waits for the routes, closes the front and waits for the expiry tasks.
// Errors after a successful start never reach the caller directly: they are
// joined into the error Close and Wait return.
//
// Locks: mu_ guards closed_, issued_ and closeErr_; it is never held while
// the manager, the supervisor, the runtime, the front or a callback runs.
//
// Tasks: one thread per route; the expiry wait and the descriptor expiry
// waits are timers of the host context (their work runs on the shared
// workers); the close task is the host context's end callback, which hands
// Close to a worker.
//
// The front is the curl HTTPS front (newProductCurlFront) unless a test
// hands in another; what the companion runtime supplies is reached through
// ProductCurlHostRuntime until it lands.
//
//   auto host = ProductCurlHost::startProductCurlHost(ctx, runtime, target, config);
//   auto publication = (*host)->Issue(ctx);
//   ...
//   (*host)->Close();
//   (*host)->Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurlhttp/application.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "companion/cspsessionhosts/product_curl_host_runtime.h"
#include "companion/cspsessionhosts/product_curl_publication.h"
#include "companion/cspsessionhosts/product_curl_runtime.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/rawendpoint/http_server.h"
#include "companion/rawendpoint/identity.h"

namespace attachsupervisor {
struct AttachmentProposal;
}
namespace cspcompanionrecords {
struct CompanionIdentityMaterial;
}
namespace cspcurlruntime {
class Manager;
}
namespace cspproductadmission {
class Admission;
}

namespace cspsessionhosts {

inline const base::FixedError ErrCurlTarget{"product Curl target rejected"};
inline const base::FixedError ErrPackageHost{"portable Companion Curl product Host rejected"};
inline const base::FixedError ErrCurlIdentity{"portable Companion Curl identity unavailable"};
inline const base::FixedError ErrCurlDeadline{"portable Companion Curl deadline unavailable"};
inline const base::FixedError ErrProductRelease{"portable Companion product release unavailable"};
inline const base::FixedError ErrProductAdmission{
    "portable Companion product admission unavailable"};
inline const base::FixedError ErrRouteReadiness{
    "portable Companion Curl route readiness timed out"};
inline const base::FixedError ErrRouteStopped{"portable Companion Curl route stopped unexpectedly"};
inline const base::FixedError ErrPublicationRejected{"product Curl publication rejected"};
inline const base::FixedError ErrHostClosed{"product Curl Host is closed"};
inline const base::FixedError ErrMaintenanceTime{"Companion maintenance time unavailable"};
inline const base::FixedError ErrClosedDuringProposal{"product Curl Host closed during proposal"};
inline const base::FixedError ErrCooperativeConfirmationRequired{
    "second Curl controller requires local cooperative confirmation"};
inline const base::FixedError ErrCooperativeDenied{"second Curl controller denied locally"};
inline const base::FixedError ErrClosedDuringPublication{
    "product Curl Host closed during publication"};

inline constexpr std::string_view kReasonHostClosed = "curl_product_host_closed";
inline constexpr std::string_view kReasonIssueFailed = "curl_issue_failed";
inline constexpr std::string_view kReasonDescriptorParseFailed = "curl_descriptor_parse_failed";
inline constexpr std::string_view kReasonClosedDuringIssue = "curl_host_closed_during_issue";

inline constexpr std::chrono::seconds kRouteReadiness{15};
inline constexpr std::string_view kCompanionEndpointType = "companion";
inline constexpr std::string_view kCompanionAudience = "quorvel-stack-companion";
inline constexpr std::chrono::seconds kControllerReconnectWindow{120};

// What the host serves.
struct productCurlTarget {
  std::string endpointType;  // "companion"
  std::string endpointID;    // "companion:" and nine digits
  std::string audience;      // "quorvel-stack-companion"
  cspidentity::Realm realm;
  cspsupervisor::ConsentRequest consent;  // completed for this companion
  std::vector<std::string> requestedCapabilities;
  NativeCategoriesFunc nativeCategories;
};

// What the host needs of the curl HTTPS front.
class ProductCurlFront {
 public:
  virtual ~ProductCurlFront() = default;
  // The request handler the routes serve; told the serving context and the
  // TLS version of each request.
  virtual rawendpoint::ReplyHandler Replies() = 0;
  // Ends the front; its accumulated error.
  virtual base::Error Close() = 0;
};

struct ProductCurlFrontConfig {
  std::shared_ptr<cspcurlruntime::Manager> Manager;
  cspcurl::Binding Binding;
  rawendpoint::Identity Identity;
  cspcurlhttp::LocalConsent Consent;
  cspcurlhttp::ApplicationFactory Application;
  base::Context Context;
  ProductCurlClock Now;
  std::function<void(int)> AuthorizationStateChanged;
};
using ProductCurlFrontFactory =
    std::function<base::Result<std::shared_ptr<ProductCurlFront>>(ProductCurlFrontConfig)>;

// The curl HTTPS front (cspcurlhttp::Server) over `config`; its errors as is
// (product_curl_front.cpp).
base::Result<std::shared_ptr<ProductCurlFront>> newProductCurlFront(ProductCurlFrontConfig config);

// What the host uses of the open portable package.
class ProductCurlPackage {
 public:
  virtual ~ProductCurlPackage() = default;
  virtual std::shared_ptr<ProductCurlHostRuntime> runtime() const = 0;
  virtual base::Result<cspcompanionrecords::CompanionIdentityMaterial>
  companionIdentityMaterial() = 0;
};

class ProductCurlHost;

// The developer page's start: the configuration on the runtime's clock, the
// target built for this companion (its identity binding, the consent
// completed for it), then the host start. Errors: ErrPackageHost (no package,
// runtime or live context; no clock, caller factory or consent callback);
// ErrCurlIdentity (the identity unreadable or invalid); the consent
// completion's; the host start's.
base::Result<std::shared_ptr<ProductCurlHost>> StartProductCurlHost(
    ProductCurlPackage* package, const ProductConsentBuilders& builders, const base::Context& ctx,
    ProductCurlConfig config, ProductCurlFrontFactory fronts = newProductCurlFront);

class ProductCurlHost final : public RuntimeOwned,
                              public std::enable_shared_from_this<ProductCurlHost> {
 public:
  // The host start (see the note at the top). Errors: ErrCurlTarget; the
  // manager's; ErrCurlDeadline; for a relay route ErrProductRelease (the
  // packaged release cannot be read) or ErrProductAdmission (no admission
  // can be built from it); the identity's;
  // ErrApplicationComposition; the lifetime's; the front's; the route's;
  // the runtime registration's.
  static base::Result<std::shared_ptr<ProductCurlHost>> startProductCurlHost(
      const base::Context& ctx, std::shared_ptr<ProductCurlHostRuntime> runtime,
      productCurlTarget target, ProductCurlConfig config,
      ProductCurlFrontFactory fronts = newProductCurlFront);

  ProductCurlHost(const ProductCurlHost&) = delete;
  ProductCurlHost& operator=(const ProductCurlHost&) = delete;
  ~ProductCurlHost() override;

  // A fresh descriptor with the host's routes. Errors: ErrPublicationRejected,
  // ErrHostClosed, ErrMaintenanceTime, ErrPublicationExpired, the public
  // ID's, the manager's (joined with the cleanup's), ErrClosedDuringPublication
  // (joined with the cleanup's). The caller wipes the publication's secret.
  base::Result<ProductCurlPublication> Issue(const base::Context& ctx);

  base::Error Close();
  std::shared_ptr<const base::Signal> Done() const { return closeDone_; }
  base::Error Wait();
  void closeRuntime() override;

  const std::vector<ProductCurlRouteCandidate>& Candidates() const { return candidates_; }
  const cspcurl::Binding& Binding() const { return binding_; }
  const rawendpoint::Identity& Identity() const { return identity_; }
  // The consent the front asks (tests drive it as the front would).
  cspcurlhttp::LocalConsent localConsent() const { return consent_; }
  // The attachments in the issued table and their states (1 proposed, 2 published).
  std::map<cspcurl::AttachmentID, std::uint8_t> Issued() const;

 private:
  friend class ProductCurlHostTestPeer;
  ProductCurlHost();

  base::Error startRoutes();
  void runRoute(const std::function<base::Error()>& work);
  void revokeIssued(std::string_view reason);
  base::Error reviewCooperative(const base::Context& ctx,
                                const attachsupervisor::AttachmentProposal& proposal);
  void pruneIssued();
  base::Error cleanupIssued(std::string_view reason, const cspcurl::AttachmentID& id);
  void scheduleDescriptorExpiry(base::WallTime redeemBy, const cspcurl::AttachmentID& id);
  void startExpiryTask();
  void joinCloseError(base::Error err);

  std::shared_ptr<ProductCurlHostRuntime> runtime_;
  std::shared_ptr<cspcurlruntime::Manager> manager_;
  std::shared_ptr<ProductCurlFront> server_;
  cspcurl::Binding binding_;
  rawendpoint::Identity identity_;
  std::shared_ptr<const cspproductadmission::Admission> productAdmission_;
  productCurlTarget target_;
  ProductCurlConfig config_;
  std::vector<ProductCurlRouteCandidate> candidates_;  // fixed once started
  cspcurlhttp::LocalConsent consent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WaitGroup routeUses_;
  base::WaitGroup issueUses_;
  base::WaitGroup expiryUses_;
  std::vector<std::shared_ptr<base::Signal>> ready_;  // per started route, LAN first
  std::chrono::milliseconds descriptorLifetime_ = kDescriptorLifetime;  // set before issues

  mutable std::mutex mu_;
  std::map<cspcurl::AttachmentID, std::uint8_t> issued_;  // under mu_
  bool closed_ = false;                                   // under mu_
  base::Error closeErr_;                                  // under mu_
  std::shared_ptr<base::Signal> closeDone_ = std::make_shared<base::Signal>();
};

// Draws n random bytes and writes them as 2n lower-case hexadecimal characters.
base::Result<std::string> randomProductCurlHex(std::size_t n);

}  // namespace cspsessionhosts
