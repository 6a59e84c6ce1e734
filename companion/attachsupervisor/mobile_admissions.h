// MobileAdmissionTable: the operation admission leases the Mobile gate has
// handed out in one boot, their numbering and the admission signal.
//
// The supervisor's start empties it, its waiting inventory counts it and its
// emergency stop fires the signal; the gate (mobile_gate.cpp) files and
// releases leases and the detach drain waits on the signal. Each keeps to
// this interface, so the supervisor's lifecycle never reaches into the gate's
// code and the gate never into the lifecycle's.
//
// Not synchronised: every call runs under the supervisor lock, exclusively
// for the mutating ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/sync.h"

namespace attachsupervisor {

class OperationAdmissionLease;

class MobileAdmissionTable {
 public:
  using Leases = std::map<std::uint64_t, std::shared_ptr<OperationAdmissionLease>>;

  MobileAdmissionTable();

  // Forgets every lease, numbers again from 1 and replaces the signal without
  // firing it (a new boot: nobody waits on the old one's table).
  void Reset();

  // The next admission number, taken; nothing once the numbers are spent
  // (the table then stays spent until Reset).
  std::optional<std::uint64_t> TakeNumber();
  void Add(std::uint64_t id, std::shared_ptr<OperationAdmissionLease> lease);
  // Removes the lease filed under `id` when it is `lease`; whether it was.
  // Does not fire the signal: the caller fires it once per change.
  bool Remove(std::uint64_t id, const OperationAdmissionLease* lease);

  bool Contains(std::uint64_t id) const { return leases_.contains(id); }
  std::size_t Count() const { return leases_.size(); }
  Leases::const_iterator begin() const { return leases_.begin(); }
  Leases::const_iterator end() const { return leases_.end(); }

  // Fires the current signal and puts a new one in its place.
  void SignalChanged();
  // The current signal: notified at the next SignalChanged.
  std::shared_ptr<const base::Signal> Signal() const { return signal_; }

 private:
  friend class CompanionSupervisorTestPeer;

  Leases leases_;
  std::uint64_t lastID_ = 0;
  std::shared_ptr<base::Signal> signal_;
};

}  // namespace attachsupervisor
