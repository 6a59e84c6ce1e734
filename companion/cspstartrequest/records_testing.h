// Sample requests and records for the package's tests and benchmarks only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "companion/cspstartrequest/records.h"

namespace cspstartrequest::testing_util {

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

inline constexpr std::uint64_t kIssuedMS = 1750000000000;

// The options and requester of testdata/canonical_request.py.
inline Options SampleOptions() {
  Options o;
  o.TargetOS = "linux";
  o.ConsoleStart = true;
  o.ArtifactSource = "lan";
  o.ReturnProfile = "direct_lan";
  o.TargetNetwork = "office";
  o.AuthorizationMode = "bounded";
  o.Capabilities = std::vector<std::string>{"exec.run", "fs.read"};
  o.LifetimeSeconds = 3600;
  o.KeepMobileConnected = true;
  return o;
}

inline Requester SampleRequester(std::uint8_t owner = 0x11) {
  Requester r;
  r.AttachmentID = base::NullableBytes(base::ByteView(Filled<32>(owner)));
  r.PublicID = 123456789;
  r.DisplayName = "Agent One";
  r.Fingerprint = base::NullableBytes(base::ByteView(Filled<32>(0x22)));
  r.Profile = "maintenance";
  return r;
}

// The key number `key` of an owner, as 32 bytes.
inline std::array<std::uint8_t, 32> KeyOf(std::uint16_t key) {
  auto k = Filled<32>(0x33);
  k[30] = static_cast<std::uint8_t>(key >> 8);
  k[31] = static_cast<std::uint8_t>(key);
  return k;
}

// The request of the known answer for key 0x3333 of owner 0x11, issued at
// kIssuedMS + `offsetMS` with a window of `windowMS`.
inline Request SampleRequest(std::uint8_t owner = 0x11, std::uint16_t key = 0x3333,
                             std::int64_t offsetMS = 0, std::int64_t windowMS = 300000,
                             Options options = SampleOptions()) {
  const auto issued =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(kIssuedMS) + offsetMS);
  auto expires = issued.Add(std::chrono::milliseconds(windowMS));
  auto r = NewRequest(SampleRequester(owner), KeyOf(key), 7, Filled<32>(0x44), options, issued,
                      *expires);
  return r ? *r : Request{};
}

// A fresh record of `request` under `id`, at the request's issue time.
inline Record NewRecord(const Request& request, const OperationID& id) {
  Record r;
  r.Domain = std::string(kRecordDomain);
  r.OperationID = base::NullableBytes(id.view());
  r.Request = request;
  r.State = std::string(kAwaitingUser);
  r.Version = 1;
  r.Events = {{1, std::string(kAwaitingUser), request.IssuedAtMS, ""}};
  r.UpdatedAtMS = request.IssuedAtMS;
  return r;
}

inline OperationID IDOf(std::uint8_t owner, std::uint16_t key) {
  auto b = Filled<16>(0x40);
  b[0] = owner;
  b[14] = static_cast<std::uint8_t>(key >> 8);
  b[15] = static_cast<std::uint8_t>(key);
  return OperationID(b);
}

// `r` moved on to `state` at `atMS` with `code`.
inline Record Moved(Record r, std::string_view state, std::uint64_t atMS, std::string code = "") {
  r.State = std::string(state);
  r.FailureCode = code;
  if (state == kApproved) {
    r.Effective = r.Request.Requested;
    r.HasEffective = true;
  }
  ++r.Version;
  r.Events.push_back({r.Events.size() + 1, std::string(state), atMS, code});
  r.UpdatedAtMS = atMS;
  return r;
}

}  // namespace cspstartrequest::testing_util
