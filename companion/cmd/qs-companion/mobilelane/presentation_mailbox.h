// The controller presentation mailbox: notices that wait for the lane's next
// "poll", one per connection label.
//
// Notices are handed out one per poll in the order their labels first
// arrived; an offer for a label that waits already replaces its notice in
// place. At most 32 labels that were never handed out wait at once (a label
// handed out before may always wait again), and the last 32 labels handed
// out are remembered, so the mailbox stays small whatever the product runs
// offer. Cards are copied under the lock; encoding happens after poll().
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"

namespace mobilelane {

struct PresentationNoticeValue {
  std::uint64_t Version = 0;
  std::string ConnectionLabel;
  std::optional<MobilePresentationCard> Card;
};

class presentationMailbox {
 public:
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::size_t kRemembered = 32;

  // Stores a copy of the notice as the label's waiting one, or drops it
  // when 32 never-displayed labels wait and this one is new too.
  void offer(std::uint64_t version, std::string_view label,
             const std::optional<MobilePresentationCard>& card);
  // The oldest waiting notice, now remembered as displayed; none when none
  // waits.
  std::optional<PresentationNoticeValue> poll();

 private:
  bool displayedLocked(std::string_view label) const;

  std::mutex mu_;
  std::map<std::string, PresentationNoticeValue, std::less<>> pending_;
  std::deque<std::string> order_;
  std::deque<std::string> displayed_;
};

// "^[A-Z2-7]{5}-[A-Z2-7]{5}$".
bool ValidConnectionLabel(std::string_view label);

}  // namespace mobilelane
