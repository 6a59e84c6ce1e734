// Test support (tests only): one plain enrollment of generation 1 between the
// join fixture's agent and companion, with the test agent's side, over a
// real vault.
#pragma once

#include <memory>

#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspidentity/cspidentity.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/join_fixture.h"

namespace cspsupervisor::testing_util {

// A graph with every field set from `seed` upwards (a channel slot too).
inline cspcredentialhead::Graph SampleGraph(std::uint64_t generation, std::uint8_t seed) {
  auto n = [](auto a) { return base::NullableBytes(base::ByteView(a)); };
  cspcredentialhead::Graph g;
  g.Generation = generation;
  g.CredentialIdentifier = n(Filled<32>(seed));
  g.LoginHandle = n(Filled<32>(seed + 1));
  g.EnrollmentID = n(Filled<32>(seed + 2));
  g.AttachmentID = n(Filled<32>(seed + 3));
  g.BootGeneration = n(Filled<16>(seed + 4));
  g.ConsentRecordID = n(Filled<32>(seed + 5));
  g.AuditRecordID = n(Filled<32>(seed + 6));
  g.BindingRecordHash = n(Filled<32>(seed + 7));
  g.ChannelSlotID = n(Filled<32>(seed + 8));
  g.RegistrationRecordID = n(Filled<32>(seed + 9));
  g.BindingRecordID = n(Filled<32>(seed + 10));
  g.ReceiptRecordID = n(Filled<32>(seed + 11));
  g.AttachmentStateID = n(Filled<32>(seed + 12));
  return g;
}

struct Enrollment {
  explicit Enrollment(std::uint8_t attachmentByte = 0x11, std::uint64_t generation = 1)
      : random(base::Bytes(512, 0x5C)) {
    using base::NullableBytes;
    cspidentity::Realm realm(fx.intent.Realm);
    const auto bound = base::WallTime::FromUnixMillis(1700000000000);
    agent = ASSERT_VALUE(cspidentity::NewBinding(realm, "agent", cspidentity::PublicID(987654321),
                                                 "Support Phone", 1, fx.agentKey.publicKey, bound));
    companion =
        ASSERT_VALUE(cspidentity::NewBinding(realm, "companion", cspidentity::PublicID(123456789),
                                             "Workstation", 3, fx.companionKey.publicKey, bound));
    auto identity =
        ASSERT_VALUE(cspopaque::EncodeServerIdentity(fx.intent.Realm, companion.Fingerprint));
    setup = ASSERT_VALUE(cspopaque::GenerateServerSetup(fx.intent.Realm, companion.Fingerprint,
                                                        identity, 1, random));
    binding = ASSERT_VALUE(cspopaque::BuildBinding(fx.intent.Realm, agent.Fingerprint,
                                                   companion.Fingerprint, generation, transcript, 1,
                                                   setup.ID));

    ConsentRecord& r = prepared.Record;
    r = SampleConsentRecord();
    r.AttachmentID = NullableBytes(Filled<32>(attachmentByte));
    r.Realm = realm;
    r.ControllerIdentity = NullableBytes(base::ByteView(agent.Fingerprint));
    r.CompanionIdentity = NullableBytes(base::ByteView(companion.Fingerprint));
    r.ControllerPublicID = agent.PublicID;
    r.CompanionPublicID = companion.PublicID;
    r.ControllerName = agent.DisplayName;
    r.CompanionName = companion.DisplayName;
    r.TranscriptHash = NullableBytes(transcript);
    prepared.Encoded = ASSERT_VALUE(cspwire::Marshal(r));
    prepared.Hash = consentRecordDigest(prepared.Encoded);
    std::copy_n(r.GrantHash.begin(), 32, prepared.Effective.GrantHash.begin());
    std::copy_n(transcript.begin(), 32, prepared.Effective.TranscriptHash.begin());
    std::copy_n(r.AttachmentID.begin(), 32, prepared.Audit.AttachmentID.begin());
    prepared.Audit.Action = std::string(kAuditAuthorized);
    prepared.Audit.At = consentAt;

    using namespace cspenroll;
    SetHeader(consent, kKindConsent);
    consent.TranscriptHash = NullableBytes(transcript);
    consent.OfferID = NullableBytes(Filled<32>(0x0F));
    consent.EnrollmentID = NullableBytes(Filled<32>(attachmentByte ^ 0xE0));
    consent.CredentialGeneration = generation;
    consent.CredentialIdentifier = NullableBytes(base::ByteView(binding.CredentialIdentifier));
    consent.ConsentRecordHash = NullableBytes(base::ByteView(prepared.Hash));
    consent.EffectiveGrantDigest = r.GrantHash;
    consent.BootGeneration = r.BootGeneration;
    consent.ClientIdentity = NullableBytes(binding.ClientIdentity);
    consent.ServerIdentity = NullableBytes(binding.ServerIdentity);
    consent.Context = NullableBytes(binding.Context);
    consent.LoginHandle = NullableBytes(Filled<32>(attachmentByte ^ 0x1D));
    consent.ServerSetupGeneration = 1;
    consent.ServerSetupID = NullableBytes(base::ByteView(setup.ID));

    agentSide = std::make_unique<testkit::EnrollAgent>(base::AsBytes("password"), agent, companion,
                                                       transcript, ackKey, random);
  }

  base::ByteView attachment() const { return prepared.Record.AttachmentID; }
  base::ByteView boot() const { return prepared.Record.BootGeneration; }

  testkit::JoinFixture fx;
  base::ScriptedRandom random;
  cspidentity::Binding agent, companion;
  cspopaque::ServerSetup setup;
  base::Bytes transcript = base::Bytes(32, 0x88);
  base::Bytes ackKey = base::Bytes(32, 0x4B);
  base::WallTime consentAt = base::WallTime::FromUnixMillis(1750000000000);
  cspopaque::Binding binding;
  PreparedConsent prepared;
  cspenroll::EnrollmentConsent consent;
  std::unique_ptr<testkit::EnrollAgent> agentSide;
};

}  // namespace cspsupervisor::testing_util
