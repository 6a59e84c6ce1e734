// AgentCallService: what the link dispatcher needs of the agent call service
// of one authenticated agent session. The interface lives with the service
// (companion/linkapi/agent_call_service.h); these names keep the dispatcher's
// spelling.
#pragma once

#include "companion/linkapi/agent_call_service.h"

namespace cspapplicationlink {

using AdmittedCallResult = linkapi::AdmittedCallResult;
using AgentCallService = linkapi::AgentCallService;

}  // namespace cspapplicationlink
