// Values shared by the curl attachment tests (tests only).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion/cspcurl/broker.h"
#include "companion/cspcurl/record.h"

namespace cspcurl::testing {

inline constexpr std::uint64_t kIssuedMS = 1750000000000;

inline BootGeneration Boot(std::uint8_t first) {
  BootGeneration b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

inline base::Bytes Seq(std::uint8_t first, std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

inline Binding ServingBinding(const BootGeneration& boot = Boot(0x10)) {
  return {"endpoint-1", "sha256//" + std::string(43, 'A') + "=", "qs-agent", "lan", boot};
}

inline Instant AtMS(std::uint64_t ms) {
  return Instant(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// The fixed descriptor of the known answers (testdata/known_answers.py).
inline Descriptor FixedDescriptor() {
  const Binding b = ServingBinding();
  Descriptor d;
  d.Version = 1;
  d.Profile = std::string(kProfile);
  d.Secret = base::EncodeBase64url(Seq(0x40, 32));
  d.AttachmentID = base::EncodeBase64url(Seq(1, 32));
  d.IdentityKind = std::string(kIdentityKind);
  d.EndpointID = b.EndpointID;
  d.SPKIPin = b.SPKIPin;
  d.Audience = b.Audience;
  d.Route = b.Route;
  d.RequestedCapabilities = {"companion.desktop.read", "companion.exec"};
  d.CapabilityCeiling = {"companion.desktop.read", "companion.exec", "companion.files"};
  d.IssuedAtMS = kIssuedMS;
  d.RedeemByMS = kIssuedMS + kMaxRedeemWindowMS;
  d.AbsoluteExpiresAtMS = kIssuedMS + kMaxLifetimeMS;
  d.BootGeneration = base::EncodeBase64url(b.BootGeneration);
  return d;
}

// The fixed ISSUED record of the known answers.
inline Record IssuedRecord() {
  Record r;
  r.Domain = std::string(kRecordDomain);
  r.AttachmentID = ByteField(Seq(1, 32));
  const auto secret = Seq(0x40, 32);
  const auto hash = secretHash(secret);
  r.DescriptorSecretHash = ByteField(base::Bytes(hash.begin(), hash.end()));
  const auto digest = descriptorDigest(FixedDescriptor());
  if (digest) r.DescriptorDigest = ByteField(base::Bytes(digest->begin(), digest->end()));
  r.Binding = ToBindingRecord(ServingBinding());
  r.RequestedCapabilities = std::vector<std::string>{"companion.desktop.read", "companion.exec"};
  r.CapabilityCeiling =
      std::vector<std::string>{"companion.desktop.read", "companion.exec", "companion.files"};
  r.IssuedAtMS = kIssuedMS;
  r.RedeemByMS = kIssuedMS + kMaxRedeemWindowMS;
  r.AbsoluteExpiresAtMS = kIssuedMS + kMaxLifetimeMS;
  r.State = std::string(kIssued);
  r.Version = 1;
  r.UpdatedAtMS = kIssuedMS;
  return r;
}

// The record in `state` at its version in the forward chain (terminal ones at
// `version`), with authorisation material where the state needs it.
inline Record RecordIn(std::string_view state, std::uint64_t version = 0) {
  Record r = IssuedRecord();
  r.State = std::string(state);
  r.UpdatedAtMS = kIssuedMS + 1000;
  if (state == kIssued) r.UpdatedAtMS = kIssuedMS;
  if (state == kAuthorizedAwaitingChannel || state == kConnected) {
    r.EffectiveCapabilities = std::vector<std::string>{"companion.exec"};
    r.GrantVersion = 7;
    r.ConsentRecordHash = ByteField(Seq(0x80, 32));
    const auto bearer = secretHash(Seq(0xC0, 32));
    r.BearerSecretHash = ByteField(base::Bytes(bearer.begin(), bearer.end()));
    r.AuthorizedAtMS = kIssuedMS + 1000;
  }
  if (state == kIssued) r.Version = 1;
  if (state == kAwaitingLocal) r.Version = 2;
  if (state == kAuthorizedAwaitingChannel || state == kDenied) r.Version = 3;
  if (state == kConnected) r.Version = 4;
  if (version != 0) r.Version = version;
  return r;
}

}  // namespace cspcurl::testing
