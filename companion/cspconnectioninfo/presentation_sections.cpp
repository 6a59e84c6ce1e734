#include "companion/cspconnectioninfo/presentation_sections.h"

#include <unicode/uchar.h>

#include <map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/csppresentation/package.h"

namespace cspconnectioninfo {
namespace {

constexpr std::size_t kMaxExtensionsBytes = 2048;
constexpr std::size_t kMaxExtensionMembers = 32;
constexpr std::size_t kMaxExtensionElements = 128;
constexpr std::size_t kMaxCritical = 8;
constexpr int kMaxExtensionDepth = 4;
constexpr std::size_t kMaxIdentityBytes = 256;
constexpr std::size_t kMaxDescriptorBytes = 2048;
constexpr std::string_view kIdentityExtension = "identity_verification.v1";

std::string_view TrimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// `value` read as the only member of a one-member object, which lets the
// strict object reader check a value of any kind.
template <typename T>
bool ReadAlone(std::string_view value, T& out) {
  std::string wrapped = "{\"v\":" + std::string(value) + "}";
  std::map<std::string, T> one;
  if (cspwire::DecodeJSONObject(wrapped, wrapped.size(), one) || one.size() != 1) return false;
  auto it = one.find("v");
  if (it == one.end()) return false;
  out = std::move(it->second);
  return true;
}

bool ExtensionObject(std::string_view value, int depth) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(value, kMaxExtensionsBytes, members) ||
      members.size() > kMaxExtensionMembers)
    return false;
  for (const auto& [name, raw] : members)
    if (!presentationExtensionKey(name) || !presentationExtensionValue(raw.Text, depth + 1))
      return false;
  return true;
}

struct identityObject {
  bool Verified = false;
  std::uint64_t VerifiedAtS = 0;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&identityObject::Verified>("verified"),
                                cspwire::JSONMember<&identityObject::VerifiedAtS>("verified_at_s"));
  }
};

struct imageDescriptor {
  std::string Kind, SHA256, MediaType;
  std::uint64_t Width = 0, Height = 0, SizeBytes = 0;
  static constexpr auto JSONFields() {
    using I = imageDescriptor;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&I::Kind>("kind"), JSONMember<&I::SHA256>("sha256"),
                                JSONMember<&I::MediaType>("media_type"),
                                JSONMember<&I::Width>("width"), JSONMember<&I::Height>("height"),
                                JSONMember<&I::SizeBytes>("size_bytes"));
  }
};

}  // namespace

bool presentationText(std::string_view text, std::size_t maxCodePoints, bool required) {
  std::size_t count = 0, pos = 0;
  bool onlySpace = true;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) return false;
    if (++count > maxCodePoints) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
        u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR)
      return false;
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) onlySpace = false;
  }
  return !required || !onlySpace;
}

bool presentationExtensionKey(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

bool presentationExtensionValue(std::string_view value, int depth) {
  if (depth > kMaxExtensionDepth) return false;
  value = TrimJSONSpace(value);
  if (value.empty()) return false;
  switch (value.front()) {
    case '"': {
      std::string text;
      return ReadAlone(value, text);
    }
    case '[': {
      std::vector<cspwire::JSONRaw> elements;
      if (!ReadAlone(value, elements) || elements.size() > kMaxExtensionElements) return false;
      for (const auto& element : elements)
        if (!presentationExtensionValue(element.Text, depth + 1)) return false;
      return true;
    }
    case '{':
      return ExtensionObject(value, depth);
    default: {
      if (value == "true" || value == "false" || value == "null") return true;
      std::int64_t number = 0;
      return ReadAlone(value, number);
    }
  }
}

base::Result<bool> presentationExtensions(std::string_view extensions,
                                          const std::vector<std::string>& critical) {
  const auto rejected = base::Fail(csppresentation::ErrPresentation);
  std::map<std::string, cspwire::JSONRaw> members;
  if (extensions.size() > kMaxExtensionsBytes ||
      cspwire::DecodeJSONObject(extensions, kMaxExtensionsBytes, members) ||
      members.size() > kMaxExtensionMembers || critical.size() > kMaxCritical)
    return rejected;
  for (std::size_t i = 1; i < critical.size(); ++i)
    if (critical[i] < critical[i - 1]) return rejected;
  for (const auto& [name, raw] : members)
    if (!presentationExtensionKey(name) || !presentationExtensionValue(raw.Text, 1))
      return rejected;
  for (std::size_t i = 0; i < critical.size(); ++i)
    if (!presentationExtensionKey(critical[i]) || (i > 0 && critical[i] == critical[i - 1]) ||
        !members.contains(critical[i]))
      return rejected;
  return critical.empty();
}

bool presentationObject(std::string_view data, std::size_t bound,
                        std::initializer_list<std::string_view> nullable,
                        std::initializer_list<std::string_view> required) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(data, bound, members) || members.size() != required.size())
    return false;
  for (std::string_view name : required) {
    auto it = members.find(std::string(name));
    if (it == members.end()) return false;
    if (it->second.Text == "null" &&
        std::find(nullable.begin(), nullable.end(), name) == nullable.end())
      return false;
  }
  return true;
}

std::optional<IdentityMark> presentationIdentity(std::string_view extensions,
                                                 std::uint64_t issuedAtS) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(extensions, kMaxExtensionsBytes, members)) return std::nullopt;
  auto it = members.find(std::string(kIdentityExtension));
  if (it == members.end()) return IdentityMark{};
  identityObject mark;
  if (cspwire::RequireJSONObjectFields(it->second.Text, kMaxIdentityBytes,
                                       {"verified", "verified_at_s"}) ||
      cspwire::DecodeJSONObject(it->second.Text, kMaxIdentityBytes, mark) || !mark.Verified ||
      mark.VerifiedAtS < 1 || mark.VerifiedAtS > issuedAtS)
    return std::nullopt;
  return IdentityMark{
      true, base::WallTime::FromUnixMillis(static_cast<std::int64_t>(mark.VerifiedAtS) * 1000)};
}

base::Result<std::optional<rasterimage::Image>> presentationImage(std::string_view descriptor,
                                                                  const base::NullableBytes& bytes,
                                                                  std::string_view kind) {
  const auto rejected = base::Fail(csppresentation::ErrPresentation);
  if (TrimJSONSpace(descriptor) == "null") {
    if (!bytes.IsNull()) return rejected;
    return std::optional<rasterimage::Image>{};
  }
  imageDescriptor d;
  if (cspwire::RequireJSONObjectFields(
          descriptor, kMaxDescriptorBytes,
          {"kind", "sha256", "media_type", "width", "height", "size_bytes"}) ||
      cspwire::DecodeJSONObject(descriptor, kMaxDescriptorBytes, d))
    return rejected;
  const std::size_t length = bytes.IsNull() ? 0 : bytes.size();
  if (d.Kind != kind || d.MediaType != "image/png" || d.Width < 1 ||
      d.Width > rasterimage::kMaxSide || d.Height < 1 || d.Height > rasterimage::kMaxSide ||
      d.SizeBytes < 1 || d.SizeBytes > rasterimage::kMaxPNGBytes || d.SizeBytes != length)
    return rejected;
  if (d.SHA256 != base::EncodeBase64url(base::crypto::Sha256(bytes.view()))) return rejected;
  auto header = rasterimage::ReadPNGHeader(bytes.view());
  if (!header || header->Width != d.Width || header->Height != d.Height) return rejected;
  auto image = rasterimage::DecodePNG(bytes.view());
  if (!image || image->Width != d.Width || image->Height != d.Height) return rejected;
  return std::optional<rasterimage::Image>(std::move(*image));
}

}  // namespace cspconnectioninfo
