// Internal helpers shared by the record checks.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/ct.h"
#include "companion/cspenroll/records.h"

namespace cspenroll::internal {

// Equal lengths and equal bytes, compared in constant time.
inline bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

template <typename M>
bool HeaderOK(const M& m, std::string_view kind) {
  return m.Version == kVersion && m.Profile == kProfile && m.Suite == kSuite && m.Kind == kind;
}

template <typename M>
bool FiveFieldsOK(const M& m) {
  return m.TranscriptHash.size() == kDigestSize && m.OfferID.size() == kDigestSize &&
         m.EnrollmentID.size() == kDigestSize && m.CredentialIdentifier.size() == kDigestSize &&
         m.CredentialGeneration != 0;
}

// matchesConsent and sameCommonResponse: the five enrollment fields are equal.
template <typename A, typename B>
bool SameEnrollment(const A& a, const B& b) {
  // Every comparison runs, so the time does not tell which field differed.
  bool same = Same(a.TranscriptHash, b.TranscriptHash);
  same &= Same(a.OfferID, b.OfferID);
  same &= Same(a.EnrollmentID, b.EnrollmentID);
  same &= Same(a.CredentialIdentifier, b.CredentialIdentifier);
  same &= a.CredentialGeneration == b.CredentialGeneration;
  return same;
}

inline bool EmptyOr32(base::ByteView b) { return b.empty() || b.size() == kDigestSize; }

}  // namespace cspenroll::internal
