// The Mobile rendezvous records against testdata/mobile_vectors.py, which
// computes them from the record tables with cbor2 and python3-cryptography.
#include <fstream>

#include "companion/cspregistryv2/mobile_testing.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

std::map<std::string, std::string> MobileVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspregistryv2/testdata/mobile_vectors.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

class MobileVectorsTest : public MobileWireTest {
 protected:
  std::map<std::string, std::string> v = MobileVectors();
};

TEST_F(MobileVectorsTest, ProposalAndDigest) {
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(proposal.Encode())), v["proposal"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(proposal.Digest())), v["proposal_sha256"]);
  EXPECT_TRUE(ParseMobileAdmissionProposal(Hex(v["proposal"])));
}

TEST_F(MobileVectorsTest, ProofsOfBothRoles) {
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(EndpointBody()))), v["endpoint_body"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(SignMobileRendezvousProof(PhoneKey(), EndpointBody()))),
            v["endpoint_proof"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(ControllerBody()))), v["controller_body"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(SignMobileRendezvousProof(AgentKey(), ControllerBody()))),
            v["controller_proof"]);
  auto verified = VerifyMobileRendezvousProof(Hex(v["controller_proof"]), kAudience);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Requester.Equal(agent));
}

TEST_F(MobileVectorsTest, Ticket) {
  auto proof = Hex(v["endpoint_proof"]);
  auto body = trust.MobileRelayTicketFor("registry-a", kAudience, proof, kT0 + 1000);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(body))), v["ticket_body"]);
  EXPECT_EQ(base::ToHex(trust.SignMobileRelayTicket("registry-a", body)), v["ticket"]);
  auto verified = VerifyMobileRelayTicket(Hex(v["ticket"]), kAudience, RegistryKeyID(),
                                          trust.PublicKey("registry-a"));
  ASSERT_TRUE(verified);
  EXPECT_TRUE(mobileTicketMatchesProof(proof, *verified));
}

}  // namespace
}  // namespace cspregistryv2
