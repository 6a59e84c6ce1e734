#include "companion/cspsupervisor/consent_records.h"

#include <algorithm>

#include "base/hash.h"

namespace cspsupervisor {

namespace {

// The longest list of a consent record (capabilities, classifications).
constexpr std::size_t kMaxConsentListItems = 256;

bool BytewiseLess(std::string_view a, std::string_view b) {
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

Hash32 consentRecordDigest(base::ByteView encoded) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256(
      {base::AsBytes(kConsentRecordDomain), base::ByteView(&zero, 1), encoded});
}

base::Result<Hash32> EffectiveGrantDigest(base::ByteView canonicalGrant) {
  if (canonicalGrant.empty() || canonicalGrant.size() > kMaxCanonicalGrant)
    return base::Fail(ErrCanonicalEffectiveGrant);
  const std::uint8_t zero = 0;
  return base::crypto::Sha256(
      {base::AsBytes(kEffectiveGrantDomain), base::ByteView(&zero, 1), canonicalGrant});
}

EffectiveConsent cloneEffectiveConsent(const EffectiveConsent& consent) { return consent; }

PreparedConsent clonePreparedConsent(const PreparedConsent& prepared) { return prepared; }

bool sortedUniqueStrings(std::span<const std::string> list, std::size_t maximum) {
  if (list.size() > maximum) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || list[i].size() > kMaxConsentListEntry) return false;
    if (i > 0 && !BytewiseLess(list[i - 1], list[i])) return false;
  }
  return true;
}

bool sortedClassifications(std::span<const CapabilityClassification> list) {
  if (list.size() > kMaxConsentClassifications) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].Capability.empty()) return false;
    if (std::ranges::find(kCapabilityClasses, std::string_view(list[i].Class)) ==
        std::end(kCapabilityClasses))
      return false;
    if (i > 0 && !BytewiseLess(list[i - 1].Capability, list[i].Capability)) return false;
  }
  return true;
}

std::uint64_t durationMilliseconds(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

base::Error unmarshalConsentRecordExact(base::ByteView data, ConsentRecord& target) {
  if (data.empty()) return cspwire::ErrCborEmpty;
  target = ConsentRecord{};
  cspwire::CborReader r(data, kMaxConsentListItems);
  if (!cspwire::CborCodec<ConsentRecord>::Decode(r, target))
    return cspwire::detail::DecoderError(r.error());
  if (!r.AtEnd()) return cspwire::detail::DecoderError("data after the first item");
  auto again = cspwire::Marshal(target);
  if (!again) return base::Wrap(again.error(), "deterministic CBOR re-encode failed");
  if (!std::ranges::equal(*again, data)) return cspwire::ErrCborNonCanonical;
  return base::Error();
}

}  // namespace cspsupervisor

namespace cspwire {

void CborCodec<cspsupervisor::CapabilityClassification>::Encode(
    CborWriter& w, const cspsupervisor::CapabilityClassification& v) {
  w.Head(4, 2);
  w.Text(v.Capability);
  w.Text(v.Class);
}

bool CborCodec<cspsupervisor::CapabilityClassification>::Decode(
    CborReader& r, cspsupervisor::CapabilityClassification& v) {
  std::size_t n = 0;
  if (!r.BeginArray(n)) return false;
  if (n != 2) return r.Fail("classification is not a pair");
  if (!r.ReadText(v.Capability) || !r.ReadText(v.Class)) return false;
  r.EndContainer();
  return true;
}

void CborCodec<cspsupervisor::ResourceQuota>::Encode(CborWriter& w,
                                                     const cspsupervisor::ResourceQuota& v) {
  w.Head(4, 4);
  w.Uint(v.MaximumProcesses);
  w.Uint(v.MaximumQueuedCalls);
  w.Uint(v.MaximumOutputBytes);
  w.Uint(v.MaximumArtifactBytes);
}

bool CborCodec<cspsupervisor::ResourceQuota>::Decode(CborReader& r,
                                                     cspsupervisor::ResourceQuota& v) {
  std::size_t n = 0;
  if (!r.BeginArray(n)) return false;
  if (n != 4) return r.Fail("resource quota is not four counts");
  if (!r.ReadUint(v.MaximumProcesses) || !r.ReadUint(v.MaximumQueuedCalls) ||
      !r.ReadUint(v.MaximumOutputBytes) || !r.ReadUint(v.MaximumArtifactBytes))
    return false;
  r.EndContainer();
  return true;
}

}  // namespace cspwire
