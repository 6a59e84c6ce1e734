// Shared values of the Mobile rendezvous tests: the phone, a controlling
// agent, the phone's release statement and the proposal they all carry.
#pragma once

#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "companion/cspregistryv2/mobile_admission_proposal.h"
#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {

// The phone, its release statement and the proposal every party carries.
struct MobileRecords {
  explicit MobileRecords(testkit::TrustFactory& trust)
      : phone(trust.Identity("phone", "mobile", "test.realm", 555000111, "Field Phone", 1,
                             kT0 - kDay)),
        release(base::ToBytes("phone release statement")),
        proposal(trust.MobileProposal(kAudience, phone, release)) {}

  base::Bytes Proposal() const { return ASSERT_VALUE(proposal.Encode()); }

  cspidentity::Binding phone;
  base::Bytes release;
  MobileAdmissionProposal proposal;
};

class MobileWireTest : public RegistryWireTest, protected MobileRecords {
 protected:
  MobileWireTest() : MobileRecords(trust) {}

  base::ByteView PhoneKey() { return trust.Key("phone").privateKey.view(); }
  MobileRendezvousRegistrationBody EndpointBody(std::uint64_t issuedAtMS = kT0) {
    return trust.MobileProofBody(kRoleEndpoint, phone, Proposal(),
                                 Challenge(phone, kActionRendezvousEndpoint), release, issuedAtMS);
  }
  MobileRendezvousRegistrationBody ControllerBody(std::uint64_t issuedAtMS = kT0) {
    return trust.MobileProofBody(kRoleController, agent, Proposal(),
                                 Challenge(agent, kActionRendezvousController), release,
                                 issuedAtMS);
  }
};

}  // namespace cspregistryv2
