// Test support for the attachment supervisor (tests only): the inputs that
// testdata/consent_records.py encodes, attachments brought to a given state
// through their own transitions, and a peer that reads a context whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/consent_authority.h"

namespace attachsupervisor {

// Every field of a context, for "nothing changed" comparisons.
struct ContextFields {
  AttachmentState State{};
  std::optional<cspsupervisor::EffectiveConsent> Consent;
  std::size_t Channels = 0;
  base::WallTime DetachedUntil;
  std::string TerminalReason;
  AttachmentResources Resources;
  const cspcontinuous::Projection* Maintenance = nullptr;
};

inline auto Tie(const cspsupervisor::EffectiveConsent& c) {
  return std::tie(c.ConsentRecordHash, c.GrantHash, c.GrantVersion, c.TranscriptHash,
                  c.AuthorizedAt, c.EndpointIdentity, c.CompanionIdentity, c.CompanionPublicID,
                  c.CompanionName, c.Capabilities, c.Workspace, c.AllowedRoots, c.Quota,
                  c.PrivilegeLevel, c.IdleWindow, c.ResumptionWindow, c.SupervisorRights,
                  c.RevocationRights, c.GlobalResourceRights, c.Classifications, c.Lifetime,
                  c.AuthorizationExpiry);
}

bool operator==(const ContextFields& a, const ContextFields& b);
void PrintTo(const ContextFields& f, std::ostream* os);

class AttachmentContextTestPeer {
 public:
  static ContextFields Fields(const AttachmentContext& c);
  // An attachment awaiting its local Y whose provisional consent is gone, as
  // a concurrent change could leave it between two reads.
  static void DropConsent(AttachmentContext& c);
  // Fills the resource record, which no operation of the system does, so that
  // clearing it shows.
  static void FillResources(AttachmentContext& c);
};

namespace testing_util {

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

AttachmentID SampleAttachmentID();
BootGeneration SampleBoot();

inline const Hash32 kTranscript = Filled<32>(0x5A);

AttachmentProposal SampleProposal();
ConsentRequest CommonRequest();
// The script's "minimal" request: no lists, no expiry, fractional windows.
ConsentRequest MinimalRequest();
// The script's "full" request: every list, a bounded lifetime.
ConsentRequest FullRequest();

// A new attachment in "AWAITING_LOCAL_Y" holding kTranscript.
std::shared_ptr<AttachmentContext> AwaitingAttachment(AttachmentID id = SampleAttachmentID(),
                                                      BootGeneration boot = SampleBoot());

// A complete consent bound to kTranscript.
cspsupervisor::EffectiveConsent CompleteConsent();

// A channel of `attachment` bound to `consent`, moved to `state` through the
// channel's own transitions.
std::shared_ptr<Channel> ChannelFor(const AttachmentContext& attachment,
                                    const cspsupervisor::EffectiveConsent& consent, std::uint8_t id,
                                    ChannelState state = ChannelState::kBound);

}  // namespace testing_util
}  // namespace attachsupervisor
