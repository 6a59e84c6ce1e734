// NativeSessionBinding: the native side's view of one committed session.
//
// The application host makes one immutable record per served channel and
// hands a handle to the native session owner. The handle names the session,
// gives its expiry and clock, and answers at any moment whether native work
// may start (ValidateForStart), whether the session may use native resources
// (ValidateForResources) and whether an agent may run (ValidateForAgentStart),
// and gives agent contexts that end by themselves when the agent right goes.
// It cannot be serialised and prints only a fixed text, never the session id.
//
// States. The record never changes; answers change only as time passes,
// contexts end, the boot ends, the lifetime runs out or the customer and
// local access rights change. The empty handle is refused by every check.
//
// Running without restriction. A session with neither customer owner nor
// local access reader is not restricted by either: resources and agents are
// allowed while the lifetime and expiry hold. The host chooses that
// explicitly (NoCustomerRuntime / NoLocalAccess in NativeSessionRights); a
// config that leaves the choice unset is refused by NewNativeSessionBinding.
//
// Concurrency. Every operation may run from any task. AgentContext adds one
// watcher per call: a timer on the timer service every 100 ms whose callback
// only posts the check to the workers (the check calls the customer owner
// and the local reader, which take their own locks). Its stop function
// blocks until the watcher has finished: call it from a task, never from a
// timer or context callback.
//
//   auto binding = NewNativeSessionBinding(config);
//   if (auto err = binding->ValidateForAgentStart()) ...;
//   auto agent = binding->AgentContext();
//   ... run the agent under agent->ctx ...
//   agent->stop();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "base/worker_pool.h"
#include "companion/cspapplicationruntime/customer.h"
#include "companion/cspcontinuous/limit.h"

namespace cspapplicationruntime {

inline const base::FixedError ErrNativeSessionUnavailable{"committed native session unavailable"};
inline const base::FixedError ErrNativeSessionExpired{
    "committed native session expired or clock unavailable"};
inline const base::FixedError ErrNativeAgentLifetime{"native Agent lifetime unavailable"};
inline const base::FixedError ErrNativeAgentPermission{"native Agent permission unavailable"};
inline const base::FixedError ErrNativeResourcePermission{"native resource permission unavailable"};
inline const base::FixedError ErrNativeSerialization{
    "committed native session cannot be serialized"};
inline const base::FixedError ErrNativeWorkspaceProvider{"native workspace provider unavailable"};
// NewNativeSessionBinding: a restriction left neither set nor declined.
inline const base::FixedError ErrNativeRestrictionUnset{
    "native session restriction choice missing"};

inline constexpr std::string_view kNativeSessionText = "Telvora committed native session [local]";
inline constexpr base::Duration kAgentWatchInterval = std::chrono::milliseconds(100);

using WallNow = std::function<base::WallTime()>;

struct NativeSessionRights {
  CustomerRuntimeChoice Customer;
  LocalAccessChoice Local;
};

// Where agent watchers run. Null members mean the shared services.
struct NativeSessionServices {
  base::TimerService* timers = nullptr;
  base::WorkerPool* workers = nullptr;
};

struct NativeSessionBindingConfig {
  std::string SessionID;
  base::WallTime ExpiresAt;
  WallNow Now;
  std::optional<base::Context> Start;
  std::optional<base::Context> Operations;
  std::shared_ptr<cspcontinuous::Limit> Lifetime;
  std::shared_ptr<const base::Signal> BootDone;
  NativeSessionRights Rights;
  NativeSessionServices Services;
};

struct NativeLocalValues {
  std::string SessionID;
  base::WallTime ExpiresAt;
  WallNow Now;  // Now of the binding
};

// One agent run: its context, the function that ends it and waits for its
// watcher, and whether a customer runtime owner governs the session.
struct NativeAgentContext {
  base::Context ctx;
  std::function<void()> stop;
  bool customerGoverned = false;
};

struct nativeSessionBinding;

class NativeSessionBinding {
 public:
  // The empty binding.
  NativeSessionBinding() = default;

  std::string String() const { return std::string(kNativeSessionText); }
  base::Result<std::string> MarshalJSON() const { return base::Fail(ErrNativeSerialization); }

  base::Error ValidateForStart() const;
  base::Result<NativeLocalValues> LocalValues() const;
  // The zero time when empty, without clock, operations context or boot
  // signal, once the operations context or the boot has ended.
  base::WallTime Now() const;
  bool SameSession(const NativeSessionBinding& other) const;
  base::Error ValidateForResources() const;
  base::Error ValidateForAgentStart() const;
  base::Result<NativeAgentContext> AgentContext() const;

 private:
  friend base::Result<NativeSessionBinding> NewNativeSessionBinding(NativeSessionBindingConfig);
  explicit NativeSessionBinding(std::shared_ptr<const nativeSessionBinding> r)
      : record_(std::move(r)) {}
  base::Error agentCurrent() const;

  std::shared_ptr<const nativeSessionBinding> record_;
};

void PrintTo(const NativeSessionBinding& b, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const NativeSessionBinding& b);

// Makes the record. ErrNativeRestrictionUnset when the customer or local
// choice is neither given nor declined, or a given one is null; the other
// fields are checked by ValidateForStart, not here.
base::Result<NativeSessionBinding> NewNativeSessionBinding(NativeSessionBindingConfig config);

// The native session owner's workspace roots.
struct NativeBulkRoots {
  std::string Source;
  std::string Receive;
};

// Any native session owner; it may offer the interfaces below.
class NativeSessionOwner {
 public:
  virtual ~NativeSessionOwner() = default;
};
class boundBulkRootsProvider {
 public:
  virtual ~boundBulkRootsProvider() = default;
  virtual base::Result<NativeBulkRoots> BoundBulkRoots(const NativeSessionBinding& binding) = 0;
};
class bulkRootsProvider {
 public:
  virtual ~bulkRootsProvider() = default;
  virtual base::Result<NativeBulkRoots> BulkRoots(std::string_view sessionID,
                                                  base::WallTime expiry) = 0;
};
class nativeSessionBinder {
 public:
  virtual ~nativeSessionBinder() = default;
  virtual base::Error BindNativeSession(const NativeSessionBinding& binding) = 0;
};

// ValidateForStart, then BoundBulkRoots when offered, else BulkRoots, else
// ErrNativeWorkspaceProvider.
base::Result<NativeBulkRoots> nativeBulkRoots(NativeSessionOwner* owner,
                                              const NativeSessionBinding& b);

}  // namespace cspapplicationruntime
