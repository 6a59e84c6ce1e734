// Test fixture for media relay access: two identities made from fixed seeds
// (a companion as target, an agent as controller), a grant, a permit request
// and a permit body that agree with one another and are valid at kNow. The
// values match testdata/known_answers.py. Only tests include this header; it
// is meant to move into the shared trust factory once that exists.
#pragma once

#include <string>

#include "base/ed25519.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/turnaccess/permit.h"
#include "testkit/must.h"

namespace turnaccess::fixture {

inline constexpr std::int64_t kGrantIssuedAt = 1767225600;  // 2026-01-01T00:00:00Z
inline constexpr std::int64_t kGrantExpiresAt = kGrantIssuedAt + 300;
inline const base::WallTime kNow = base::WallTime::FromUnixMillis(1767225610000);

inline Key32 Filled(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

inline base::crypto::Ed25519KeyPair KeyFromSeedByte(std::uint8_t b) {
  return TESTKIT_MUST(base::crypto::Ed25519FromSeed(base::Bytes(32, b)));
}

inline cspidentity::Binding MakeBinding(const base::crypto::Ed25519KeyPair& key,
                                        std::string_view kind, std::uint32_t publicID,
                                        std::string_view name, std::uint64_t generation) {
  return TESTKIT_MUST(cspidentity::NewBinding(
      cspidentity::Realm("qs.test"), kind, cspidentity::PublicID(publicID), name, generation,
      key.publicKey, base::WallTime::FromUnixMillis(1767225600000)));
}

inline Key32 FingerprintOf(const cspidentity::Binding& b) {
  Key32 k{};
  std::copy(b.Fingerprint.begin(), b.Fingerprint.end(), k.begin());
  return k;
}

struct Media {
  base::crypto::Ed25519KeyPair targetKey = KeyFromSeedByte(0x11);
  base::crypto::Ed25519KeyPair controllerKey = KeyFromSeedByte(0x22);
  cspidentity::Binding target = MakeBinding(targetKey, "companion", 123456789, "Office PC", 1);
  cspidentity::Binding controller =
      MakeBinding(controllerKey, "agent", 987654321, "Alex's laptop", 2);

  // The controller uses the credentials.
  Grant grant{std::string(kGrantDomain),
              "turn-1.eu",
              Filled(0x31),
              FingerprintOf(controller),
              Filled(0x33),
              kGrantExpiresAt,
              kGrantIssuedAt};

  PermitRequest request{std::string(kPermitRequestDomain),
                        "media.qs.test",
                        Filled(0x44),
                        grant.NodeID,
                        FingerprintOf(controller),
                        grant.ParticipantKey,
                        grant.RequestID,
                        grant.IssuedAtSeconds,
                        grant.ExpiresAtSeconds};

  SessionPermitBody body{std::string(kPermitBodyDomain),
                         "media.qs.test",
                         Filled(0x44),
                         grant,
                         target,
                         controller,
                         std::string(kProductCompanion),
                         base::NullableBytes(base::ToBytes(std::string_view("target release"))),
                         std::string(kProductLink),
                         base::NullableBytes(base::ToBytes(std::string_view("controller release"))),
                         1767225601000,
                         1767225631000};

  // Makes the target the participant (the grant names its fingerprint).
  void TargetParticipates() {
    body.Grant.ParticipantKey = FingerprintOf(target);
    grant = body.Grant;
    request.ParticipantKey = grant.ParticipantKey;
  }

  SessionPermit Permit() const {
    return TESTKIT_MUST(SignSessionPermit(targetKey.privateKey.view(), kNow, body));
  }
};

}  // namespace turnaccess::fixture
