// Opening the portable package beside the program together with its
// companion identity: the one open every command that works on the package
// (the local start, the product host, the product window, the developer
// page) goes through.
//
//   localCompanionOptions options;
//   options.passphrase = std::move(passphrase);
//   options.realm = realm;                 // empty unless a first start
//   options.displayName = name;            // likewise
//   options.keepWaiting = options.cooperativePilot = true;
//   auto running = openLocalCompanion(root, std::move(options));
//   if (!running) return running.error();
//   printIdentity(out, running->identity);
//   ...
//   return running->Close();               // or let it go: it closes too
//
// The open, in order:
//   1 a security-state gate in mode 2, owned by the running companion and
//     outliving its package
//   2 "data" then "data/vault" under the root looked up without following
//     links; when either is missing or the vault was never finished (a
//     first start, localFirstStart: also a vault without the identity's
//     record file) the realm and display
//     name, trimmed of white space, must be able to make the new identity
//     before anything is created: a valid realm and a non-empty name, else
//     ErrCompanionIdentityConfiguration; a name the identity binding takes
//     (an identity text of at most 128 bytes), else cspidentity::ErrBinding;
//     then
//     the first-start settings go with the open: Domain "QS Companion
//     runtime settings v1", Revision 1, KeepWaiting and CooperativePilot as
//     asked, MaximumAttachments 2 with the cooperative pilot and 1 without,
//     UpdatedAtMS 0, SecurityRelay empty, written where the vault holds no
//     settings record yet. An existing vault keeps the settings it has.
//   3 the package opened on the wall clock with the passphrase, creation
//     allowed, no refused passphrases, no Mobile detach adapter and the
//     relay choice (empty keeps the saved one); its error unchanged
//   4 when step 2 saw no first start, no realm or name was given and the
//     vault holds no identity (a first start killed after it placed the
//     identity's record file, before the vault took it in), askNewIdentity
//     (when set) answers the realm and name, checked as in step 2; on an
//     error the package is closed
//   5 the companion identity ensured with the realm and display name
//     trimmed of white space, no fixed public ID, the system random source
//     and clock: a stored identity is returned as it is (a non-empty realm
//     or name that differs from it fails), a new one needs a valid realm and
//     a display name. On its error the package is closed (the run directory
//     removed, the vault's lock released) and the error returned unchanged.
//
// Errors: the package's and the identity's, unchanged.
//
// Secrets: the passphrase lives in wiping storage here; the package's own
// configuration receives a heap copy for the open, which the open wipes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspidentity/binding.h"

namespace cspcompanionrecords {
struct Settings;
}  // namespace cspcompanionrecords

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace commandbase {

// What an open asks for; handed over by value.
struct localCompanionOptions {
  base::SecretBytes passphrase;
  std::string realm;        // a first start's answer; empty reads the stored identity
  std::string displayName;  // likewise
  bool keepWaiting = false;
  bool cooperativePilot = false;
  std::string securityRelay;  // empty keeps the saved choice
  // Asked for the realm and display name when the open finds no identity
  // stored although localFirstStart saw its record file (a first start
  // killed after placing that file, before the vault took it in) and no
  // answers were given; its error ends the open.
  std::function<base::Error(std::string& realm, std::string& displayName)> askNewIdentity;
};

// The settings a vault created by this open starts with (step 2 above).
cspcompanionrecords::Settings firstStartSettings(bool keepWaiting, bool cooperativePilot);

// True when "data" or "data/vault" under `packageRoot` cannot be looked up
// without following links, or when "data/vault" holds no finished vault (a
// first start killed while it made the vault): the package's first start.
bool localVaultMissing(std::string_view packageRoot);

// True when localVaultMissing, or when the vault's records hold no file of
// the companion identity's record: a first start killed after its vault was
// made (before its settings or its identity were written) is still the first
// start, so the realm and name are asked and the first-start settings go
// with the open, written only where the vault holds none.
bool localFirstStart(std::string_view packageRoot);

// `s` without the white space around it.
std::string_view TrimSpace(std::string_view s);

// The open package of one command run. The command that opened it owns it;
// Close (or destruction) closes the package.
class runningCompanion {
 public:
  runningCompanion(const runningCompanion&) = delete;
  runningCompanion& operator=(const runningCompanion&) = delete;
  ~runningCompanion();

  // Closes the package once; later calls return the first result.
  base::Error Close();

  std::string packageRoot;
  // Declared before the package, which refers to it, so it goes last.
  std::unique_ptr<cspfeature::Gate> gate;
  std::unique_ptr<csplocalpackage::LocalPackage> product;
  cspidentity::Binding identity;

 private:
  friend base::Result<std::unique_ptr<runningCompanion>> openLocalCompanion(std::string_view,
                                                                            localCompanionOptions);
  runningCompanion() = default;
};

// See the header note.
base::Result<std::unique_ptr<runningCompanion>> openLocalCompanion(std::string_view packageRoot,
                                                                   localCompanionOptions options);

}  // namespace commandbase
