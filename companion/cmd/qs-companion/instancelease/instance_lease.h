// The per-user single-instance lease.
//
// One companion runs per user. The lease is an exclusive lock on the byte at
// offset 4096 of "instance.lock" in the instance directory
// ($XDG_CACHE_HOME or ~/.cache, then "QuorvelStack/companion"), together with
// a record in the same file naming the owner's build (its artifact set), a
// random token and a loopback endpoint:
//
//   {"format":"quorvel-stack-companion-instance-v1","artifact_set":"<64 hex>",
//    "token":"<64 hex>","endpoint":"127.0.0.1:<port>","pid":<pid>}\n
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK), so two
// leases in one process exclude each other as two processes do, and the
// system drops it when the owner dies. The byte lies one past the largest
// record, so readers that do not hold the lock read the record meanwhile.
// The lock file is 0600 in a 0700 directory: only the user's own processes
// read the token, and the token is the only credential of the loopback
// requests.
//
// A second start of the same build asks the owner over loopback to bring its
// surface to the front ("<token>\n", answered "reopened\n" or
// "activation_failed\n") and reports success without a lease; a start of
// another build waits up to 2 s for the owner to leave, then fails; a Mobile
// start asks a parked owner to yield ("<token> yield\n", answered
// "yielding\n" or "active\n") and takes over once the lock is free, within
// 15 s. Anything else sent to the listener gets no answer.
//
// Concurrency: acquiring runs on the caller's task, its 20 ms polls included.
// Each lease runs one server task that accepts loopback connections and hands
// each to a task of its own that reads its request (2 s for each); at most 16
// are read at once, and at that cap a newcomer takes the place of the one that
// has waited longest once it has had 100 ms to send (a connection closed so is
// never answered, and the client asks once more within its 2 s): a correct
// request waits about 100 ms for every 16 silent clients ahead of it, so only
// a flood of some hundreds of reconnecting sockets keeps it out past its 2 s.
// Requests are answered one after another, a yield's follow-up before the
// next: the reopen hook, the parked-yield hook and its follow-up never run at
// the same time, and are called without any lease lock held. setParkedYield
// and Close may be called from any task, the server task included (a yield
// follow-up may end its owner); Close runs once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace instancelease {

inline constexpr std::string_view kInstanceRecordFormat = "quorvel-stack-companion-instance-v1";
inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr off_t kInstanceLockOffset = 4096;
inline constexpr std::size_t kInstanceRecordLimit = 4096;

inline const base::FixedError ErrArtifactIdentityUnavailable{
    "canonical Companion artifact identity is unavailable"};
inline const base::FixedError ErrInstanceDirectoryUnsafe{"Companion instance directory is unsafe"};
inline const base::FixedError ErrInstanceLockUnsafe{"Companion instance lock is unsafe"};
inline const base::FixedError ErrInstanceLockChanged{
    "Companion instance lock changed while opening"};
inline const base::FixedError ErrInstanceMetadataUnavailable{
    "active Companion instance metadata is unavailable"};
inline const base::FixedError ErrInstanceMetadataInvalid{"Companion instance metadata is invalid"};
inline const base::FixedError ErrInstanceEndpointNotLocal{
    "Companion instance endpoint is not local"};
inline const base::FixedError ErrInstanceMetadataTooLarge{
    "Companion instance metadata exceeds limit"};
inline const base::FixedError ErrOwnershipChanged{
    "Companion ownership changed during parked handoff"};
inline const base::FixedError ErrParkedNotReleased{"parked Companion did not release its instance"};
inline const base::FixedError ErrMobileStartNeedsParked{
    "an active Companion already owns this computer; a new Mobile start requires a parked "
    "Companion"};
inline const base::FixedError ErrReopenFailed{
    "the canonical Companion is active but its window could not be reopened"};
// The wrapper of "another Companion artifact is already running (active %s,
// requested %s)"; the message carries both 12-character prefixes.
inline const base::FixedError ErrOtherArtifactRunning{
    "another Companion artifact is already running"};
inline const base::FixedError ErrReopenNotAuthenticated{
    "Companion instance did not authenticate the reopen request"};

// The instance record.
struct canonicalInstanceRecord {
  std::string format;
  std::string artifactSet;
  std::string token;
  std::string endpoint;
  std::int64_t pid = 0;
};

// Exactly 64 characters that decode as hexadecimal (either case).
bool validCanonicalToken(std::string_view token);

// A valid artifact identity: 64 lower-case hexadecimal digits, not all "0".
bool validCanonicalArtifactSet(std::string_view artifactSet);

// The checks a reader applies to the bytes of the lock file: 32 to 4096
// bytes, one JSON object (member names matched without regard to case,
// unknown members ignored), the format above, a valid artifact set and token,
// "pid" an integer above 0, and an endpoint "host:port" whose host is a
// loopback IP address literal. Errors: ErrInstanceMetadataInvalid,
// ErrInstanceEndpointNotLocal.
base::Result<canonicalInstanceRecord> parseCanonicalInstanceRecord(std::string_view bytes);

// The record's bytes: compact JSON, members in the order above, one line
// feed. Error: ErrInstanceMetadataTooLarge beyond 4096 bytes.
base::Result<std::string> encodeCanonicalInstanceRecord(const canonicalInstanceRecord& record);

// The reopen hook: brings the running instance's surface to the front.
using ReopenHook = std::function<base::Error()>;

// What a parked-yield hook answers: whether the owner agrees to yield, and
// what it does once the answer is sent (shut down, which releases the lease).
// Loopback connections whose request is read at once.
inline constexpr std::size_t kLeaseConnections = 16;

struct ParkedYieldAnswer {
  std::function<void()> followUp;
  bool yielded = false;
};
using ParkedYieldHook = std::function<ParkedYieldAnswer()>;

class canonicalInstanceLease {
 public:
  ~canonicalInstanceLease();  // Close()
  canonicalInstanceLease(const canonicalInstanceLease&) = delete;
  canonicalInstanceLease& operator=(const canonicalInstanceLease&) = delete;

  // Installs the parked-yield hook, or clears it when given none.
  void setParkedYield(ParkedYieldHook hook);

  // Stops the server, empties the record, releases the lock and closes the
  // file; later calls do nothing. Errors on the way are ignored.
  void Close();

  // The listener's address ("127.0.0.1:<port>") and the token of this lease.
  const std::string& endpoint() const;
  const std::string& token() const;

  struct State;

 private:
  friend struct LeaseBuilder;
  explicit canonicalInstanceLease(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct AcquiredInstance {
  std::unique_ptr<canonicalInstanceLease> lease;  // null when reopened
  bool reopened = false;
};

// The instance directory: CacheHome() joined with "QuorvelStack/companion".
// Errors: the cache folder lookup.
base::Result<std::string> canonicalInstanceDirectory();

// Takes the lease in `directory` for the build `artifactSet` (the algorithm
// above). Errors: the texts above; the owner-only file rules' errors and the
// system calls' errors unchanged.
base::Result<AcquiredInstance> acquireCanonicalInstanceAtWithMobileStart(
    std::string_view directory, std::string_view artifactSet, ReopenHook reopen, bool mobileStart);

// The same in canonicalInstanceDirectory() for this build's artifact set.
base::Result<AcquiredInstance> acquireCanonicalInstanceWithMobileStart(ReopenHook reopen,
                                                                       bool mobileStart);
base::Result<AcquiredInstance> acquireCanonicalInstance(ReopenHook reopen);

// The client side of the loopback requests, each over one TCP connection to
// the record's endpoint within 2 s. signalCanonicalInstance fails with
// ErrReopenNotAuthenticated unless the answer is exactly "reopened\n";
// requestCanonicalParkedYield answers true exactly for "yielding\n" (with a
// read error, if any), false with the connection or write error.
base::Error signalCanonicalInstance(const canonicalInstanceRecord& record);
std::pair<bool, base::Error> requestCanonicalParkedYield(const canonicalInstanceRecord& record);

// The host and port of an endpoint "host:port" ("[v6]:port" for IPv6), or
// nullopt when it is not a loopback IP literal with a port.
std::optional<cspcarrier::NetAddress> loopbackEndpoint(std::string_view endpoint);

}  // namespace instancelease
