// Service: one authenticated agent session bound to one endpoint
// ("companion", "mobile" or "hybrid"). It knows the built-in registry, the
// capabilities the session was granted, its expiry, the transport to the
// endpoint (a Caller), at most one operation interceptor, optionally the
// target-local policy the local person approved and optionally the customer
// runtime owner whose lease limits agent access.
//
// A call (Call) is checked in a fixed order: time reference, expiry, grant,
// request shape, cancellation, deadline, local and account access. Then the
// interceptor may claim it; the session answers "catalog_list" and
// "catalog_get" itself; every other call is translated into a native request
// (native.h), sent through the Caller and its reply decoded. Every result,
// failures included, then passes the session's context model (FinalizeResult),
// so it carries a context delta with the session's state revision. A call
// never fails with an error value: every refusal is a failed Result.
//
// Grants. An operation is callable when its capability is in the granted set
// that grantsFor computes from the capability list: the core catalogs are
// always granted; a capability grants the catalog of its own name and the
// operations it names itself. A capability with the prefix "companion." or
// "mobile." grants, through its unprefixed name, only catalogs of that same
// prefix or of none: "mobile.transfer" does not grant the catalog
// "companion.transfer". An unprefixed capability ("exec") grants the catalog
// of that name under either prefix.
//
// Context model (context_model.cpp): the revision starts at 0; the first
// finalisation initialises it (revision 1, the endpoint and route of the
// endpoint type); it grows by one per finalisation that changed something or
// jumps to a higher revision an endpoint reported, and never goes back. A route
// change (also a verified handover to the companion) empties the four stored
// context fields and lists them as cleared, except in a completed result of
// an operation with a closed response shape (the endpoint catalog
// operations), which has no room for the list: there the move is reported by
// endpoint and route alone. An input reported as the empty object replaces
// the held input; an absent input leaves it.
//
// Locks: contextMu_ guards the context model, observedMu_ the last observation
// time; contextMu_ is taken first when both are held. No lock is held while
// the interceptor, the owner or the caller is called. The configuration never
// changes after construction, except the one-time binding of the customer
// runtime owner (an atomic compare-and-swap), the request counter (an atomic
// add) and the context model. Safe to call from many tasks at once.
//
//   auto service = linkapi::NewBoundServiceWithInterceptor(
//       "companion", "companion:000000001", sessionID, expiry, grantVersion,
//       channelGeneration << 20, capabilities, caller, interceptor, grantHash);
//   if (!service) return service.error();
//   linkapi::Result r = (*service)->Call(ctx, call);
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/agentapi/registry.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/linkapi/agent_call_service.h"
#include "companion/linkapi/call.h"

namespace linkapi {

inline const base::FixedError ErrSessionTimeReference{
    "authenticated session time reference required"};
inline const base::FixedError ErrBoundedSession{
    "bounded authenticated Mobile or Companion session required"};
inline const base::Error ErrLocalPolicyUnavailable = cspcustomeraccess::ErrLocalPolicyUnavailable;
inline const base::FixedError ErrCustomerRuntimeOwnerUnavailable{
    "customer runtime owner unavailable"};
inline const base::FixedError ErrCustomerRuntimeAlreadyBound{"customer runtime already bound"};
inline const base::FixedError ErrRegistryUnavailable{"Link API registry unavailable"};

// The session's time source; the zero SystemTime means that no authenticated
// time is available.
using Clock = std::function<SystemTime()>;

// The default deadline and the farthest a call's own deadline may lie.
inline constexpr std::chrono::seconds kDefaultCallDeadline{30};
inline constexpr std::chrono::seconds kMaxCallDeadline{300};

// The set of operation capabilities granted by `capabilities` (see the note
// at the top); every value is true.
std::map<std::string, bool> grantsFor(const agentapi::Registry& registry,
                                      const std::vector<std::string>& capabilities);

// The lease claimed from a call's context, and the function that tells the
// service whether the claimer keeps it (true: the claimer releases it).
struct ClaimedAdmission {
  std::shared_ptr<OperationAdmission> Lease;
  std::function<void(bool)> Retain;
};

// The admission lease the call's context carries, the first time it is asked
// for; nothing afterwards or when the context carries none.
std::optional<ClaimedAdmission> ClaimOperationAdmission(const base::Context& ctx);

struct ServiceConfig {
  std::string EndpointType;  // "companion", "mobile" or "hybrid"
  std::string EndpointID;
  std::string SessionID;
  SystemTime ExpiresAt{};
  std::int64_t GrantVersion = 0;
  std::uint64_t SequenceBase = 0;  // native requests are numbered from base + 1
  std::vector<std::string> Capabilities;
  std::shared_ptr<linkapi::Caller> Caller;
  std::shared_ptr<OperationInterceptor> Interceptor;  // may be null
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
};

class Service;

// The checks of construction in order: ErrSessionTimeReference without clock;
// the clock is read once; ErrBoundedSession without caller, for another
// endpoint type, an empty endpoint or session id, a zero reading, an expiry
// not after it or a grant version below 1; the registry's Load error.
base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceConfig config, Clock clock);
// The same on the system wall clock.
base::Result<std::shared_ptr<Service>> NewBoundServiceWithInterceptor(ServiceConfig config);
// A service whose calls need the local person's approval in `local`: endpoint
// type "companion" or "hybrid", a grant hash that is not all zero and a valid
// session, else ErrLocalPolicyUnavailable. `reader`, when given, supplies the
// current session for discovery, bound to `local`.
base::Result<std::shared_ptr<Service>> NewLocallyRestrictedBoundServiceWithOwnerClock(
    ServiceConfig config, Clock clock, cspcustomeraccess::LocalSession local,
    cspcustomeraccess::LocalAccessReader reader);

class Service final : public AgentCallService {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the owner whose lease limits agent access, once: its Snapshot's
  // error, ErrCustomerRuntimeOwnerUnavailable or ErrCustomerRuntimeAlreadyBound.
  base::Error BindCustomerRuntime(std::shared_ptr<cspcustomeraccess::Owner> owner);

  // The span to the expiry, never below zero; zero without time reference.
  std::chrono::nanoseconds Remaining() const;

  std::int64_t GrantVersion() const override { return grantVersion_; }
  std::array<std::uint8_t, 32> EffectiveGrantHash() const override { return effectiveGrantHash_; }
  const agentapi::Registry* Registry() const override { return &registry_; }
  std::string EndpointType() const override { return endpointType_; }
  std::optional<std::map<std::string, bool>> GrantedCapabilities() const override {
    return grants_;
  }

  // The discovery document with the context model's delta and, for a locally
  // restricted session, the local access the session runs under.
  base::Result<agentapi::Discovery> Discovery() override;
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalogID) const;
  std::optional<agentapi::Operation> OperationPolicy(std::string_view operation,
                                                     base::WallTime now) const override;
  std::optional<linkapi::OperationRegistryBinding> OperationRegistryBinding(
      std::string_view operation, base::WallTime now) const override;
  base::Error ValidateOperationArguments(std::string_view operation,
                                         std::string_view arguments) const override;
  base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, std::string_view response, const linkapi::Call& call) override;
  void ChannelClosed(const ApplicationBinding& binding) override;

  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override;
  // Call with the lease in the context for an interceptor to claim; Kept
  // tells whether one retained it (else the caller releases it).
  AdmittedCallResult CallWithAdmission(const base::Context& ctx, const linkapi::Call& call,
                                       std::shared_ptr<OperationAdmission> admission);
  AdmittedCallResult CallWithAdmission(
      const base::Context& ctx, const linkapi::Call& call,
      std::shared_ptr<attachsupervisor::OperationAdmissionLease> admission) override;
  // Call with the deadline now + span; the span must be above zero and at
  // most 300 s, and the call carry no deadline and no application binding.
  linkapi::Result CallWithTimeout(const base::Context& ctx, linkapi::Call call,
                                  std::chrono::nanoseconds span);

  // Applies the result's reported context to the session's context model and
  // replaces it by the canonical delta.
  linkapi::Result FinalizeResult(std::string_view operation, linkapi::Result result) override;

 private:
  friend base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceConfig, Clock);
  friend base::Result<std::shared_ptr<Service>> NewLocallyRestrictedBoundServiceWithOwnerClock(
      ServiceConfig, Clock, cspcustomeraccess::LocalSession, cspcustomeraccess::LocalAccessReader);
  friend class ServiceTestPeer;
  Service() = default;

  struct deadlineResult {
    SystemTime At{};
    bool Explicit = false;
  };
  base::Result<deadlineResult> boundCallDeadline(const linkapi::Call& call, SystemTime now) const;
  linkapi::Result call(const base::Context& ctx, const linkapi::Call& call);
  linkapi::Result native(const base::Context& ctx, const linkapi::Call& call,
                         const agentapi::Operation& op, SystemTime deadline);
  linkapi::Result catalogCall(const linkapi::Call& call);
  linkapi::Result completed(std::string_view requestID, std::string result,
                            std::string_view evidenceKind) const;
  linkapi::Result decodeNative(std::string_view requestID, std::string_view reply) const;
  bool companionRoute(const linkapi::Call& call, const agentapi::Operation& op) const;

  // Context model (context_model.cpp).
  linkapi::Result normalizeIntercepted(std::string_view operation, SystemTime now,
                                       linkapi::Result result) const;
  linkapi::Result validateInterceptedOperationResult(std::string_view operation,
                                                     linkapi::Result result) const;
  std::string contextObservedAt();

  std::atomic<std::shared_ptr<cspcustomeraccess::Owner>> customerRuntime_;
  agentapi::Registry registry_;
  std::shared_ptr<linkapi::Caller> caller_;
  std::string endpointType_;
  std::string endpointID_;
  std::string sessionID_;
  SystemTime expiresAt_{};
  std::int64_t grantVersion_ = 0;
  std::array<std::uint8_t, 32> effectiveGrantHash_{};
  std::map<std::string, bool> grants_;
  std::shared_ptr<OperationInterceptor> interceptor_;
  std::optional<cspcustomeraccess::LocalSession> localAccess_;
  cspcustomeraccess::LocalAccessReader currentLocalAccess_;
  Clock clock_;
  base::Random* random_ = &base::SystemRandom();

  std::mutex observedMu_;
  SystemTime lastObservedAt_{};  // under observedMu_

  std::atomic<std::uint64_t> sequence_{0};

  std::mutex contextMu_;
  // Under contextMu_.
  std::uint64_t contextRevision_ = 0;
  bool contextInitialized_ = false;
  std::string contextEndpoint_;
  std::string contextRoute_;
  std::optional<std::map<std::string, std::string>> contextInput_;
  std::string contextActiveWindow_;
  std::string contextWindows_;
  std::string contextScreen_;
};

// Whether the incoming raw JSON value replaces the stored one: false for an
// empty or malformed incoming value, true for an empty or malformed stored
// one, else whether the decoded values differ.
bool rawMessageChanged(std::string_view incoming, std::string_view stored);

// An independent deep copy of an object of raw values; nothing for nothing.
std::optional<std::map<std::string, std::string>> cloneMap(
    const std::optional<std::map<std::string, std::string>>& value);

}  // namespace linkapi
