// The companion's half of a login over one stream, driven by a login store
// (csplogin::Store), for tests of the login messages and of stores: reads the
// intent, resolves it through the store, answers with a signed offer built
// from the resolution, runs the OPAQUE server on the stored registration
// record and server setup, checks the agent's bind, finished and ack
// messages, commits the channel through the store and sends the committed
// message. A status-2 resolution ends after the reconciliation and never
// commits; a failed commit ends the login without the committed message.
// The controller side is testkit::LoginDriver.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/csplogin/login.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csplogin/store.h"

namespace testkit {

struct LoginCompanionConfig {
  csplogin::Store* Store = nullptr;
  base::ByteView CompanionPrivate;  // 64-byte Ed25519
  std::string CompanionDisplayName = "Workstation";
  base::ByteView BootGeneration;  // 16
  base::WallTime Now;
  base::Bytes ApplicationTarget;  // empty: the plain committed message
  base::Bytes Status2Core = base::Bytes(48, 0xC2);
};

struct LoginCompanionResult {
  base::Error err;
  std::unique_ptr<csplogin::SecureChannel> channel;
  std::vector<std::uint64_t> sentSequences, receivedSequences;
  csplogin::ChannelPlan plan;  // as resolved
  bool committed = false;      // CommitChannel succeeded
};

// The commit the login flow builds from a resolution, its boot generation
// (16 bytes), the intent and offer identifiers and the login transcript hash.
csplogin::DurableCommit DurableCommitFor(const csplogin::Resolution& r, base::ByteView boot,
                                         base::ByteView intentID, base::ByteView offerID,
                                         base::ByteView transcriptHash);

// The sequence number in a secure record's payload.
std::uint64_t SecureRecordSequence(base::ByteView payload);

LoginCompanionResult RunLoginCompanion(const LoginCompanionConfig& config, base::Reader& in,
                                       base::Writer& out);

}  // namespace testkit
