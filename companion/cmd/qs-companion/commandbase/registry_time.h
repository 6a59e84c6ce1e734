// The "registry-time" command: the registry's authenticated time once, as a
// one-line JSON projection a local program relates to its own continuous
// clock, optionally also left in an owner-private file for a local sidecar.
//
//   qs-companion registry-time --native-manifest PATH [--owner-time-file PATH]
//
// prints
//   {"available":true,"continuous_ms":C,"event":"registry_time",
//    "registry_time_ms":R,"valid_for_ms":V}
// and a line feed: R the authenticated registry time (Unix ms, the upper
// bound of the reference), C the continuous clock reading of that sample
// (ms), V how long from the sample the projection holds (ms, at most
// 30000). The owner time file, created exclusively and owner-only, holds the
// same object without the line feed; it is written before anything is
// printed, and an existing file is never overwritten.
//
// Steps, the first failure ending the command: the flags; the manifest flag
// required and nothing further ("Registry time query requires the native
// package manifest", before any network use); the packaged runtime verified
// against the build's manifest digest; the time client of the packaged
// registry trust (the portable package's PackagedRegistryTimeSource); its
// Refresh within 3 s; its LocalProjection; the owner time file; the line.
// Takes no instance lease and opens no vault. The encoded bytes are wiped on
// the way out.
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace commandbase {

inline const base::FixedError ErrRegistryTimeManifestRequired{
    "Registry time query requires the native package manifest"};
inline const base::FixedError ErrRegistryTimeProjectionFile{
    "private Registry time projection could not be created"};

// Where the command gets its time client: the registry trust packaged with
// the companion, current at `now` (the portable package provides it).
class PackagedRegistryTimeSource {
 public:
  virtual ~PackagedRegistryTimeSource() = default;
  virtual base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> PackagedRegistryTimeClient(
      base::WallTime now) = 0;
};

struct RegistryTimeEnvironment {
  // None: the command fails with cspregistryv2::ErrRegistryTimeUnavailable
  // after the manifest checks.
  PackagedRegistryTimeSource* source = nullptr;
  // The digest the manifest must hash to; the build's artifact set when empty.
  std::string_view manifestDigest;
  // The wall clock; the system's when null.
  const base::WallClock* clock = nullptr;
};

base::Error runRegistryTimeQuery(std::span<const std::string> args, std::ostream& out,
                                 const RegistryTimeEnvironment& env);

}  // namespace commandbase
