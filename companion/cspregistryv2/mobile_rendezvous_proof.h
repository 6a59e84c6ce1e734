// The Mobile relay registration proof: the signed request of one party of a
// phone's rendezvous (the phone itself as "endpoint", or a controlling agent
// as "controller") for a registry-signed Mobile relay ticket.
//
//   body   {1 Domain, 2 Version 2, 3 Role, 4 Proposal (the encoded
//          MobileAdmissionProposal), 5 RequesterBinding (the signer's encoded
//          Binding), 6 Challenge (an IdentityChallenge map),
//          7 TargetMobileRelease (the phone's release statement),
//          8 IssuedAtMS, 9 ExpiresAtMS}                         1..17948 bytes
//   proof  {1 Body, 2 Signature (64)}                           1..18033 bytes
//
// The signature is plain Ed25519 by the requester's identity key over
// kMobileRendezvousProofSigningLabel (38 bytes, its zero byte included)
// followed by Body exactly as carried. A body lives at most 300000 ms and
// inside its challenge's lifetime.
//
// All functions are pure; every failure is ErrMobileRendezvousProof with
// empty results, whatever check failed.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/mobile_admission_proposal.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMobileRendezvousProofDomain =
    "DA Roroza Relay registration proof v2";
inline constexpr std::string_view kMobileRendezvousProofSigningLabel{
    "DA Roroza Relay registration proof v2\0", 38};
inline constexpr std::uint64_t kMobileRendezvousProofVersion = 2;
inline constexpr std::uint64_t kMaxMobileProofLifetimeMS = 300000;
inline constexpr std::size_t kMaxMobileRequesterBinding = 1024;
inline constexpr std::size_t kMaxMobileRelease = 8192;
inline constexpr std::size_t kMaxMobileRendezvousBody = 17948;
inline constexpr std::size_t kMaxMobileRendezvousProof = 18033;

inline const base::FixedError ErrMobileRendezvousProof{"Vazeva Rudaz registration proof rejected"};

struct MobileRendezvousRegistrationBody {
  std::string Domain;  // kMobileRendezvousProofDomain
  std::uint64_t Version = 0;
  std::string Role;                         // "endpoint" or "controller"
  base::NullableBytes Proposal;             // 1..8192: an encoded MobileAdmissionProposal
  base::NullableBytes RequesterBinding;     // 1..1024: the signer's encoded Binding
  IdentityChallenge Challenge;              // "rendezvous_endpoint" or "rendezvous_controller"
  base::NullableBytes TargetMobileRelease;  // 1..8192: hashes to the proposal's release digest
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;  // after IssuedAtMS, at most 300000 ms later

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = MobileRendezvousRegistrationBody;
    return cspwire::CborRecord(Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Role>(3),
                               Field<&B::Proposal>(4), Field<&B::RequesterBinding>(5),
                               Field<&B::Challenge>(6), Field<&B::TargetMobileRelease>(7),
                               Field<&B::IssuedAtMS>(8), Field<&B::ExpiresAtMS>(9));
  }
  friend bool operator==(const MobileRendezvousRegistrationBody&,
                         const MobileRendezvousRegistrationBody&) = default;

  // "Telvora Mobile proof body [redacted]".
  std::string String() const;
};

struct MobileRendezvousRegistrationProof {
  base::NullableBytes Body;       // the encoded body, exactly as signed
  base::NullableBytes Signature;  // 64

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = MobileRendezvousRegistrationProof;
    return cspwire::CborRecord(Field<&P::Body>(1), Field<&P::Signature>(2));
  }

  // "Telvora Mobile signature proof [redacted]".
  std::string String() const;
};

// Signed material prints only its fixed description.
void PrintTo(const MobileRendezvousRegistrationBody& body, std::ostream* os);
void PrintTo(const MobileRendezvousRegistrationProof& proof, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const MobileRendezvousRegistrationBody& body);
std::ostream& operator<<(std::ostream& os, const MobileRendezvousRegistrationProof& proof);

// What a body stands for once checked: the body, its decoded requester and
// its parsed proposal.
struct VerifiedMobileRendezvousProof {
  MobileRendezvousRegistrationBody Body;
  cspidentity::Binding Requester;
  MobileAdmissionProposal Proposal;
};

// The body rules, in order: label, version and role; the three byte lengths;
// the two times and the 300000 ms lifetime; the challenge not expiring before
// the body and valid at the body's issue time; the proposal parses; the
// requester binding decodes exactly, validates and has a canonical Ed25519
// key; one realm for requester, target and challenge, the challenge for the
// requester and the proposal's audience; the role rule ("endpoint": the
// requester is the proposal's target, of kind "mobile", with action
// "rendezvous_endpoint"; "controller": an agent with "rendezvous_controller");
// the release statement's SHA-256 is the proposal's.
base::Result<VerifiedMobileRendezvousProof> validateMobileRendezvousBody(
    const MobileRendezvousRegistrationBody& body);

// 1 to 17948 bytes decoded exactly into a body that passes the rules above.
base::Result<VerifiedMobileRendezvousProof> decodeMobileRendezvousBody(base::ByteView body);

// The encoded proof of `body` signed with `privateKey`, 64 bytes: the seed
// followed by the public key. The body must pass the rules twice (as given
// and decoded from its own encoding), the key pair derived from the seed
// must equal the whole key, and its public key must be the requester's
// IdentityKey.
base::Result<base::Bytes> SignMobileRendezvousProof(base::ByteView privateKey,
                                                    const MobileRendezvousRegistrationBody& body);

// The proof's checked body, requester and proposal when the proof is exact,
// the audience a valid realm text equal to the challenge's, the body valid
// and the requester's signature good.
base::Result<VerifiedMobileRendezvousProof> VerifyMobileRendezvousProof(base::ByteView proof,
                                                                        std::string_view audience);

}  // namespace cspregistryv2
