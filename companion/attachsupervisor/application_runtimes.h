// The boot's pending application connections and its registry of served
// channel runtimes.
//
// Every carrier connection a login runs on holds an ApplicationConnectionLease
// from the supervisor of its boot: at most 16 pending per boot and, once the
// login names its attachment (BindOwner), at most 2 per attachment. Adoption
// of the committed login consumes the pending record and the connection then
// belongs to the served channel; a lease that ends (finish, Abort) while its
// record is still pending closes the connection, once.
//
// The ApplicationRuntimeRegistry lists the runtime serving each bound channel
// so that the supervisor can tell it to drain and take it out to close it.
// Its mutex is innermost everywhere and never held while a runtime runs;
// runtimes taken out are closed with no supervisor lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

inline const base::FixedError ErrPendingConnection{"pending application connection rejected"};
inline const base::FixedError ErrPendingConnectionLimit{
    "Supervisor pending application connection limit reached"};
inline const base::FixedError ErrPendingConnectionExhausted{
    "pending application connection identifier exhausted"};
inline const base::FixedError ErrPendingOwner{"pending application owner rejected"};
inline const base::FixedError ErrPendingLeaseUnavailable{"pending application lease unavailable"};
inline const base::FixedError ErrAttachmentPendingLimit{
    "attachment pending application connection limit reached"};
inline const base::FixedError ErrPendingOwnerSubstitution{
    "pending application owner substitution rejected"};
inline const base::FixedError ErrRuntimeRegistration{"application runtime registration rejected"};
inline const base::FixedError ErrRuntimeNoBinding{
    "application runtime has no authoritative binding"};
inline const base::FixedError ErrRuntimeAlreadyRegistered{"application runtime already registered"};

inline constexpr std::size_t kMaxPendingConnections = 16;
inline constexpr int kMaxPendingConnectionsPerOwner = 2;

class CompanionSupervisor;

class ApplicationConnectionLease {
 public:
  ApplicationConnectionLease(std::weak_ptr<CompanionSupervisor> supervisor, BootGeneration boot,
                             std::uint64_t id, std::shared_ptr<ClosableConnection> connection)
      : supervisor_(std::move(supervisor)),
        boot_(boot),
        id_(id),
        connection_(std::move(connection)) {}
  ApplicationConnectionLease(const ApplicationConnectionLease&) = delete;
  ApplicationConnectionLease& operator=(const ApplicationConnectionLease&) = delete;

  // Names the attachment the login is for. Errors: ErrPendingOwner (zero
  // owner); ErrPendingLeaseUnavailable (record gone, other boot);
  // ErrAttachmentPendingLimit (two other pending records carry it; the
  // record stays unowned); ErrPendingOwnerSubstitution.
  base::Error BindOwner(const AttachmentID& owner);
  // Ends the lease (the first call only): a record still pending is removed
  // and its connection closed, then the supervisor may leave "SERVING".
  void finish();
  void Abort() { finish(); }

  const BootGeneration& Boot() const { return boot_; }
  std::uint64_t ID() const { return id_; }

 private:
  // The adoption checks which supervisor issued the lease.
  friend class CompanionSupervisor;
  const std::weak_ptr<CompanionSupervisor> supervisor_;
  const BootGeneration boot_;
  const std::uint64_t id_;
  const std::shared_ptr<ClosableConnection> connection_;
  std::once_flag once_;
};

class ApplicationRuntimeRegistry {
 public:
  ApplicationRuntimeRegistry() = default;
  ApplicationRuntimeRegistry(const ApplicationRuntimeRegistry&) = delete;
  ApplicationRuntimeRegistry& operator=(const ApplicationRuntimeRegistry&) = delete;

  // Files the runtime of `channel`; ErrRuntimeAlreadyRegistered when the
  // channel has one. The supervisor checks the binding first.
  base::Error add(const AttachmentID& owner, const ChannelID& channel,
                  std::shared_ptr<ApplicationChannelRuntime> runtime);
  // Removes the channel's entry only when it holds this very runtime.
  void remove(const ChannelID& channel, const ApplicationChannelRuntime* runtime);
  // Tells the channel's runtime to drain (its mutex released for the call);
  // a zero channel or deadline is ignored.
  void beginDrain(const ChannelID& channel, base::WallTime deadline);
  std::shared_ptr<ApplicationChannelRuntime> take(const ChannelID& channel);
  std::vector<std::shared_ptr<ApplicationChannelRuntime>> takeAttachment(const AttachmentID& owner);
  std::vector<std::shared_ptr<ApplicationChannelRuntime>> takeAll();
  std::size_t waitingInventory() const;

  // For producer retirement, which only tries the mutex.
  std::mutex& mu() const { return mu_; }
  bool holdsAttachmentLocked(const AttachmentID& owner) const {
    for (const auto& [channel, e] : channels_)
      if (e.owner == owner) return true;
    return false;
  }

 private:
  struct applicationRuntimeEntry {
    AttachmentID owner;
    std::shared_ptr<ApplicationChannelRuntime> runtime;
  };
  mutable std::mutex mu_;
  std::unordered_map<ChannelID, applicationRuntimeEntry, IDHash> channels_;
};

}  // namespace attachsupervisor
