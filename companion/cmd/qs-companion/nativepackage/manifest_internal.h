// The manifest record and its content rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cspwire/json.h"

namespace nativepackage {

struct ManifestEntry {
  std::string path;
  std::string type;
  std::int64_t bytes = 0;
  std::string sha256;
  bool executable = false;
  std::string target;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&ManifestEntry::path>("path"),
                                cspwire::JSONMember<&ManifestEntry::type>("type"),
                                cspwire::JSONMember<&ManifestEntry::bytes>("bytes"),
                                cspwire::JSONMember<&ManifestEntry::sha256>("sha256"),
                                cspwire::JSONMember<&ManifestEntry::executable>("executable"),
                                cspwire::JSONMember<&ManifestEntry::target>("target"));
  }
};

struct Manifest {
  std::string format;
  std::string platform;
  std::string sourceCommit;
  std::string python;
  std::string core;
  std::vector<std::string> roots;
  std::vector<ManifestEntry> files;
  std::string productPublicTrustSHA256;
  std::string productRealm;
  std::optional<bool> macOSMediaPreflight;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&Manifest::format>("format"),
        cspwire::JSONMember<&Manifest::platform>("platform"),
        cspwire::JSONMember<&Manifest::sourceCommit>("source_commit"),
        cspwire::JSONMember<&Manifest::python>("python"),
        cspwire::JSONMember<&Manifest::core>("core"),
        cspwire::JSONMember<&Manifest::roots>("roots"),
        cspwire::JSONMember<&Manifest::files>("files"),
        cspwire::JSONMember<&Manifest::productPublicTrustSHA256>("product_public_trust_sha256"),
        cspwire::JSONMember<&Manifest::productRealm>("product_realm"),
        cspwire::JSONMember<&Manifest::macOSMediaPreflight>("macos_media_preflight"));
  }
};

// Decodes the manifest bytes and checks the content rules; ErrManifestContent
// for any failure.
base::Result<Manifest> decodeManifest(std::string_view bytes);

// The tree check against the package root (a cleaned absolute path without
// links); the first failure as it is.
base::Error verifyProductNativeManifestTree(std::string_view root, const Manifest& manifest);

}  // namespace nativepackage
