// The `mobile-product-host` command: the companion run as a product that a
// parent process started for the phone (the Mobile owner). The parent talks
// to it only over the command's standard input and output, which carry the
// Mobile product lane; nothing else is written on standard output.
//
// The command checks its flags, resolves the private session root, reads
// the control epoch (and the platform host binding) from private files,
// checks the manifest identity, takes the per-user instance as a Mobile
// start, creates the ephemeral product root "mobile-product" (0700) with a
// vault passphrase that exists only in memory, opens the lane and runs the
// host (runMobileProductHost, through mobileProductHostRun()). Everything it
// created is removed on every way out, and every secret is wiped.
//
// Private inputs are taken only when they belong to the user running the
// command and no one else may write them: the session root and each private
// file must be owned by the effective user and not writable by group or
// others.
//
// The run (runMobileProductHost) makes the start clock, the Mobile start
// lifecycle (180 s start-up limit), the parked-yield hook, checks the signed
// Mobile release against the packaged manufacturer roots, opens the sealed
// process, starts LAN when asked, counts the Mobile owner as the first
// connection and serves (serveMobileProductProcess). A run taken over by a
// later Mobile start ends with the local-end reason "parked_replaced".
//
// A SIGINT or SIGTERM ends the run's context; the command then returns no
// error when the run's result is, or carries, that cancellation. Every step of
// the run that fails once its context has ended (a start clock, a LAN start
// or a serve loop that refuses an ended context) carries it, so a signal
// while the host still sets up ends it as one while it serves does.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cspproductrelease/release.h"

namespace mobilehost {

inline const base::FixedError ErrMobileArguments{"mobile-product-host arguments rejected"};
inline const base::FixedError ErrMobileSecurityRelay{
    "mobile-product-host Security-Relay choice rejected"};
inline const base::FixedError ErrMobileSessionRoot{"private Mobile session root rejected"};
inline const base::FixedError ErrMobileProductRoot{"ephemeral Mobile product root unavailable"};
inline const base::FixedError ErrMobilePrivateFile{"private Mobile product file rejected"};
inline const base::FixedError ErrMobileControlEpoch{"authenticated Mobile control epoch rejected"};
inline const base::FixedError ErrMobilePlatformHostUnavailable{
    "Mobile product platform host unavailable"};
inline const base::FixedError ErrMobilePlatformHost{"Mobile product platform host rejected"};
inline const base::FixedError ErrMobileManifestIdentity{
    "Mobile product manifest identity rejected"};
inline const base::FixedError ErrMobileInstanceNotAcquired{
    "Mobile Companion instance was not acquired"};
inline const base::FixedError ErrMobileVaultSecret{
    "ephemeral Mobile product Vault secret unavailable"};
inline const base::FixedError ErrMobileStartupTime{
    "Mobile-started Companion startup time unavailable"};
inline const base::FixedError ErrMobileReleaseUnavailable{"Companion product release unavailable"};
inline const base::FixedError ErrMobileAdmissionUnavailable{
    "Companion product admission unavailable"};

inline constexpr std::size_t kMobileReleaseMaxChars = 10923;
inline constexpr std::size_t kMobileEpochFileLimit = 256;
inline constexpr std::size_t kMobilePlatformHostFileLimit = 1024;
inline constexpr std::size_t kMobileManifestLimit = 4194304;
inline constexpr base::Duration kMobileStartupWindow = std::chrono::seconds(180);
inline constexpr base::Duration kMobileRegistryTimeWait = std::chrono::seconds(3);

// Takes the per-user instance as a Mobile start.
using mobileInstanceAcquirer = std::function<base::Result<instancelease::AcquiredInstance>()>;
using mobileProductHostRunFunc =
    std::function<base::Error(const base::Context&, const mobileProductHostConfig&)>;

// The run the command calls: runMobileProductHost unless replaced.
mobileProductHostRunFunc& mobileProductHostRun();

// The command after its word. `acquirer` may be absent (then neither the
// manifest identity is checked nor an instance taken).
base::Error runMobileProductCommandWithAcquirer(std::span<const std::string> args,
                                                std::unique_ptr<base::Reader> input,
                                                std::unique_ptr<base::Writer> output,
                                                mobileInstanceAcquirer acquirer);

// The command on the process's standard streams, taking the instance as a
// Mobile start.
base::Error runMobileProductCommand(std::span<const std::string> args);

// One run of the host. A failure once `ctx` has ended keeps its text and
// identity and also wraps ctx.Err().
base::Error runMobileProductHost(const base::Context& ctx, const mobileProductHostConfig& config);

// The session root made absolute and clean, every link resolved: an existing
// directory, no link, owned by the user and not writable by group or
// others. ErrMobileSessionRoot otherwise.
base::Result<std::string> resolvedPrivateMobileSessionDirectory(std::string_view path);

// A private file of 1 to `limit` bytes: regular, owned by the user, not
// writable by group or others, the same file before and after opening, and
// holding no NUL, line feed or carriage return. ErrMobilePrivateFile
// otherwise (what was read is wiped).
base::Result<base::SecretBytes> readPrivateMobileProductFile(std::string_view path,
                                                             std::size_t limit);

// The start clock: the wall clock in UTC, or with `registryTime` the upper
// bound of the packaged Registry time synchronised once within 3 s (the zero
// time when the bounds are unavailable).
base::Result<std::function<base::WallTime()>> mobileProductStartClock(const base::Context& ctx,
                                                                      bool registryTime);

// The signed Mobile release checked for "qs-mobile" against the admission of
// the verified companion release and the manufacturer root keys.
base::Error verifyMobilePartnerRelease(std::string_view release,
                                       std::span<const base::Bytes> rootKeys,
                                       const cspproductrelease::Verified& companion);

// Installs the parked-yield hook on `lease` when everything is present and
// the policy is "park": it agrees only once the Mobile owner has ended and
// the lifecycle yields, then sets `replaced` and cancels the run.
void bindMobileParkedInstanceYield(
    instancelease::canonicalInstanceLease* lease,
    const std::shared_ptr<commandbase::connectionLifecycle>& lifecycle,
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane, base::CancelFunc cancel,
    const std::shared_ptr<std::atomic<bool>>& replaced);

// Wipes each key.
void clearMobileProductKeys(std::vector<base::Bytes>& keys);

}  // namespace mobilehost
