// The values by which the supervisor knows a curl attachment, derived from
// the attachment's durable record and never stored on their own: the same
// record always yields the same controller identity, transcript, requested
// grant hash, channel identifier and slot, also after the runtime lost and
// replaced the attachment's application handle.
//
// Two predicates tell whether a record still agrees with what the supervisor
// holds: the consent match (proposal and effective consent) and the binding
// match (an application binding snapshot).
//
// All functions are pure and keep no state.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspcurl/record.h"

namespace cspcurlruntime {

using Hash32 = cspcurl::Hash32;

inline constexpr std::string_view kDescriptorBearerIdentityLabel =
    "QS raw Curl descriptor bearer identity v1";
inline constexpr std::string_view kDescriptorTranscriptLabel =
    "QS raw Curl authenticated descriptor transcript v1";
inline constexpr std::string_view kRequestedGrantLabel = "QS raw Curl requested grant v1";
inline constexpr std::string_view kChannelIDLabel = "QS raw Curl Supervisor channel id v1";
inline constexpr std::string_view kChannelSlotLabel = "QS raw Curl Supervisor channel slot v1";

// The proposal's and the channel binding's controller identity.
Hash32 descriptorBearerIdentity(const cspcurl::Record& r);

// The transcript of the attachment's authentication.
Hash32 descriptorTranscript(const cspcurl::Record& r);

// SHA-256 of the CBOR map {1: label, 2: the list as given, null when empty}.
base::Result<Hash32> requestedGrantHash(const std::vector<std::string>& capabilities);

struct RawChannelIDs {
  attachsupervisor::ChannelID ChannelID;
  attachsupervisor::ChannelSlotID Slot;
};
RawChannelIDs rawChannelIDs(const cspcurl::Record& r);

bool rawRecordMatchesConsent(const cspcurl::Record& r,
                             const attachsupervisor::AttachmentProposal& proposal,
                             const cspsupervisor::EffectiveConsent& consent);

bool rawRecordMatchesBinding(const cspcurl::Record& r,
                             const attachsupervisor::BindingSnapshot& snapshot);

}  // namespace cspcurlruntime
