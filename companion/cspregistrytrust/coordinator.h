// The registry trust store's lock (internal to the package): one per open
// vault, shared by every Store over it through the vault's process scope.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "companion/cspregistrytrust/authority_record.h"
#include "companion/cspvault/store.h"

namespace cspregistrytrust {

// The one lock per open vault. It records its holder so that a call back
// into the store from an action, attempt, time source or guard is refused
// instead of deadlocking.
//
// It is served first come, first served: a release hands the lock to the
// longest waiter. Every call holds it, reads included, and callers come back
// for it at once; a lock that lets a running thread take it again ahead of
// the woken waiters starves some of them for milliseconds, while a queue
// bounds each wait by the holds ahead of it.
class authorityCoordinator final : public cspvault::ProcessScopeValue {
 public:
  bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

  void lock() {
    std::unique_lock guard(mu_);
    if (!held_ && queue_.empty()) {
      held_ = true;
    } else {
      waiter self;
      queue_.push_back(&self);
      self.cv.wait(guard, [&] { return self.granted; });
    }
    owner_.store(std::this_thread::get_id());
  }

  void unlock() {
    owner_.store(std::thread::id());
    std::lock_guard guard(mu_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;  // held_ stays set: the lock passes to it
    next->cv.notify_one();
  }

  // How many calls wait for the lock (tests use it).
  std::size_t waiters() const {
    std::lock_guard guard(mu_);
    return queue_.size();
  }

  // The vault identifiers of a scope's record and of its audience's legacy
  // record: digests of the scope and audience alone, kept for the few pairs
  // met last (a check often alternates between two trusts). Only the lock's
  // holder calls it.
  struct RecordIDs {
    cspvault::RecordID authority{};
    cspvault::RecordID legacyV2{};
  };
  RecordIDs recordIDs(base::ByteView scopeID, std::string_view audience) {
    for (const idMemo& m : ids_)
      if (m.filled && std::ranges::equal(m.scopeID, scopeID) && m.audience == audience)
        return m.ids;
    idMemo& slot = ids_[nextID_];
    nextID_ = (nextID_ + 1) % ids_.size();
    slot.filled = true;
    slot.scopeID = base::ToBytes(scopeID);
    slot.audience = std::string(audience);
    slot.ids = RecordIDs{AuthorityRecordID(scopeID, audience), LegacyV2RecordID(audience)};
    return slot.ids;
  }

  // The stored record last decoded, and everything its decoding read: a read
  // decodes again only when one of them differs. Only the lock's holder calls
  // it.
  std::shared_ptr<const base::Result<DecodedAuthority>> decoded(
      base::ByteView scopeID, std::string_view audience, const cspvault::LoadedRecord& loaded) {
    const auto same = [](base::ByteView a, base::ByteView b) { return std::ranges::equal(a, b); };
    if (memo_ && same(memo_->scopeID, scopeID) && memo_->audience == audience &&
        memo_->purpose == loaded.AAD.Purpose.text() &&
        memo_->schemaVersion == loaded.AAD.SchemaVersion &&
        same(memo_->recordID, loaded.AAD.RecordID.view()) &&
        same(memo_->plaintext.view(), loaded.Plaintext.view()))
      return memo_->result;
    memo_.reset();
    auto result = std::make_shared<const base::Result<DecodedAuthority>>(
        DecodeAuthorityRecord(scopeID, audience, loaded));
    memo_.emplace(decodeMemo{base::ToBytes(scopeID), std::string(audience),
                             loaded.AAD.Purpose.text(), loaded.AAD.SchemaVersion,
                             base::ToBytes(loaded.AAD.RecordID.view()),
                             base::SecretBytes(loaded.Plaintext.view()), result});
    return result;
  }

  // A check's read of a scope's record at one state of the vault (both legacy
  // records absent, the record present, and its decoding), kept with that
  // state's head. Every change of the vault (a commit, a collection, an open)
  // gives it a new head, so while the vault's head is the one kept, reading
  // again would give the same answer. Kept for the few records met last at
  // the latest head only. Only the lock's holder calls these.
  std::shared_ptr<const base::Result<DecodedAuthority>> storedAt(const cspvault::Digest32& head,
                                                                 const RecordIDs& ids) const {
    if (head != storedHead_) return nullptr;
    for (const storedMemo& m : stored_)
      if (m.decoded && m.ids.authority == ids.authority && m.ids.legacyV2 == ids.legacyV2)
        return m.decoded;
    return nullptr;
  }
  void keepStoredAt(const cspvault::Digest32& head, const RecordIDs& ids,
                    std::shared_ptr<const base::Result<DecodedAuthority>> decoded) {
    if (head != storedHead_) {
      stored_ = {};
      storedHead_ = head;
    }
    storedMemo& slot = stored_[nextStored_];
    nextStored_ = (nextStored_ + 1) % stored_.size();
    slot = storedMemo{ids, std::move(decoded)};
  }

 private:
  struct waiter {
    std::condition_variable cv;
    bool granted = false;  // under mu_
  };
  struct decodeMemo {
    base::Bytes scopeID;
    std::string audience;
    std::string purpose;
    std::uint64_t schemaVersion = 0;
    base::Bytes recordID;
    base::SecretBytes plaintext;
    std::shared_ptr<const base::Result<DecodedAuthority>> result;
  };

  struct storedMemo {
    RecordIDs ids;
    std::shared_ptr<const base::Result<DecodedAuthority>> decoded;  // null: empty slot
  };

  struct idMemo {
    bool filled = false;
    base::Bytes scopeID;
    std::string audience;
    RecordIDs ids;
  };

  mutable std::mutex mu_;
  bool held_ = false;          // under mu_
  std::deque<waiter*> queue_;  // under mu_
  std::atomic<std::thread::id> owner_{};
  std::optional<decodeMemo> memo_;   // the lock's holder only
  std::array<idMemo, 4> ids_;        // the lock's holder only
  std::size_t nextID_ = 0;           // the lock's holder only
  cspvault::Digest32 storedHead_{};  // the lock's holder only, as are the two below
  std::array<storedMemo, 4> stored_;
  std::size_t nextStored_ = 0;
};

}  // namespace cspregistrytrust
