// Connection snapshots: fixed records of the identifiers and digests of one
// connection information and of the verified service trust it was accepted
// under, taken by VerifiedConnection (verified_connection.h) only after the
// document has been verified again and its freshness confirmed.
//
//   IssuanceSnapshot   what the companion records of the document it issued,
//                      and what a route check compares against;
//   PersistenceSnapshot what a holder in a controller role keeps about a
//                      received document.
//
// Snapshots are plain values the caller owns. Digest fields hold 32 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace cspconnectioninfo {

inline const base::FixedError ErrIssuanceProjection{"connection issuance projection rejected"};
inline const base::FixedError ErrControllerProjection{"connection controller projection rejected"};
inline const base::FixedError ErrPersistenceProjection{
    "connection persistence projection rejected"};

struct IssuanceSnapshot {
  base::Bytes EnvelopeBytes;           // the connection envelope's encoding
  base::Bytes EnvelopeSHA256;          // SHA-256 of EnvelopeBytes
  base::Bytes ConnectionInfoID;        // the body's
  base::Bytes RouteHandle;             // the body's
  base::Bytes CompanionBindingSHA256;  // SHA-256 of the body's Companion encoding
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string Audience;         // of the trust's artifact root
  std::uint64_t RootEpoch = 0;  // of that root
  base::Bytes RootKeyID;        // of that root
  base::Bytes RootSHA256;       // SHA-256 of that root's encoding
  base::Bytes ArtifactUpdateSHA256;
  base::Bytes ArtifactBuildID;  // of the producing companion
  std::string ArtifactChannel;  // of the producing companion
  std::uint64_t ManifestRevision = 0;
  base::Bytes ManifestSHA256;  // the body's ServiceManifest.ManifestSHA256
  std::uint64_t BundleRevision = 0;
  base::Bytes BundleSHA256;  // SHA-256 of the registry bundle's encoding
  base::Bytes PreferredKeyID;
  base::Bytes RegistryEndpointID;
  base::Bytes RelayEndpointID;

  friend bool operator==(const IssuanceSnapshot&, const IssuanceSnapshot&) = default;
};

struct PersistenceSnapshot {
  base::Bytes ConnectionInfoID;
  base::Bytes EnvelopeSHA256;
  base::Bytes RouteHandle;
  base::Bytes CompanionBindingSHA256;
  // The freshness context's readings when the snapshot was taken.
  std::uint64_t FirstReceivedWallMS = 0;
  std::uint64_t GreatestSeenWallMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  base::Duration EffectiveContinuousDeadline{0};
  std::uint64_t RegistryBundleRevision = 0;
  base::Bytes RegistryBundleSHA256;

  friend bool operator==(const PersistenceSnapshot&, const PersistenceSnapshot&) = default;
};

}  // namespace cspconnectioninfo
