#include "companion/cmd/qs-companion/mobilelane/presentation_mailbox.h"

#include <algorithm>

namespace mobilelane {

bool ValidConnectionLabel(std::string_view label) {
  if (label.size() != 11 || label[5] != '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (i == 5) continue;
    char c = label[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

bool presentationMailbox::displayedLocked(std::string_view label) const {
  return std::find(displayed_.begin(), displayed_.end(), label) != displayed_.end();
}

void presentationMailbox::offer(std::uint64_t version, std::string_view label,
                                const std::optional<MobilePresentationCard>& card) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(label);
  if (it == pending_.end()) {
    if (!displayedLocked(label)) {
      std::size_t fresh = 0;
      for (const auto& [waiting, notice] : pending_)
        if (!displayedLocked(waiting)) ++fresh;
      if (fresh >= kMaxWaiting) return;
    }
    order_.emplace_back(label);
    it = pending_.emplace(std::string(label), PresentationNoticeValue{}).first;
  }
  it->second.Version = version;
  it->second.ConnectionLabel = std::string(label);
  it->second.Card = card;  // a deep copy: the card owns its image bytes
}

std::optional<PresentationNoticeValue> presentationMailbox::poll() {
  std::lock_guard lock(mu_);
  if (order_.empty()) return std::nullopt;
  std::string label = std::move(order_.front());
  order_.pop_front();
  auto it = pending_.find(label);
  std::optional<PresentationNoticeValue> out(std::move(it->second));
  pending_.erase(it);
  if (!displayedLocked(label)) {
    if (displayed_.size() >= kRemembered) displayed_.pop_front();
    displayed_.push_back(std::move(label));
  }
  return out;
}

}  // namespace mobilelane
