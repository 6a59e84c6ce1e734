#include "companion/cspproductadmission/admission.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspidentity/registry_bodies.h"

namespace cspproductadmission {
namespace {

using cspproductrelease::Verified;

constexpr std::string_view kRelay = "qs-relay";
constexpr std::string_view kMobile = "qs-mobile";
constexpr std::string_view kLinePrefix = "OK ";

bool IsEndpoint(std::string_view p) {
  return p == "qs-link" || p == "qs-mobile" || p == "qs-desktop" || p == "qs-companion";
}
bool IsController(std::string_view p) {
  return p == "qs-link" || p == "qs-mobile" || p == "qs-desktop";
}
bool IsMediaTarget(std::string_view p) { return p == "qs-companion" || p == "qs-mobile"; }

bool HasAny(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

base::Error MakeRejection(std::string_view code, std::string_view rejecting,
                          std::string_view rejected, std::uint64_t minimum = 0,
                          std::uint64_t actual = 0) {
  auto r = std::make_shared<Rejection>();
  r->Code = std::string(code);
  r->RejectingProduct = std::string(rejecting);
  r->RejectedProduct = std::string(rejected);
  r->MinimumRelease = minimum;
  r->ActualRelease = actual;
  return base::Error::Typed(std::move(r));
}

base::Error rejectionFromPartner(const base::Error& err) {
  if (const auto* p = base::As<cspproductrelease::PartnerError>(err))
    return MakeRejection(p->Missing ? kCodePartnerNotSupported : kCodePartnerTooOld,
                         p->LocalProduct, p->RemoteProduct, p->Minimum, p->Actual);
  return MakeRejection(kCodeRemoteReleaseInvalid, "", "");
}

// A decoded buffer that is wiped when the check ends, on every path.
struct Decoded {
  std::optional<base::Bytes> bytes;
  ~Decoded() {
    if (bytes) base::Wipe(*bytes);
  }
};

std::string productAcknowledgement(std::string_view envelopeText, base::Error& err) {
  if (envelopeText.empty()) {
    err = ErrAcknowledgementUnavailable;
    return {};
  }
  std::string line = std::string(kLinePrefix) + std::string(envelopeText) + "\n";
  if (line.size() > kMaxAcknowledgementLine) {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(line.data()), line.size()));
    err = ErrAcknowledgement;
    return {};
  }
  return line;
}

struct BoundLine {
  std::string_view envelopeText;
  Decoded signature;
};

bool parseBoundRelayAcknowledgement(std::string_view line, BoundLine& out) {
  if (line.size() < 7 || line.size() > kMaxBoundAcknowledgementLine ||
      !line.starts_with(kLinePrefix) || !line.ends_with('\n'))
    return false;
  std::string_view inner = line.substr(kLinePrefix.size(), line.size() - kLinePrefix.size() - 1);
  std::size_t space = inner.find(' ');
  if (space == std::string_view::npos || space == 0 || space == inner.size() - 1) return false;
  std::string_view envelope = inner.substr(0, space), signature = inner.substr(space + 1);
  if (HasAny(envelope, "\r\n\t") || HasAny(signature, " \r\n\t")) return false;
  out.signature.bytes = base::DecodeBase64urlStrict(signature, 64);
  if (!out.signature.bytes || out.signature.bytes->size() != 64) return false;
  out.envelopeText = envelope;
  return true;
}

}  // namespace

std::string Rejection::Message() const {
  if (Code == kCodePartnerNotSupported)
    return fmt::format("{} does not support partner {}", RejectingProduct, RejectedProduct);
  if (Code == kCodePartnerTooOld)
    return fmt::format("{} requires {} release {} or newer; received {}", RejectingProduct,
                       RejectedProduct, MinimumRelease, ActualRelease);
  if (Code == kCodeRelayProofInvalid) return "Relay product admission proof rejected";
  return fmt::format("{} product release could not be authenticated", RejectedProduct);
}

std::string RejectionText(const Rejection* rejection) {
  return rejection ? rejection->Message() : std::string("product admission rejected");
}

base::Result<Admission> New(const Verified& local, std::span<const base::Bytes> manufacturerKeys) {
  if (local.Product().empty() || local.Release() == 0 || manufacturerKeys.empty())
    return base::Fail(ErrAdmissionUnavailable);
  for (const base::Bytes& key : manufacturerKeys)
    if (key.size() != 32) return base::Fail(ErrManufacturerRoot);
  return Admission(local,
                   std::vector<base::Bytes>(manufacturerKeys.begin(), manufacturerKeys.end()));
}

base::Result<std::string> AcknowledgementEnvelope(std::string_view line) {
  if (line.size() < 5 || line.size() > kMaxAcknowledgementLine || !line.starts_with(kLinePrefix) ||
      !line.ends_with('\n'))
    return base::Fail(ErrAcknowledgement);
  std::string_view inner = line.substr(kLinePrefix.size(), line.size() - kLinePrefix.size() - 1);
  if (inner.empty() || HasAny(inner, "\r\n\t ")) return base::Fail(ErrAcknowledgement);
  return std::string(inner);
}

base::Result<std::array<std::uint8_t, 32>> relayAcknowledgementBinding(
    std::string_view envelopeText, base::ByteView registrationDigest) {
  Decoded envelope;
  envelope.bytes = base::DecodeBase64urlStrict(envelopeText, kMaxRemoteEnvelope);
  if (!envelope.bytes || envelope.bytes->empty() || registrationDigest.size() != 32 ||
      base::crypto::IsAllZero(registrationDigest))
    return base::Fail(ErrRelayBinding);
  auto envelopeDigest = base::crypto::Sha256(*envelope.bytes);
  base::Bytes input =
      base::Concat({base::AsBytes(kRelayBindingLabel), registrationDigest, envelopeDigest});
  auto binding = base::crypto::Sha256(input);
  base::Wipe(input);
  return binding;
}

std::string Admission::Envelope() const {
  auto bytes = local_.EnvelopeBytes();
  return bytes ? base::EncodeBase64url(*bytes) : std::string();
}

base::Result<std::string> Admission::Acknowledgement() const {
  base::Error err;
  std::string line = productAcknowledgement(Envelope(), err);
  if (err) return base::Fail(err);
  return line;
}

base::Error Admission::invalidRemoteRelease(std::string_view rejectedProduct) const {
  return MakeRejection(kCodeRemoteReleaseInvalid, LocalProduct(), rejectedProduct);
}

base::Result<Verified> Admission::verifyManufacturerEnvelope(base::ByteView envelope,
                                                             std::string_view product) const {
  if (envelope.empty() || envelope.size() > kMaxRemoteEnvelope)
    return base::Fail(invalidRemoteRelease(product));
  std::optional<Verified> found;
  int matches = 0;
  for (const base::Bytes& key : keys_) {
    auto verified = cspproductrelease::Verify(envelope, key);
    if (!verified || verified->Product() != product) continue;
    ++matches;
    found = std::move(*verified);
  }
  if (matches != 1) return base::Fail(invalidRemoteRelease(product));
  return std::move(*found);
}

base::Result<Verified> Admission::verifySignedRemote(std::string_view envelopeText,
                                                     std::string_view partnerProduct) const {
  if (partnerProduct.empty() || partnerProduct == LocalProduct())
    return base::Fail(invalidRemoteRelease(partnerProduct));
  Decoded envelope;
  envelope.bytes = base::DecodeBase64urlStrict(envelopeText, kMaxRemoteEnvelope);
  if (!envelope.bytes) return base::Fail(invalidRemoteRelease(partnerProduct));
  return verifyManufacturerEnvelope(*envelope.bytes, partnerProduct);
}

base::Error Admission::VerifyRemote(std::string_view envelopeText,
                                    std::string_view partnerProduct) const {
  auto partner = verifySignedRemote(envelopeText, partnerProduct);
  if (!partner) return partner.error();
  if (base::Error err = local_.RequirePartner(*partner)) return rejectionFromPartner(err);
  if (base::Error err = partner->RequirePartner(local_)) return rejectionFromPartner(err);
  return {};
}

base::Error Admission::VerifyRemoteEnvelope(base::ByteView envelope,
                                            std::string_view partnerProduct) const {
  if (envelope.empty() || envelope.size() > kMaxRemoteEnvelope)
    return invalidRemoteRelease(partnerProduct);
  return VerifyRemote(base::EncodeBase64url(envelope), partnerProduct);
}

base::Error Admission::VerifyAcknowledgement(std::string_view line,
                                             std::string_view partnerProduct) const {
  auto text = AcknowledgementEnvelope(line);
  if (!text) return invalidRemoteRelease(partnerProduct);
  return VerifyRemote(*text, partnerProduct);
}

base::Error Admission::verifyRelayRemote(std::string_view envelopeText) const {
  auto relay = verifySignedRemote(envelopeText, kRelay);
  if (!relay) return relay.error();
  if (base::Error err = local_.RequirePartner(*relay)) return rejectionFromPartner(err);
  return {};
}

base::Error Admission::VerifyRelayAcknowledgement(std::string_view line) const {
  auto text = AcknowledgementEnvelope(line);
  if (!text) return invalidRemoteRelease(kRelay);
  return verifyRelayRemote(*text);
}

base::Error Admission::VerifyBoundRelayAcknowledgement(std::string_view line,
                                                       std::string_view partnerProduct,
                                                       base::ByteView registrationDigest,
                                                       base::ByteView relayKey) const {
  BoundLine bound;
  if (!parseBoundRelayAcknowledgement(line, bound))
    return MakeRejection(kCodeRelayProofInvalid, LocalProduct(), partnerProduct);
  if (partnerProduct != kRelay) return invalidRemoteRelease(partnerProduct);
  if (base::Error err = verifyRelayRemote(bound.envelopeText)) return err;
  auto binding = relayAcknowledgementBinding(bound.envelopeText, registrationDigest);
  if (!binding) return binding.error();
  if (cspidentity::VerifyRelayProductAcknowledgementSignature(*bound.signature.bytes, relayKey,
                                                              *binding))
    return MakeRejection(kCodeRelayProofInvalid, LocalProduct(), kRelay);
  return {};
}

base::Result<std::string> Admission::RelayNodeAcknowledgement(base::ByteView envelope) const {
  if (LocalProduct() != kRelay) return base::Fail(invalidRemoteRelease(kRelay));
  auto node = verifyManufacturerEnvelope(envelope, kRelay);
  if (!node) return base::Fail(node.error());
  base::Error err;
  std::string line = productAcknowledgement(base::EncodeBase64url(envelope), err);
  if (err) return base::Fail(err);
  return line;
}

base::Result<Verified> Admission::AccountEndpointRelease(base::ByteView envelope) const {
  if (LocalProduct() != kRelay || envelope.empty() || envelope.size() > kMaxRemoteEnvelope)
    return base::Fail(invalidRemoteRelease("endpoint"));
  std::optional<Verified> found;
  int matches = 0;
  for (const base::Bytes& key : keys_) {
    auto verified = cspproductrelease::Verify(envelope, key);
    if (!verified || !IsEndpoint(verified->Product())) continue;
    ++matches;
    found = std::move(*verified);
  }
  if (matches != 1) return base::Fail(invalidRemoteRelease("endpoint"));
  return std::move(*found);
}

base::Error Admission::VerifyMediaSessionProducts(base::ByteView targetEnvelope,
                                                  std::string_view targetProduct,
                                                  base::ByteView controllerEnvelope,
                                                  std::string_view controllerProduct) const {
  if (LocalProduct() != kRelay || !IsMediaTarget(targetProduct) ||
      !IsController(controllerProduct) || controllerProduct == targetProduct ||
      targetEnvelope.empty() || targetEnvelope.size() > kMaxRemoteEnvelope ||
      controllerEnvelope.empty() || controllerEnvelope.size() > kMaxRemoteEnvelope)
    return MakeRejection(kCodeRemoteReleaseInvalid, LocalProduct(), "");
  auto target = verifySignedRemote(base::EncodeBase64url(targetEnvelope), targetProduct);
  if (!target) return target.error();
  auto controller =
      verifySignedRemote(base::EncodeBase64url(controllerEnvelope), controllerProduct);
  if (!controller) return controller.error();
  for (base::Error err : {target->RequirePartner(*controller), controller->RequirePartner(*target),
                          target->RequirePartner(local_), controller->RequirePartner(local_)})
    if (err) return rejectionFromPartner(err);
  return {};
}

base::Result<Verified> Admission::MobileRendezvousEndpointRelease(base::ByteView envelope) const {
  if (!IsController(LocalProduct())) return base::Fail(invalidRemoteRelease(kMobile));
  return verifyManufacturerEnvelope(envelope, kMobile);
}

}  // namespace cspproductadmission
