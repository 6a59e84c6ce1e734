// What the application layer sees of the supervisor: the application handle
// (ChannelKey), the binding snapshot a handle resolves to, effect leases, the
// BindingResolver that the supervisor's handle registry implements, the
// per-boot resource ledger the application host binds to, and the channel
// runtime the host registers for a served channel.
//
// The application layer never sees attachment or channel identifiers other
// than through a snapshot; it asks the resolver again every time it acts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

// A random 32-byte application handle; all zero means none.
struct ChannelKey : FixedID<32, ChannelKey> {
  using FixedID::FixedID;
};

// The binding a handle stands for at one moment.
struct BindingSnapshot {
  attachsupervisor::AttachmentID AttachmentID;
  std::uint64_t GrantVersion = 0;
  Hash32 ConsentRecordHash{};
  Hash32 EffectiveGrantHash{};
  attachsupervisor::BootGeneration BootGeneration;
  attachsupervisor::ChannelSlotID ChannelSlotID;
  std::uint64_t ChannelGeneration = 0;
  base::WallTime AuthorizationExpiry;  // zero: the consent does not expire

  friend bool operator==(const BindingSnapshot&, const BindingSnapshot&) = default;
};

// Held while an application effect runs; released exactly once by its holder
// (further calls do nothing).
class BindingEffectLease {
 public:
  virtual ~BindingEffectLease() = default;
  virtual void Release() = 0;
  virtual BindingSnapshot Snapshot() const = 0;
};

class BindingResolver {
 public:
  virtual ~BindingResolver() = default;
  virtual base::Result<std::shared_ptr<BindingEffectLease>> AcquireApplicationEffect(
      const base::Context& ctx, const ChannelKey& key, base::WallTime now) = 0;
  virtual void CloseApplicationBinding(const ChannelKey& key) = 0;
  virtual base::Result<BindingSnapshot> ResolveApplicationBinding(const base::Context& ctx,
                                                                  const ChannelKey& key,
                                                                  base::WallTime now) = 0;
};

// The application resource ledger of one boot, shared by every application
// host and server of that boot. The supervisor makes a new one when it is
// built and at every start and only compares the one a host presents with its
// own, by identity; the ledger's tables belong to the application server.
class ResourceLedger {
 public:
  virtual ~ResourceLedger() = default;
};

// Makes the empty ledger of a new boot. The application layer hands it to the
// supervisor, which cannot name the ledger's type; it runs under the
// supervisor's lock and must not call back.
using ResourceLedgerFactory = std::function<std::shared_ptr<ResourceLedger>()>;

// A ledger without tables: what a supervisor built without a factory makes
// (its identity still tells boots apart), and no application host serves on.
std::shared_ptr<ResourceLedger> NewResourceLedger();

// The carrier connection a login runs on, as the supervisor closes it.
class ClosableConnection {
 public:
  virtual ~ClosableConnection() = default;
  virtual void Close() = 0;
};

// The application runtime serving one bound channel.
class ApplicationChannelRuntime {
 public:
  virtual ~ApplicationChannelRuntime() = default;
  // The channel is being superseded: take no new work and end the channel's
  // operations by `deadline`. Called under the supervisor's locks, so it
  // returns at once and never calls back; a second call changes nothing.
  virtual void BeginDrain(base::WallTime deadline) = 0;
  // The handle the channel's application handle was installed under.
  virtual attachsupervisor::ChannelKey ChannelKey() const = 0;
  // Ends the channel now; called with none of the supervisor's locks held.
  virtual void Close() = 0;
};

}  // namespace attachsupervisor
