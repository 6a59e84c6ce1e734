// ResourceLedger: how much work all controllers of one supervisor boot may put
// on the companion through application channels.
//
// Counted per channel, per attachment and in total:
//
//   scope       channels  reservations           in flight  other
//   ledger      16        160                    128        8 attachments
//   attachment  2         28                     24
//   channel               17 (1 by registration) 16         256 retained ids,
//                                                           1 control lease
//
// A reservation stands for one inbound message the companion has taken on and
// not yet answered; the server takes one before it reads each frame and
// releases it once the answer is written. Reservations and the control lease
// wait while their limits are reached (the reader stops reading); the
// in-flight limits never wait and answer DispositionBackpressure instead.
// Each channel remembers its last 256 finished request identifiers, so a
// reused identifier is answered rather than run twice.
//
// Locks: one mutex guards every count, set, flag and the change signal; each
// handle (Reservation, ControlLease, ActiveRequest) has its own small mutex,
// always taken before the ledger's. Waiting holds no mutex: a waiter notes the
// change signal, lets go and waits for it or for its context; the first
// change after a waiter took the present signal raises it and installs a new
// one (changes nobody waits for replace nothing). The invariant callback runs
// after the ledger's mutex is released.
//
//   auto ledger = cspapplication::NewResourceLedger();
//   ledger->RegisterBoundChannelWithFailure(key, attachment, onFailure);
//   auto reservation = ledger->ReserveOrdinary(ctx, key);   // waits at 17
//   auto classified = (*reservation)->Classify(requestID);
//   if (classified->Disposition == cspapplication::DispositionNew) ...
//   (*classified->Active)->Finish();  (*reservation)->Release();
//   ledger->CloseChannel(key);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspapplication/digest.h"

namespace cspapplication {

using attachsupervisor::ChannelKey;

inline const base::FixedError ErrBoundChannelRejected{"bound application channel rejected"};
inline const base::FixedError ErrBoundChannelQuota{"bound application channel quota exceeded"};
inline const base::FixedError ErrSupervisorAttachmentQuota{"supervisor attachment quota exceeded"};
inline const base::FixedError ErrAttachmentChannelQuota{
    "attachment application channel quota exceeded"};
inline const base::FixedError ErrReservationRejected{"application reservation rejected"};
inline const base::FixedError ErrControlLeaseRejected{"application control lease rejected"};
inline const base::FixedError ErrApplicationChannelClosed{"application channel is closed"};
inline const base::FixedError ErrAttachmentAccountingUnavailable{
    "application attachment accounting unavailable"};
inline const base::FixedError ErrClassificationRejected{"request classification rejected"};
inline const base::FixedError ErrReleasedReservation{"released request reservation"};
inline const base::FixedError ErrActiveRequestMissing{"active request missing"};
inline const base::FixedError ErrActiveRequestFinished{"active request already finished"};
inline const base::FixedError ErrActiveRequestAccounting{"active request accounting missing"};
inline const base::FixedError ErrInFlightAccounting{"application in-flight accounting invalid"};
inline const base::FixedError ErrAccountingInvariant{"application accounting invariant failed"};

inline constexpr std::int64_t kLedgerChannels = 16;
inline constexpr std::int64_t kLedgerAttachments = 8;
inline constexpr std::int64_t kLedgerReservations = 160;
inline constexpr std::int64_t kLedgerInFlight = 128;
inline constexpr std::int64_t kAttachmentChannels = 2;
inline constexpr std::int64_t kAttachmentReservations = 28;
inline constexpr std::int64_t kAttachmentInFlight = 24;
inline constexpr std::int64_t kChannelReservations = 17;
inline constexpr std::int64_t kChannelInFlight = 16;
inline constexpr std::size_t kChannelRetained = 256;
// The largest envelope (60163) plus a secure record's 66 and a frame header's 5.
inline constexpr std::int64_t kReservedBytesPerReservation = 60234;

enum RequestDisposition : int {
  DispositionNew = 1,           // admitted, now in flight
  DispositionActive = 2,        // in flight on this channel
  DispositionRetained = 3,      // finished recently on this channel
  DispositionBackpressure = 4,  // an in-flight limit is reached
};

struct ResourceSnapshot {
  std::int64_t Channels = 0;
  std::int64_t Reservations = 0;
  std::int64_t ReservedBytes = 0;
  std::int64_t InFlight = 0;
  std::int64_t AttachmentChannels = 0;
  std::int64_t AttachmentReserved = 0;
  std::int64_t AttachmentBytes = 0;
  std::int64_t AttachmentInFlight = 0;
  std::int64_t ChannelReservations = 0;
  std::int64_t ChannelReservedBytes = 0;
  std::int64_t ChannelInFlight = 0;
  std::int64_t ChannelRetained = 0;
  bool ChannelControlBusy = false;
  friend bool operator==(const ResourceSnapshot&, const ResourceSnapshot&) = default;
};

// What a queued answer holds until it is written: a reservation or the
// channel's control lease. Release is repeatable; only the first call counts.
class ResponseLease {
 public:
  virtual ~ResponseLease() = default;
  virtual void Release() = 0;
};

class ResourceLedger;
class ActiveRequest;

struct Classification {
  std::shared_ptr<ActiveRequest> Active;  // only with DispositionNew
  RequestDisposition Disposition = DispositionNew;
};

class Reservation final : public ResponseLease {
 public:
  Reservation(std::shared_ptr<ResourceLedger> ledger, ChannelKey key)
      : ledger_(std::move(ledger)), key_(key) {}
  // Classifies a request identifier without using up the reservation.
  // Errors: ErrClassificationRejected (bad identifier), ErrReleasedReservation,
  // ErrApplicationChannelClosed, ErrAttachmentAccountingUnavailable.
  base::Result<Classification> Classify(std::string_view requestID);
  void Release() override;

 private:
  friend class ResourceLedger;
  std::shared_ptr<ResourceLedger> ledger_;
  ChannelKey key_;
  std::mutex mu_;
  bool released_ = false;
};

class ControlLease final : public ResponseLease {
 public:
  ControlLease(std::shared_ptr<ResourceLedger> ledger, ChannelKey key)
      : ledger_(std::move(ledger)), key_(key) {}
  void Release() override;

 private:
  std::shared_ptr<ResourceLedger> ledger_;
  ChannelKey key_;
  std::mutex mu_;
  bool released_ = false;
};

class ActiveRequest {
 public:
  ActiveRequest(std::shared_ptr<ResourceLedger> ledger, ChannelKey key, std::string id)
      : ledger_(std::move(ledger)), key_(key), id_(std::move(id)) {}
  // Moves the identifier from active to retained. Errors:
  // ErrActiveRequestFinished, ErrApplicationChannelClosed (the request counts
  // as finished), ErrActiveRequestAccounting, ErrInFlightAccounting (nothing
  // changes).
  base::Error Finish();
  const std::string& RequestID() const { return id_; }

 private:
  std::shared_ptr<ResourceLedger> ledger_;
  ChannelKey key_;
  std::string id_;
  std::mutex mu_;
  bool finished_ = false;
};

class ResourceLedger final : public attachsupervisor::ResourceLedger,
                             public std::enable_shared_from_this<ResourceLedger> {
 public:
  using InvariantCallback = std::function<void(base::Error)>;

  ResourceLedger() : signal_(std::make_shared<base::Signal>()) {}

  // Errors: ErrBoundChannelRejected (zero key or attachment),
  // ErrBoundChannelQuota (registered key, 16 channels or 160 reservations),
  // ErrSupervisorAttachmentQuota (a ninth attachment),
  // ErrAttachmentChannelQuota (2 channels or 28 reservations).
  base::Error RegisterBoundChannelWithFailure(const ChannelKey& key,
                                              const AttachmentKey& attachment,
                                              InvariantCallback onFailure);
  base::Error RegisterBoundChannel(const ChannelKey& key, const AttachmentKey& attachment) {
    return RegisterBoundChannelWithFailure(key, attachment, nullptr);
  }
  // Waits while the channel, its attachment or the ledger is at its limit.
  // Errors: ErrApplicationChannelClosed, ErrAttachmentAccountingUnavailable,
  // the context's error.
  base::Result<std::shared_ptr<Reservation>> ReserveOrdinary(const base::Context& ctx,
                                                             const ChannelKey& key);
  // Waits while the channel's control lease is taken. Errors:
  // ErrApplicationChannelClosed, the context's error.
  base::Result<std::shared_ptr<ControlLease>> AcquireControl(const base::Context& ctx,
                                                             const ChannelKey& key);
  // Removes the channel with its reservations and identifiers; unknown keys
  // are ignored.
  void CloseChannel(const ChannelKey& key);
  ResourceSnapshot Snapshot(const ChannelKey& key) const;

 private:
  friend class Reservation;
  friend class ControlLease;
  friend class ActiveRequest;

  struct channelResources {
    AttachmentKey attachment{};
    std::int64_t reservations = 0;
    std::int64_t inFlight = 0;
    std::set<std::string, std::less<>> active;
    std::set<std::string, std::less<>> retained;
    std::deque<std::string> retainedOrder;
    bool closed = false;
    bool controlBusy = false;
    InvariantCallback onFailure;
  };
  struct attachmentResources {
    std::int64_t channels = 0;
    std::int64_t reservations = 0;
    std::int64_t inFlight = 0;
  };

  void signalLocked();
  // Runs `attempt` with the mutex held until it settles (anything but
  // nullopt), waiting for the next change or the context's end between tries.
  template <class T, class Attempt>
  base::Result<T> retryOnChange(const base::Context& ctx, const Attempt& attempt);
  // The channel's callback, to call once the mutex is released.
  InvariantCallback removeChannelLocked(const ChannelKey& key);
  void releaseReservation(const ChannelKey& key);
  void releaseControl(const ChannelKey& key);

  mutable std::mutex mu_;
  std::map<ChannelKey::Array, channelResources> channels_;
  std::map<AttachmentKey, attachmentResources> attachments_;
  std::int64_t reservations_ = 0;
  std::int64_t inFlight_ = 0;
  std::shared_ptr<base::Signal> signal_;
  bool signalWatched_ = false;  // a waiter took signal_ since it was installed
};

std::shared_ptr<ResourceLedger> NewResourceLedger();

}  // namespace cspapplication
