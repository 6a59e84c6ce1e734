#include "companion/csppresentation/package.h"

#include "base/hash.h"
#include "companion/csppresentation/wire.h"

namespace csppresentation {
namespace {

bool Base64urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool compactShape(std::string_view text) {
  if (text.empty() || text.size() > kMaxPresentationBytes) return false;
  int dots = 0;
  char previous = '.';
  for (char c : text) {
    if (c == '.') {
      if (previous == '.' || ++dots > 2) return false;  // an empty part or a fourth
    } else if (!Base64urlChar(c)) {
      return false;
    }
    previous = c;
  }
  return dots == 2 && previous != '.';
}

bool validImageBytes(const base::NullableBytes& image) {
  return image.IsNull() || (!image.empty() && image.size() <= kMaxImageBytes);
}

Package::~Package() { WipeAll(encoding_); }

Package::Package(const Package& other) : encoding_(other.encoding_) {}

Package::Package(Package&& other) noexcept : encoding_(std::move(other.encoding_)) {}

Package& Package::operator=(const Package& other) {
  if (this != &other) {
    WipeAll(encoding_);
    encoding_ = other.encoding_;
  }
  return *this;
}

Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    WipeAll(encoding_);
    encoding_ = std::move(other.encoding_);
  }
  return *this;
}

std::array<std::uint8_t, 32> Package::SHA256() const { return base::crypto::Sha256(encoding_); }

base::Result<Contents> Package::UnverifiedContents() const {
  wirePackage wire;
  if (empty() || cspwire::UnmarshalExact(encoding_, wire)) return base::Fail(ErrPresentation);
  return Contents{std::move(wire.Presentation), std::move(wire.Images.Avatar),
                  std::move(wire.Images.CompanyLogo)};
}

std::string Package::String() const { return "Telvora presentation package [redacted]"; }

void PrintTo(const Package& package, std::ostream* os) { *os << package.String(); }

std::ostream& operator<<(std::ostream& os, const Package& package) {
  PrintTo(package, &os);
  return os;
}

base::Result<Package> New(std::string_view presentation, const base::NullableBytes& avatar,
                          const base::NullableBytes& companyLogo) {
  if (!compactShape(presentation) || !validImageBytes(avatar) || !validImageBytes(companyLogo))
    return base::Fail(ErrPresentation);
  wirePackage wire{kVersion, std::string(presentation), {avatar, companyLogo}};
  auto encoding = cspwire::Marshal(wire);
  if (!encoding) return base::Fail(ErrPresentation);
  auto package = Parse(*encoding);
  WipeAll(*encoding);
  return package;
}

base::Result<Package> Parse(base::ByteView encoding) {
  if (encoding.empty() || encoding.size() > kMaxPackageBytes) return base::Fail(ErrPresentation);
  wirePackage wire;
  if (cspwire::UnmarshalExact(encoding, wire)) return base::Fail(ErrPresentation);
  if (wire.Version != kVersion || !compactShape(wire.Presentation) ||
      !validImageBytes(wire.Images.Avatar) || !validImageBytes(wire.Images.CompanyLogo))
    return base::Fail(ErrPresentation);
  return Package(base::ToBytes(encoding));
}

}  // namespace csppresentation
