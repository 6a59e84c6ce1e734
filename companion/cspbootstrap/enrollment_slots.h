// The process-wide bound on bootstrap enrolments.
//
// Each bootstrap enrols its temporary password with Argon2id over 64 MiB
// before anything of the peer is authenticated, and on the LAN any peer that
// sends the bootstrap byte starts one. At most kEnrollmentSlots enrolments run
// at once in the process; a bootstrap waits for a slot inside its own context
// and gives up when that context ends (its peer gone, its exchange out of
// time), and starts no derivation once it has.
//
// EnrollWithSlot is e2ee::Enroll behind a slot. The counters are the
// process's record of enrolments (how many ran, the most that ran at once),
// read by diagnostics and tests.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "companion/e2ee/enroll.h"

namespace cspbootstrap {

inline constexpr int kEnrollmentSlots = 2;

// Waits for a slot under `ctx` (its error when it ends first), then enrols.
base::Result<e2ee::Credentials> EnrollWithSlot(const base::Context& ctx,
                                               const e2ee::Identities& ids,
                                               base::ByteView password);

struct EnrollmentCounters {
  std::uint64_t started = 0;  // enrolments begun since the process started
  int running = 0;            // running now
  int mostRunning = 0;        // the most that ever ran at once
};
EnrollmentCounters Enrollments();

}  // namespace cspbootstrap
