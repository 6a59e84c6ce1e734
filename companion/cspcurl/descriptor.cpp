#include "companion/cspcurl/descriptor.h"

#include <re2/re2.h>

#include <algorithm>
#include <ostream>

#include "base/ct.h"
#include "base/encoding.h"

namespace cspcurl {
namespace {

const RE2& identifierPattern() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_.:-]{0,127}$");
  return re;
}

const RE2& capabilityPattern() {
  static const RE2 re("^[a-z][a-z0-9_.-]{0,63}$");
  return re;
}

// Compiled when the package is loaded, not on first use.
[[maybe_unused]] const bool patternsCompiled = (identifierPattern(), capabilityPattern(), true);

bool matches(const RE2& re, std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

void wipeText(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

BindingRecord ToBindingRecord(const Binding& b) {
  return {b.EndpointID, b.SPKIPin, b.Audience, b.Route,
          ByteField(base::Bytes(b.BootGeneration.begin(), b.BootGeneration.end()))};
}

void Descriptor::WipeSecret() { wipeText(Secret); }
void AttachmentBearer::WipeSecret() { wipeText(Secret); }

void PrintTo(const Descriptor& d, std::ostream* os) {
  *os << "curl descriptor " << d.AttachmentID << " for " << d.EndpointID << "/" << d.Route
      << " [redacted]";
}

void PrintTo(const AttachmentBearer& b, std::ostream* os) {
  *os << "curl bearer " << b.AttachmentID << " for " << b.EndpointID << "/" << b.Route
      << " [redacted]";
}

base::Error validateBinding(const Binding& b) {
  if (!matches(identifierPattern(), b.EndpointID) || !matches(identifierPattern(), b.Audience) ||
      !matches(identifierPattern(), b.Route) || base::crypto::IsAllZero(b.BootGeneration) ||
      b.SPKIPin.size() < 16 || b.SPKIPin.size() > 128)
    return ErrBindingRejected;
  return base::Error();
}

BindingFromRecord bindingFromRecord(const BindingRecord& r) {
  BindingFromRecord out;
  if (r.BootGeneration.size() != 16) {
    out.Err = ErrBindingRejected;
    return out;
  }
  out.Binding = {r.EndpointID, r.SPKIPin, r.Audience, r.Route, {}};
  std::copy(r.BootGeneration.begin(), r.BootGeneration.end(), out.Binding.BootGeneration.begin());
  out.Err = validateBinding(out.Binding);
  return out;
}

base::Result<std::vector<std::string>> canonicalCapabilities(const std::vector<std::string>& list) {
  std::vector<std::string> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty() || sorted.size() > kMaxCapabilities)
    return std::unexpected(ErrCapabilitiesRejected);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!matches(capabilityPattern(), sorted[i]) || (i > 0 && sorted[i] == sorted[i - 1]))
      return std::unexpected(ErrCapabilitiesRejected);
  }
  return sorted;
}

bool isCanonical(const std::vector<std::string>& list) {
  auto canonical = canonicalCapabilities(list);
  return canonical && *canonical == list;
}

bool containsAll(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  std::size_t j = 0;
  for (const auto& want : inner) {
    while (j < outer.size() && outer[j] < want) ++j;
    if (j == outer.size() || outer[j] != want) return false;
  }
  return true;
}

base::Result<Hash32> descriptorDigest(const Descriptor& d) {
  Descriptor copy = d;
  copy.WipeSecret();
  auto encoded = cspwire::Marshal(copy);
  if (!encoded) return std::unexpected(encoded.error());
  return base::crypto::Sha256(*encoded);
}

base::Result<std::array<std::uint8_t, 32>> decode32(std::string_view text) {
  auto decoded = base::DecodeBase64urlStrict(text, 32);
  if (!decoded || decoded->size() != 32) {
    if (decoded) base::Wipe(*decoded);
    return std::unexpected(ErrSecretRejected);
  }
  // Built in the result itself, so no stack copy of a secret is left behind.
  base::Result<std::array<std::uint8_t, 32>> out(std::in_place);
  std::copy(decoded->begin(), decoded->end(), out->begin());
  base::Wipe(*decoded);
  return out;
}

base::Result<BootGeneration> decode16(std::string_view text) {
  auto decoded = base::DecodeBase64urlStrict(text, 16);
  if (!decoded || decoded->size() != 16) return std::unexpected(ErrBootGenerationRejected);
  BootGeneration out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

base::Result<AttachmentID> DescriptorAttachmentID(const Descriptor& d) {
  auto id = decode32(d.AttachmentID);
  if (!id || base::crypto::IsAllZero(*id)) return std::unexpected(ErrAttachmentIDRejected);
  return *id;
}

void random32(base::Random& random, std::array<std::uint8_t, 32>& out) { random.Fill(out); }

Hash32 secretHash(base::ByteView rawSecret) { return base::crypto::Sha256(rawSecret); }

std::uint64_t unixMS(Instant t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

bool validTime(Instant t) { return unixMS(t) > 0; }

}  // namespace cspcurl
