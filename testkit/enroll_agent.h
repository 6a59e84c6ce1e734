// The agent's side of an enrollment, for tests of the companion's: reads the
// consent, sends the OPAQUE registration request, finishes the registration
// from the response and uploads the record with its binding record, verifies
// the signed receipt and acknowledges it.
//
// Each step works on plaintext records (so tests can alter them before they are
// encoded) and has a sealed form that goes through a JoinAgent's transport. Not
// thread-safe: one test task drives it.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspopaque/binding.h"
#include "testkit/join_agent.h"
#include "testkit/opaque_client.h"

namespace testkit {

class EnrollAgent {
 public:
  // `agent` and `companion` are the two bindings the join named; `transcriptHash`
  // and `agentConfirmation` come from the join. `random` supplies the OPAQUE
  // blind, the envelope nonce and the commit nonce and must outlive the agent.
  EnrollAgent(base::ByteView password, cspidentity::Binding agent, cspidentity::Binding companion,
              base::ByteView transcriptHash, base::ByteView agentConfirmation,
              base::Random& random = base::SystemRandom());

  // Decodes the consent exactly, checks that it names the join's transcript and
  // validates against the OPAQUE binding its identities and context describe,
  // and keeps it. Errors: the decoder's, the consent's checks.
  base::Error ReadConsent(base::ByteView encodedConsent);

  // The request for the kept consent (a fresh OPAQUE blind on each call).
  base::Result<cspenroll::RegistrationRequest> BuildRequest();
  // Decodes and validates the response against the last request built and
  // keeps it.
  base::Error ReadResponse(base::ByteView encodedResponse);
  // The upload: finalises the registration and builds the binding record.
  base::Result<cspenroll::RegistrationUpload> BuildUpload();
  // Verifies the receipt with the companion's key and checks that its body
  // names this enrollment and upload; keeps the receipt hash.
  base::Error ReadReceipt(base::ByteView encodedReceipt);
  // The acknowledgement of the kept receipt, MAC keyed with `macKey` (the join's
  // agent confirmation unless a test says otherwise).
  cspenroll::AgentAuthorizedAck BuildAck(std::optional<base::ByteView> macKey = std::nullopt);

  // The same steps over a join agent's transport: open, read, build, encode,
  // seal.
  base::Result<base::Bytes> AnswerConsent(JoinAgent& join, base::ByteView sealedConsent);
  base::Result<base::Bytes> AnswerResponse(JoinAgent& join, base::ByteView sealedResponse);
  base::Result<base::Bytes> AnswerReceipt(JoinAgent& join, base::ByteView sealedReceipt);

  // The whole enrollment over a stream, after the join: reads the consent and
  // answers it, reads the response and uploads, reads the receipt and
  // acknowledges it (six 0x20 frames). Without `acknowledge` the receipt is
  // checked and its acknowledgement never sent (five frames), as when the
  // agent's last message is lost.
  base::Error RunOverStream(JoinAgent& join, base::Reader& in, base::Writer& out,
                            bool acknowledge = true);

  const cspenroll::EnrollmentConsent& consent() const { return consent_; }
  const cspopaque::Binding& binding() const { return binding_; }
  const cspenroll::RegistrationRequest& request() const { return request_; }
  const cspenroll::RegistrationResponse& response() const { return response_; }
  const cspenroll::RegistrationUpload& upload() const { return upload_; }
  const cspenroll::OpaqueBindingRecord& bindingRecord() const { return record_; }
  const std::array<std::uint8_t, 32>& receiptHash() const { return receiptHash_; }
  const cspenroll::AuthorizedReceiptBody& receiptBody() const { return receiptBody_; }

 private:
  base::SecretBytes password_;
  cspidentity::Binding agent_, companion_;
  base::Bytes transcriptHash_;
  base::SecretBytes agentConfirmation_;
  base::Random* random_;
  cspenroll::EnrollmentConsent consent_;
  cspopaque::Binding binding_;
  std::unique_ptr<OpaqueClient> client_;
  cspenroll::RegistrationRequest request_;
  cspenroll::RegistrationResponse response_;
  cspenroll::RegistrationUpload upload_;
  cspenroll::OpaqueBindingRecord record_;
  cspenroll::AuthorizedReceiptBody receiptBody_;
  std::array<std::uint8_t, 32> receiptHash_{};
};

}  // namespace testkit
