#include "companion/cspendpointcatalog/catalog.h"

#include <algorithm>
#include <optional>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspendpointcatalog/digest_bytes.h"

namespace cspendpointcatalog {
namespace {

constexpr std::string_view kCatalogDomain = "QS endpoint catalog v1";
constexpr std::string_view kCatalogDigestLabel = "QS endpoint catalog digest v1";
constexpr std::string_view kEventDigestLabel = "QS endpoint availability event v1";

// The hashed form of a catalog; never stored.
struct catalogBody {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t CatalogVersion = 0;
  std::optional<std::vector<Entry>> Entries;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&catalogBody::Domain>(1), Field<&catalogBody::AttachmentID>(2),
                               Field<&catalogBody::BootGeneration>(3),
                               Field<&catalogBody::CatalogVersion>(4),
                               Field<&catalogBody::Entries>(5));
  }
};

using internal::allZero;
using internal::kZero;

}  // namespace

bool ValidEndpointName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEndpointName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool ValidState(std::string_view s) {
  return s == kStateAvailable || s == kStateDegraded || s == kStateDetached;
}

bool ValidReason(std::string_view r) {
  return r == kReasonRevoked || r == kReasonUserPutAway || r == kReasonTransportLost ||
         r == kReasonEndpointShutdown || r == kReasonTransportRestored ||
         r == kReasonBackgroundRestricted;
}

bool Entry::Valid() const {
  return ValidEndpointName(Endpoint) && ValidState(State) && ValidReason(Reason);
}

bool sortedUniqueEntries(const std::vector<Entry>& entries) {
  if (entries.size() > kMaxEntries) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].Valid()) return false;
    // std::string compares as unsigned bytes, shorter prefix first.
    if (i > 0 && !(entries[i - 1].Endpoint < entries[i].Endpoint)) return false;
  }
  return true;
}

std::vector<Entry> sortedEntries(const std::map<std::string, Entry>& entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& [name, e] : entries) out.push_back(e);
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.Endpoint < b.Endpoint; });
  return out;
}

base::Result<Digest> catalogDigest(const AttachmentID& attachment, const BootGeneration& boot,
                                   std::uint64_t version, const std::vector<Entry>& entries) {
  if (allZero(attachment) || allZero(boot) || !sortedUniqueEntries(entries))
    return base::Fail(ErrCatalogBody);
  catalogBody body{std::string(kCatalogDomain), attachment, boot, version, std::nullopt};
  if (!entries.empty()) body.Entries = entries;
  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256({base::AsBytes(kCatalogDigestLabel), kZero, *encoded});
}

base::Error validateEventBody(const EventBody& b) {
  const bool ok = b.Version == 1 && b.Event == kEventName && !allZero(b.AttachmentID) &&
                  !allZero(b.BootGeneration) && b.Sequence >= 1 && ValidEndpointName(b.Endpoint) &&
                  ValidState(b.State) && ValidReason(b.Reason) &&
                  b.PreviousCatalogVersion != UINT64_MAX && b.CatalogVersion >= 1 &&
                  b.CatalogVersion == b.PreviousCatalogVersion + 1 && !allZero(b.CatalogDigest) &&
                  b.EmittedAtUnixMS >= 1 && b.EmittedAtUnixMS <= kMaxUnixMS;
  return ok ? base::Error() : ErrEventBody;
}

base::Result<Digest> digestEvent(const EventBody& body) {
  if (validateEventBody(body)) return base::Fail(ErrEventBody);
  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256({base::AsBytes(kEventDigestLabel), kZero, *encoded});
}

base::Error validateEvent(const Event& event) {
  auto d = digestEvent(event.Body);
  if (!d || !base::crypto::ConstantTimeEqual(*d, event.Digest)) return ErrEventDigest;
  return base::Error();
}

}  // namespace cspendpointcatalog
