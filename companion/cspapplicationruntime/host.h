// Host: joins the login runtime to the application protocol for one product
// route during one supervisor boot.
//
// For every controller connection the host takes a pending connection lease
// from the supervisor, runs the companion side of one login on it, has the
// supervisor adopt the committed login as a channel and serves the
// application protocol on that channel until it ends (serveCommitted, in
// serve.cpp). Serve accepts connections itself, at most MaximumConnections at
// once; RunCompanion / RunCompanionObserved are given one connection.
//
// States. A host belongs to the boot it was built in and refuses work once
// the supervisor no longer confirms that boot and ledger. `serving` is set
// while Serve runs (compare-and-set: one Serve at a time). The error queue
// holds at most MaximumConnections failures of Serve's connections; a failure
// that finds it full is dropped, never waited for.
//
// "No restriction" is a stated choice: ActionPolicy and LocalAccess take
// NoActionPolicy / NoLocalAccess when a channel runs without them; a host
// configuration that leaves either unset (or empty) is refused. The
// composition's dispatcher is always the call preparer of its channels.
//
// Concurrency. Serve accepts on the caller's task and runs one task per
// connection and one watcher; everything the connections share (supervisor,
// ledger, caller, callbacks, handlers) is used from many tasks at once. The
// random source is read under randomMu_ only.
//
//   auto host = cspapplicationruntime::newHost("direct_companion", "companion",
//                                              "companion", config);
//   std::jthread t([&] { (*host)->Serve(ctx, listener, login); });
//   while (auto err = (*host)->Errors()->TryPop()) log(*err);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationruntime/customer.h"
#include "companion/csploginruntime/runtime.h"

namespace attachsupervisor {
class ApplicationConnectionLease;
class CompanionSupervisor;
struct CommittedApplicationBinding;
class ResourceLedger;
}  // namespace attachsupervisor
namespace cspapplicationlink {
class CallActionPolicy;
}  // namespace cspapplicationlink
namespace cspcarrier {
class Conn;
class TCPListener;
}  // namespace cspcarrier
namespace linkapi {
class Caller;
class OperationInterceptor;
}  // namespace linkapi

namespace cspapplicationruntime {

struct NativeBulkRoots;
class ConnectionReceiptLifecycle;

inline const base::FixedError ErrHostConfiguration{
    "Link application product host configuration rejected"};
inline const base::FixedError ErrHostRoute{"Link application product route rejected"};
inline const base::FixedError ErrHostConnectionLimit{
    "bounded Link application connection limit required"};
inline const base::FixedError ErrHostLedgerUnavailable{
    "Supervisor application resource ledger unavailable"};
inline const base::FixedError ErrHostListener{"Link application listener rejected"};
inline const base::FixedError ErrHostCapacity{"Link application Host connection capacity reached"};
inline const base::FixedError ErrHostObserver{"Link application readiness observer required"};
inline const base::FixedError ErrHostRuntime{"Link application product runtime rejected"};
inline const base::FixedError ErrHostPriorBoot{
    "Link application Host belongs to a prior Supervisor boot"};
inline const base::FixedError ErrHostLeaseRequired{
    "pending Link application connection lease required"};

// serveCommitted.
inline const base::FixedError ErrCommittedRuntime{"committed Link application runtime rejected"};
inline const base::FixedError ErrLocalSessionPolicy{"target-local session policy unavailable"};
inline const base::FixedError ErrReceiptUnavailable{"selected connection receipt unavailable"};
inline const base::FixedError ErrSequenceGeneration{"native request sequence generation rejected"};
inline const base::FixedError ErrCustomerNativeBinding{
    "customer native session binding unavailable"};
inline const base::FixedError ErrBulkReceiveStore{"bulk receive store required"};
inline const base::FixedError ErrRuntimeLeaseUpdate{"runtime lease update rejected"};
inline const base::FixedError ErrAvailabilityUnchanged{"endpoint availability did not change"};

inline constexpr std::string_view kRouteDirectCompanion = "direct_companion";
inline constexpr std::string_view kRouteViaMobile = "via_mobile";

// The highest channel generation that still leaves 20 bits of request
// numbers in a 64-bit sequence.
inline constexpr std::uint64_t kMaxSequenceGeneration = (std::uint64_t{1} << 44) - 1;

// The channel's native request sequence base: the generation shifted left by
// 20 bits. ErrSequenceGeneration for 0 or above kMaxSequenceGeneration.
base::Result<std::uint64_t> nativeSequenceBase(std::uint64_t generation);
// "link-" and the unpadded base64url form of the channel identifier.
std::string nativeSessionID(const attachsupervisor::ChannelID& channel);

// The endpoint catalog manager as the host uses it: it publishes endpoint
// availability and may also stand in front of the channel's calls.
class EndpointCatalogManager {
 public:
  virtual ~EndpointCatalogManager() = default;
  // ErrAvailabilityUnchanged (or anything wrapping it) is not a failure.
  virtual base::Error Publish(const attachsupervisor::AttachmentID& attachment,
                              const attachsupervisor::BootGeneration& boot,
                              std::string_view endpoint, std::string_view state,
                              std::string_view reason, base::WallTime at) = 0;
  virtual std::shared_ptr<linkapi::OperationInterceptor> Interceptor() = 0;
};

// A channel's bulk transfer: the receive store and controller over the
// receive root, the workspace over the source root and the bulk API that
// claims the bulk operations. Close is idempotent.
class BulkTransfer {
 public:
  virtual ~BulkTransfer() = default;
  virtual std::shared_ptr<cspapplication::BulkReceiver> Receiver() = 0;
  virtual std::shared_ptr<linkapi::OperationInterceptor> API() = 0;
  // The server's bulk codec; none means the server takes no bulk messages.
  virtual std::shared_ptr<cspapplication::BulkCodec> Codec() { return nullptr; }
  using Sender =
      std::function<base::Error(const base::Context&, const cspapplication::BulkMessage&)>;
  virtual base::Error BindSender(Sender send) = 0;
  // Binds the server's writer once the server exists (held weakly: the server
  // holds the receiver). By default each message goes through SendBulk and
  // its write is awaited; a transfer that can keep chunks queued for the
  // writer binds that instead.
  virtual base::Error BindServer(std::weak_ptr<cspapplication::Server> server) {
    return BindSender(
        [server = std::move(server)](const base::Context& c,
                                     const cspapplication::BulkMessage& m) -> base::Error {
          auto s = server.lock();
          if (!s) return cspapplication::ErrChannelClosedLocally;
          return s->SendBulk(c, m);
        });
  }
  virtual void Close() = 0;
};
// Makes a channel's bulk transfer on its roots; null without error means no
// receive store could be made.
using BulkTransferFactory =
    std::function<base::Result<std::shared_ptr<BulkTransfer>>(const NativeBulkRoots& roots)>;

// Session closer roles a native caller may offer; the waiting one is used
// when it offers both.
class nativeSessionWaitingCloser {
 public:
  virtual ~nativeSessionWaitingCloser() = default;
  virtual base::Error CloseSessionAndWait(std::string_view sessionID) = 0;
};
class nativeSessionCloser {
 public:
  virtual ~nativeSessionCloser() = default;
  virtual void CloseSession(std::string_view sessionID) = 0;
};

// The host's callbacks (see serveCommitted).
using ActionPolicyCallback =
    std::function<base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>>(
        const base::Context& ctx, const base::Context& operations,
        const attachsupervisor::CommittedApplicationBinding& binding)>;
using LocalAccessCallback = std::function<base::Result<cspcustomeraccess::LocalAccessReader>(
    const base::Context& ctx, const attachsupervisor::CommittedApplicationBinding& binding)>;
using CustomerRuntimeCallback =
    std::function<base::Result<std::shared_ptr<cspcustomeraccess::Owner>>(
        const base::Context& lifetime, const std::shared_ptr<cspcarrier::Conn>& connection,
        const std::shared_ptr<csplogin::SecureChannel>& secure,
        const attachsupervisor::CommittedApplicationBinding& binding,
        const cspcustomeraccess::LocalAccessReader& boundReader)>;
using RuntimeLeaseCallback = std::function<base::Result<base::Bytes>(
    const base::Context& ctx, const attachsupervisor::CommittedApplicationBinding& binding,
    const cspapplication::RuntimeLeaseRequest& request)>;
using ConnectionReceiptCallback =
    std::function<base::Result<std::shared_ptr<ConnectionReceiptLifecycle>>(
        const base::Context& ctx, const attachsupervisor::CommittedApplicationBinding& binding,
        const cspcustomeraccess::LocalSession& session)>;

// Channels without call action policy / without target-local session policy.
struct NoActionPolicy {};
using ActionPolicyChoice = std::variant<std::monostate, NoActionPolicy, ActionPolicyCallback>;
using HostLocalAccessChoice = std::variant<std::monostate, NoLocalAccess, LocalAccessCallback>;

struct HostConfig {
  std::shared_ptr<attachsupervisor::CompanionSupervisor> Supervisor;
  std::shared_ptr<linkapi::Caller> Caller;
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor;
  std::shared_ptr<EndpointCatalogManager> EndpointCatalog;
  std::string EndpointID;
  base::Reader* Random = nullptr;
  std::function<base::WallTime()> Now;
  int MaximumConnections = 0;
  cspapplication::MediaPermitHandler MediaPermit;
  cspapplication::MediaSignalHandler MediaSignal;
  cspapplication::RegistrySetupHandler RegistrySetup;
  HostLocalAccessChoice LocalAccess;
  CustomerRuntimeCallback CustomerRuntime;
  RuntimeLeaseCallback RuntimeLease;
  ConnectionReceiptCallback ConnectionReceipt;
  ActionPolicyChoice ActionPolicy;
  // Bulk transfer of channels whose native session owner offers roots;
  // without it channels run without bulk transfer.
  BulkTransferFactory Bulk;
  // The check of discovery and catalog answers (required).
  cspapplication::ContractValidator Contracts;
};

// A readiness observer: told once the channel is registered with the
// supervisor, before serving starts.
using ReadinessObserver = std::function<base::Error()>;

class hostTestPeer;
struct serveCalls;
struct serveCallsRequest;
struct serveServerRequest;

// The failures of Serve's connections: filled without waiting, never closed.
class HostErrors {
 public:
  explicit HostErrors(std::size_t capacity) : capacity_(capacity) {}
  // False (the error dropped) when full.
  bool Offer(base::Error err);
  std::optional<base::Error> TryPop();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<base::Error> q_;
};

// What a host listens on.
class HostListener {
 public:
  virtual ~HostListener() = default;
  virtual base::Result<std::unique_ptr<cspcarrier::Conn>> Accept(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  // True when `err` says the listener was closed.
  virtual bool IsClosedError(const base::Error& err) const = 0;
};

// A TCP listener as a host listener.
std::unique_ptr<HostListener> TCPHostListener(std::unique_ptr<cspcarrier::TCPListener> listener);

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::shared_ptr<HostErrors> Errors() const { return errors_; }
  // Accepts and serves until the listener fails, ctx ends or the boot ends.
  base::Error Serve(const base::Context& ctx, HostListener* listener,
                    csploginruntime::CompanionConfig config);
  // Logs in and serves one connection; returns when its channel has ended.
  base::Error RunCompanion(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                           csploginruntime::CompanionConfig config);
  base::Error RunCompanionObserved(const base::Context& ctx,
                                   std::shared_ptr<cspcarrier::Conn> connection,
                                   csploginruntime::CompanionConfig config,
                                   ReadinessObserver observer);

  const std::string& Route() const { return route_; }
  const std::string& EndpointType() const { return endpointType_; }
  const std::string& CatalogEndpoint() const { return catalogEndpoint_; }
  int MaximumConnections() const { return maximumConnections_; }
  std::shared_ptr<linkapi::OperationInterceptor> HostInterceptor() const { return interceptor_; }

 private:
  friend base::Result<std::shared_ptr<Host>> newHost(std::string_view, std::string_view,
                                                     std::string_view, HostConfig);
  friend class hostTestPeer;
  friend class lockedHostRandom;
  Host() = default;

  base::Error runCompanion(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                           csploginruntime::CompanionConfig config, ReadinessObserver observer);
  base::Error runCompanionWithLease(
      const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
      std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
      ReadinessObserver observer, csploginruntime::CompanionConfig config);
  base::Error serveCommitted(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                             std::shared_ptr<csploginflow::ConnectedHandoff> handoff,
                             std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
                             ReadinessObserver observer);
  // The channel's agent call service and its dispatcher (serve_calls.cpp).
  base::Result<serveCalls> newServeCalls(const serveCallsRequest& request) const;
  // The channel's handlers and its application server (serve_server.cpp).
  base::Result<std::shared_ptr<cspapplication::Server>> newServeServer(
      const serveServerRequest& request) const;
  void closeUnserved(csplogin::SecureChannel* closer,
                     const attachsupervisor::CommittedApplicationBinding& binding);
  bool epochConfirmed() const;
  // The supervisor's close of a channel: normal ends the served session.
  base::Error closeChannel(base::WallTime at, bool normal,
                           const attachsupervisor::CommittedApplicationBinding& binding);

  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  std::string route_;
  std::string endpointType_;
  std::string catalogEndpoint_;
  attachsupervisor::BootGeneration boot_;
  std::shared_ptr<const base::Signal> bootDone_;
  std::shared_ptr<attachsupervisor::ResourceLedger> ledger_;
  // The same ledger as the servers use it.
  std::shared_ptr<cspapplication::ResourceLedger> appLedger_;
  std::shared_ptr<linkapi::Caller> caller_;
  std::shared_ptr<linkapi::OperationInterceptor> interceptor_;
  std::shared_ptr<EndpointCatalogManager> endpointCatalog_;
  std::string endpointID_;
  base::Reader* random_ = nullptr;
  std::mutex randomMu_;
  std::function<base::WallTime()> now_;
  int maximumConnections_ = 16;
  cspapplication::MediaPermitHandler mediaPermit_;
  cspapplication::MediaSignalHandler mediaSignal_;
  cspapplication::RegistrySetupHandler registrySetup_;
  LocalAccessCallback localAccess_;  // empty: NoLocalAccess
  CustomerRuntimeCallback customerRuntime_;
  RuntimeLeaseCallback runtimeLease_;
  ConnectionReceiptCallback connectionReceipt_;
  ActionPolicyCallback actionPolicy_;  // empty: NoActionPolicy
  BulkTransferFactory bulk_;
  cspapplication::ContractValidator contracts_;
  std::atomic<bool> serving_{false};
  std::shared_ptr<HostErrors> errors_;
};

// Builds a host for the supervisor's current boot. Errors, in this order:
// ErrHostConfiguration (no supervisor, caller or contract check, empty
// endpoint id, an unset or empty action policy or local access choice);
// ErrHostRoute; ErrHostConnectionLimit (0 means 16); the interceptor chain's;
// ErrHostLedgerUnavailable (no boot, or the boot's ledger is not an
// application ledger: the supervisor was built without its factory). Every
// host of one boot serves on that boot's one ledger.
base::Result<std::shared_ptr<Host>> newHost(std::string_view route, std::string_view endpointType,
                                            std::string_view catalogEndpoint, HostConfig config);

// The host's random source, read one caller at a time.
class lockedHostRandom final : public base::Reader {
 public:
  explicit lockedHostRandom(Host* host) : host_(host) {}
  base::IOResult Read(base::MutableByteView buf) override;

 private:
  Host* host_;
};

// The accepted-offer hook that names the lease's owner first.
csploginruntime::OfferAccepted bindAcceptedOwner(
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
    csploginruntime::OfferAccepted accepted);

}  // namespace cspapplicationruntime
