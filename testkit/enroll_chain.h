// One enrollment's records as both sides make them: the companion's consent,
// response and receipt body built here, the agent's request, upload and binding
// record by the test agent, over a deterministic join fixture and server setup.
// Every record is valid against the others, so a test or fuzz target can change
// one of them and reach the rules that compare it with its peers.
#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspidentity/cspidentity.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/server_setup.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_fixture.h"

namespace testkit {

struct EnrollChain {
  // A chain with `routeSet` in the consent (none when empty). Every random
  // choice comes from a fixed script, so two chains are equal.
  explicit EnrollChain(base::Bytes routeSet = {});

  // The upload after `edit` changed its binding record, with both hashes kept
  // consistent so only the record's own content is wrong.
  cspenroll::RegistrationUpload UploadWithRecord(
      const std::function<void(cspenroll::OpaqueBindingRecord&)>& edit) const;

  JoinFixture fx;
  base::ScriptedRandom random;
  cspidentity::Binding agent, companion;
  cspopaque::ServerSetup setup;
  base::Bytes transcript = base::Bytes(32, 0x7A);
  base::Bytes ackKey = base::Bytes(32, 0x4B);
  cspopaque::Binding binding;
  cspenroll::EnrollmentConsent consent;
  std::unique_ptr<EnrollAgent> agentSide;
  cspenroll::RegistrationRequest request;
  cspenroll::RegistrationResponse response;
  cspenroll::RegistrationUpload upload;
  cspenroll::OpaqueBindingRecord record;
  cspenroll::AuthorizedReceiptBody body;
};

}  // namespace testkit
