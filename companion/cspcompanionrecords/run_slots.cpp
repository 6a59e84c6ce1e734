#include "companion/cspcompanionrecords/run_slots.h"

#include <algorithm>

#include "companion/cspconnectioninfo/ip_address.h"

namespace cspcompanionrecords {

runSlots::runSlots(int limit) : limit_(limit), share_(std::max(1, limit / 2)) {}

runSlots::Admission runSlots::admit(const std::shared_ptr<cspcarrier::Conn>& connection) {
  std::string address = cspconnectioninfo::FormatIPAddress(connection->RemoteAddr().ip);
  std::lock_guard lock(mu_);
  Admission out;
  int& unauthenticated = unauthenticated_[address];
  if (unauthenticated >= share_) {
    // Ids grow with admission: the first silent one found is the oldest.
    auto oldest = std::find_if(held_.begin(), held_.end(), [&](const auto& held) {
      return held.second.unauthenticated && !held.second.spoken && held.second.address == address;
    });
    if (oldest == held_.end()) return out;
    out.evicted = oldest->second.connection.lock();
    held_.erase(oldest);
    --unauthenticated;
  } else if (static_cast<int>(held_.size()) >= limit_) {
    if (unauthenticated == 0) unauthenticated_.erase(address);
    return out;
  }
  out.id = ++next_;
  ++unauthenticated;
  held_.emplace(out.id, entry{std::move(address), connection, true, false});
  return out;
}

void runSlots::firstMessage(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = held_.find(id); it != held_.end()) it->second.spoken = true;
}

void runSlots::authenticated(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(id);
  if (it == held_.end() || !it->second.unauthenticated) return;
  it->second.unauthenticated = false;
  if (--unauthenticated_[it->second.address] == 0) unauthenticated_.erase(it->second.address);
}

void runSlots::release(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = held_.find(id);
  if (it == held_.end()) return;
  if (it->second.unauthenticated && --unauthenticated_[it->second.address] == 0)
    unauthenticated_.erase(it->second.address);
  held_.erase(it);
}

}  // namespace cspcompanionrecords
