// The product bootstrap: for one offer, reachability through the security
// relay for a controller that has no connection information yet.
//
// startProductBootstrap makes a private "temporary-opaque-..." directory in
// the root with the strong password ("password", 48 lower-case hex
// characters) and the short one ("public-password", mobile-style), both
// without a line end and owner-only; runs two relay bootstrap servers, a
// private one on the strong password and a public one on the short password
// and the public route handle, waiting at most 10 s for each to register;
// writes the access file when a path is given (temporary_access.h); and
// offers the strong-password invitation to a phone over Magic Wormhole, its
// view in "wormhole-access.json" beside the access file. Every failure leaves
// nothing behind: no server task, no directory, no access file.
//
// The bootstrap lives until the earlier of the requested expiry and the
// connection information's expiry, on the continuous clock, or until its
// caller's context ends or it is retired. The record's fields are set before
// it is returned and read-only afterwards; retire may be called from any task
// and runs once.
//
// Secrets are wiped where held: the random bytes, the start's password copy,
// each server's copy and the bytes read back for the invitation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/productbootstrap/temporary_access.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspwormhole/time.h"

namespace productbootstrap {

inline const base::FixedError ErrBootstrapTime{"Companion direct bootstrap time unavailable"};
inline const base::FixedError ErrBootstrapUnavailable{"Companion direct bootstrap unavailable"};
inline const base::FixedError ErrConnectionInfoUnavailable{
    "Companion direct ConnectionInfo unavailable"};
inline const base::FixedError ErrConnectionInfoRejected{"Companion direct ConnectionInfo rejected"};
inline const base::FixedError ErrConnectionInfoExpired{"Companion direct ConnectionInfo expired"};
inline const base::FixedError ErrAccessDirectory{
    "Companion temporary access directory unavailable"};
inline const base::FixedError ErrPasswordUnavailable{"Companion temporary password unavailable"};
inline const base::FixedError ErrPasswordFile{"Companion temporary password file unavailable"};
inline const base::FixedError ErrLifetime{"Companion direct bootstrap lifetime unavailable"};
inline const base::FixedError ErrRelayReadiness{
    "Companion temporary bootstrap Relay readiness timed out"};
inline const base::FixedError ErrEndedBeforeReadiness{
    "Companion temporary bootstrap ended before readiness"};
inline const base::FixedError ErrShortPassword{"Companion short temporary password unavailable"};
inline const base::FixedError ErrShortPasswordFile{
    "Companion short temporary password file unavailable"};
inline const base::FixedError ErrPublicReadiness{
    "public Companion bootstrap Relay readiness timed out"};
inline const base::FixedError ErrPublicEndedBeforeReadiness{
    "public Companion bootstrap ended before readiness"};

inline constexpr std::string_view kTemporaryPrefix = "temporary-opaque-";
inline constexpr std::string_view kInvitationView = "wormhole-access.json";
inline constexpr base::Duration kReadinessWait = std::chrono::seconds(10);

// Runs a relay bootstrap server (the hosts' own, which add the registry
// setup members); absent: cspbootstrap::Serve or ServePublic.
using ServeFunc =
    std::function<base::Error(const base::Context&, bool isPublic, cspbootstrap::ServerConfig)>;

struct productBootstrapInputs {
  std::string root;          // where the temporary directory is made
  std::string computerID;    // nine digits
  std::string relayAddress;  // host:port of the relay, also the invitation's address
  cspbootstrap::ConnectionInfoSource connectionInfo;
  std::string accessPath;         // empty: no access file and no invitation view
  std::string publicRouteHandle;  // for the public server
  cspwormhole::Time requestedExpiry;
  std::optional<cspproductadmission::Admission> admission;
  cspwormhole::Clock clock;
  ServeFunc serve;
  std::vector<framedrelay::Carrier> relayCarriers;
};

class productBootstrap {
 public:
  ~productBootstrap();
  productBootstrap(const productBootstrap&) = delete;
  productBootstrap& operator=(const productBootstrap&) = delete;

  // Whether new controllers may still be admitted through it: the context
  // has not ended and the lifetime has time left.
  bool admissionCurrent() const;
  // Ends the bootstrap and removes its files; later calls return at once.
  void retire();

  const temporaryOPAQUEMaterial& material() const { return material_; }
  const std::string& publicPasswordPath() const { return publicPasswordPath_; }
  const std::string& accessPath() const { return accessPath_; }
  const productinvitation::productInvitation* invitation() const { return invitation_.get(); }

 private:
  friend base::Result<std::shared_ptr<productBootstrap>> startProductBootstrap(
      const base::Context&, productBootstrapInputs);
  productBootstrap() = default;

  // One server task and its one result.
  struct Task {
    base::OneSlot<base::Error> done;
    base::Signal ready;
    std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
    std::thread thread;
    base::Error take();  // waits for the result and joins
  };
  void startTask(Task& task, bool isPublic, const productBootstrapInputs& in,
                 base::ByteView password);
  void retireLocked();

  base::Context context_;
  std::shared_ptr<cspcontinuous::Limit> lifetime_;
  temporaryOPAQUEMaterial material_;
  std::string publicPasswordPath_;
  std::unique_ptr<Task> publicDone_;
  std::string accessPath_;
  base::CancelFunc cancel_;
  std::unique_ptr<Task> done_;
  std::once_flag closeOnce_;
  std::shared_ptr<productinvitation::productInvitation> invitation_;
};

// Starts a bootstrap. Errors, in the order of the checks: ErrBootstrapTime,
// ErrBootstrapUnavailable (also for a requested expiry not after now + 60 s),
// ErrConnectionInfoUnavailable, ErrConnectionInfoRejected (also a document
// of another companion), ErrConnectionInfoExpired, ErrAccessDirectory,
// ErrPasswordUnavailable, ErrPasswordFile, ErrLifetime, the caller's context
// error, ErrRelayReadiness, the private server's error or
// ErrEndedBeforeReadiness, ErrShortPassword, ErrShortPasswordFile,
// ErrPublicReadiness, the public server's error or
// ErrPublicEndedBeforeReadiness, ErrAccessDisplay. Invitation failures leave
// the bootstrap running without one.
base::Result<std::shared_ptr<productBootstrap>> startProductBootstrap(const base::Context& ctx,
                                                                      productBootstrapInputs in);

// retire on a possibly absent bootstrap.
void retire(const std::shared_ptr<productBootstrap>& bootstrap);

}  // namespace productbootstrap
