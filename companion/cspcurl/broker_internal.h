// Helpers shared by the broker's source files.
#pragma once

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/ct.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurl/record.h"

namespace cspcurl::internal {

// 32 secret bytes wiped when they go out of scope.
struct SecretArray {
  std::array<std::uint8_t, 32> bytes{};
  SecretArray() = default;
  explicit SecretArray(const std::array<std::uint8_t, 32>& b) : bytes(b) {}
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { base::Wipe(bytes); }
};

inline ByteField bytesOf(base::ByteView v) { return ByteField(base::Bytes(v.begin(), v.end())); }

inline AttachmentID attachmentOf(const Record& r) { return first32(r.AttachmentID); }

// Constant-time equality of a stored 32-byte value with a presented one.
inline bool equal32(const ByteField& stored, base::ByteView presented) {
  return stored.size() == 32 && presented.size() == 32 &&
         base::crypto::ConstantTimeEqual(stored, presented);
}

inline bool due(const Record& r, std::uint64_t nowMS) {
  const std::uint64_t deadline = r.State == kIssued ? r.RedeemByMS : r.AbsoluteExpiresAtMS;
  return nowMS >= deadline;
}

}  // namespace cspcurl::internal
