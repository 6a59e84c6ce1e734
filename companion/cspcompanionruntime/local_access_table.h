// The runtime's local access records: what the local person chose for each
// attachment of this boot, keyed by its candidate (cooperative_admission.h).
//
// Only the table's lifetime is here so far: the runtime closes it when it
// closes, after which it keeps nothing. The records and their selection come
// with the local access records themselves.
#pragma once

#include <mutex>

namespace cspcompanionruntime {

class localAccessTable {
 public:
  localAccessTable() = default;
  localAccessTable(const localAccessTable&) = delete;
  localAccessTable& operator=(const localAccessTable&) = delete;

  // Sets closed and drops every record; idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // under mu_
};

}  // namespace cspcompanionruntime
