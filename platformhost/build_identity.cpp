#include "platformhost/build_identity.h"

#include "base/bytes.h"
#include "base/hash.h"
#include "platformhost/bounded_file.h"

namespace platformhost {
namespace {

bool LowerHex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool PrintableASCII(const std::string& s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// A string member looked up ignoring case: absent or null is empty, another
// kind is a decoding failure.
bool StringMember(const base::ClassicObject& manifest, std::string_view name, std::string& out) {
  const base::ClassicValue* v = manifest.Find(name, base::ClassicMatch::kIgnoreCase);
  if (v == nullptr || v->IsNull()) {
    out.clear();
    return true;
  }
  if (const auto* s = v->AsString()) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

base::Result<CompanionBuild> companionBuildIdentity(const std::string& manifestPath,
                                                    const std::string& artifactDelivery,
                                                    const std::function<void()>& hook) {
  auto bytes =
      readBoundedRegularFileObserved(manifestPath, kManifestMinBytes, kManifestMaxBytes, hook);
  if (!bytes) return base::Fail(ErrManifestUnavailable);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto manifest = base::ReadClassicObject(text);
  if (!manifest) return base::Fail(ErrBuildIdentityInvalid);

  std::string format, sourceCommit, trust, realm;
  if (!StringMember(*manifest, "format", format) ||
      !StringMember(*manifest, "source_commit", sourceCommit) ||
      !StringMember(*manifest, "product_public_trust_sha256", trust) ||
      !StringMember(*manifest, "product_realm", realm))
    return base::Fail(ErrBuildIdentityInvalid);
  bool productTrust = !trust.empty();
  bool realmOk =
      productTrust ? !realm.empty() && realm.size() <= 128 && PrintableASCII(realm) : realm.empty();
  if (format != "quorvel-stack-native-runtime-v1" || !LowerHex(sourceCommit, 40) ||
      (productTrust && !LowerHex(trust, 64)) || !realmOk)
    return base::Fail(ErrBuildIdentityInvalid);
  if (artifactDelivery != "embedded" && artifactDelivery != "development_override")
    return base::Fail(ErrBuildIdentityInvalid);

  CompanionBuild build;
  build.identity.Set("source_sha", base::ClassicValue::String(sourceCommit));
  build.identity.Set("artifact_set",
                     base::ClassicValue::String(base::ToHex(base::crypto::Sha256(*bytes))));
  build.identity.Set("channel", base::ClassicValue::String("debug"));
  build.identity.Set("artifact_delivery", base::ClassicValue::String(artifactDelivery));
  build.identity.Set("product_realm", base::ClassicValue::String(realm));
  build.productTrust = productTrust;
  build.realm = realm;
  return build;
}

}  // namespace platformhost
