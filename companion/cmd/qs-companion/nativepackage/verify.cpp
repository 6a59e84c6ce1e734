// The package verification in its fixed order, and the re-verification before
// each process start.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ct.h"
#include "companion/cmd/qs-companion/nativepackage/manifest_internal.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/platform/path.h"

#ifndef QS_PRODUCT_NATIVE_MANIFEST_SHA256
#define QS_PRODUCT_NATIVE_MANIFEST_SHA256 ""
#endif

namespace nativepackage {
namespace {

// The listed entries as the role rules see them. Every role path lies under
// "bin/", so only those entries are indexed; the interpreter and the core
// are looked up once each.
class Listing {
 public:
  explicit Listing(const Manifest& m) : manifest_(m) {
    for (const ManifestEntry& e : m.files) {
      if (e.path.starts_with("bin/")) {
        entries_.push_back(ListedEntry{e.path, e.type == "file", e.executable});
      }
    }
    for (const ListedEntry& e : entries_) byPath_.emplace(e.path, &e);
  }
  // The "bin/" entries: all that the streaming roles look at.
  const std::vector<ListedEntry>& entries() const { return entries_; }
  std::optional<ListedEntry> find(std::string_view path) const {
    if (path.starts_with("bin/")) {
      const auto it = byPath_.find(path);
      if (it == byPath_.end()) return std::nullopt;
      return *it->second;
    }
    for (const ManifestEntry& e : manifest_.files) {
      if (e.path == path) return ListedEntry{e.path, e.type == "file", e.executable};
    }
    return std::nullopt;
  }
  bool executableFile(std::string_view path) const {
    const std::optional<ListedEntry> e = find(path);
    return e && e->file && e->executable;
  }

 private:
  const Manifest& manifest_;
  std::vector<ListedEntry> entries_;
  std::unordered_map<std::string_view, const ListedEntry*> byPath_;
};

base::Result<VerifiedProductNativePackage> verifyDecoded(const std::string& manifestPath,
                                                         std::string_view expected,
                                                         const Manifest& m) {
  const std::string root = platform::ParentPath(manifestPath);
  if (base::Error err = verifyProductNativeManifestTree(root, m)) return base::Fail(err);
  const Listing listing(m);
  VerifiedProductNativePackage p;

  base::Result<std::string> python = productManifestPath(root, m.python);
  if (!python || !listing.executableFile(m.python)) return base::Fail(ErrPythonRole);
  base::Result<std::string> core = productManifestPath(root, m.core);
  const std::optional<ListedEntry> coreEntry = listing.find(m.core);
  if (!core || !coreEntry || !coreEntry->file) return base::Fail(ErrCoreRole);

  if (listing.executableFile(kE2EEPath)) {
    base::Result<std::string> e2ee = productManifestPath(root, kE2EEPath);
    if (!e2ee) return base::Fail(ErrE2EERole);
    p.e2ee = *std::move(e2ee);
  }

  std::string architecture;
  for (const ListedEntry& e : listing.entries()) {
    if (e.path.starts_with(kDualMediaPrefix)) {
      base::Result<std::string> arch = productNativeMediaArchitecture();
      if (!arch) return base::Fail(arch.error());
      architecture = *std::move(arch);
      break;
    }
  }
  base::Result<StreamingRoles> roles =
      productManifestStreamingRoles(listing.entries(), architecture);
  if (!roles) return base::Fail(roles.error());

  if (const std::optional<ListedEntry> sender = listing.find(roles->sender)) {
    if (!sender->file || !sender->executable) return base::Fail(ErrSenderRole);
    for (const std::string* role : {&roles->capture, &roles->encoder, &roles->audio}) {
      if (!listing.executableFile(*role)) return base::Fail(ErrStreamingIncomplete);
    }
    for (const std::string& required : roles->required) {
      if (!listing.executableFile(required)) return base::Fail(ErrStreamingIncomplete);
    }
    const std::pair<const std::string*, std::pair<std::string*, const base::Error*>> resolve[] = {
        {&roles->sender, {&p.streamSender, &ErrSender}},
        {&roles->capture, {&p.streamCapture, &ErrCapture}},
        {&roles->encoder, {&p.streamEncoder, &ErrEncoder}},
        {&roles->audio, {&p.streamAudio, &ErrAudio}},
    };
    for (const auto& [relative, target] : resolve) {
      base::Result<std::string> path = productManifestPath(root, *relative);
      if (!path) return base::Fail(*target.second);
      *target.first = *std::move(path);
    }
  }

  if (const std::optional<ListedEntry> dialog = listing.find(kConsentDialogPath)) {
    if (!dialog->file || !dialog->executable) return base::Fail(ErrConsentRole);
    base::Result<std::string> path = productManifestPath(root, kConsentDialogPath);
    if (!path) return base::Fail(ErrConsent);
    p.consentDialog = *std::move(path);
  }

  p.manifestPath = manifestPath;
  p.sourceCommit = m.sourceCommit;
  p.expectedHash = std::string(expected);
  p.productRealm = m.productRealm;
  p.python = *std::move(python);
  p.core = *std::move(core);
  return p;
}

}  // namespace

std::string_view productNativeManifestDigest() { return QS_PRODUCT_NATIVE_MANIFEST_SHA256; }

base::Result<VerifiedProductNativePackage> verifyProductNativePackage(
    std::string_view manifestPath, std::string_view expectedDigest) {
  if (!validProductSHA256(expectedDigest)) return base::Fail(ErrManifestIdentity);
  base::Result<std::string> resolved = resolvedProductRegularFile(manifestPath);
  if (!resolved) return base::Fail(ErrManifest);
  // SecretBytes wipes the manifest bytes on every way out of this function.
  base::Result<base::SecretBytes> bytes = readBoundedProductFile(*resolved, kManifestLimit);
  if (!bytes) return base::Fail(ErrManifestIdentity);
  const std::string digest = productSHA256(bytes->view());
  if (!base::crypto::ConstantTimeEqual(base::AsBytes(digest), base::AsBytes(expectedDigest))) {
    return base::Fail(ErrManifestIdentity);
  }
  base::Result<Manifest> manifest = decodeManifest(base::AsString(bytes->view()));
  if (!manifest) return base::Fail(manifest.error());
  return verifyDecoded(*resolved, expectedDigest, *manifest);
}

base::Result<VerifiedProductNativePackage::Started> VerifiedProductNativePackage::revalidate()
    const {
  base::Result<VerifiedProductNativePackage> again =
      verifyProductNativePackage(manifestPath, expectedHash);
  if (!again || again->python != python || again->core != core) {
    return base::Fail(ErrChangedBeforeStart);
  }
  return Started{again->python, again->core};
}

base::Result<VerifiedProductNativePackage::StartedOPAQUE>
VerifiedProductNativePackage::revalidateTemporaryOPAQUE() const {
  base::Result<VerifiedProductNativePackage> again =
      verifyProductNativePackage(manifestPath, expectedHash);
  if (e2ee.empty() || !again || again->python != python || again->core != core ||
      again->e2ee != e2ee) {
    return base::Fail(ErrChangedBeforeOPAQUE);
  }
  return StartedOPAQUE{again->e2ee, again->python, again->core};
}

}  // namespace nativepackage
