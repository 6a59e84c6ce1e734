#include "companion/cmd/qs-companion/mobilehost/mobile_product_host_command.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"
#include "companion/cmd/qs-companion/instancelease/canonical_surface.h"
#include "companion/cmd/qs-companion/mobilelane/lane_ids.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspwire/json.h"

namespace mobilehost {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool releaseCharacters(std::string_view release) {
  if (release.empty() || release.size() > kMobileReleaseMaxChars) return false;
  for (unsigned char c : release) {
    const bool ok = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                    (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

bool validSecurityRelay(std::string_view relay) {
  if (relay == "auto") return true;
  if (relay.find("://") != std::string_view::npos) return false;
  const auto colon = relay.rfind(':');
  if (colon == std::string_view::npos) return false;
  return !trimmed(relay.substr(0, colon)).empty() && !trimmed(relay.substr(colon + 1)).empty();
}

// Owned by the user running the command and not writable by anyone else.
bool privatelyOwned(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> absoluteClean(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct platformHostRecord {
  std::string Endpoint;
  std::string Token;
  std::string SessionID;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&platformHostRecord::Endpoint>("endpoint"),
                                JSONMember<&platformHostRecord::Token>("token"),
                                JSONMember<&platformHostRecord::SessionID>("session_id"));
  }
};

base::Result<nativesession::localPlatformHost> readPlatformHost(std::string_view path) {
  auto bytes = readPrivateMobileProductFile(path, kMobilePlatformHostFileLimit);
  if (!bytes) return base::Fail(ErrMobilePlatformHostUnavailable);
  platformHostRecord record;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  base::Error err = cspwire::DecodeJSONObject(text, kMobilePlatformHostFileLimit, record,
                                              cspwire::JSONRepeatedMember::kLaterWins);
  bytes->Clear();
  if (err) return base::Fail(ErrMobilePlatformHost);
  std::optional<nativesession::localPlatformHost> host(
      nativesession::localPlatformHost{record.Endpoint, record.Token, record.SessionID});
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(record.Token.data()),
                                   record.Token.size()));
  if (!nativesession::validLocalPlatformHost(host)) return base::Fail(ErrMobilePlatformHost);
  return *host;
}

base::Error checkManifestIdentity(std::string_view manifest) {
  auto bytes = nativepackage::readBoundedProductFile(manifest, kMobileManifestLimit);
  if (!bytes) return ErrMobileManifestIdentity;
  std::string digest = base::ToHex(base::crypto::Sha256(bytes->view()));
  bytes->Clear();
  const std::string_view expected = commandbase::buildIdentity().artifactSet;
  if (digest.size() != expected.size()) return ErrMobileManifestIdentity;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(digest[i])) !=
        std::tolower(static_cast<unsigned char>(expected[i]))) {
      return ErrMobileManifestIdentity;
    }
  }
  return base::Error();
}

struct commandFlags {
  std::string manifest, securityRelay, sessionRoot, sessionID, epochFile, platformHostFile, realm,
      displayName, release, exitPolicy;
  bool lan = false, registryTime = false, localWindow = false;
};

base::Result<commandFlags> parseFlags(std::span<const std::string> args) {
  commandFlags f;
  commandbase::FlagSet flags("mobile-product-host", nullptr);
  flags.String("native-manifest", &f.manifest, "", "hash-bound bundled native runtime manifest");
  flags.String("security-relay", &f.securityRelay, "auto",
               "Companion incoming Security-Relay: auto or exact fixed host:port");
  flags.String("session-root", &f.sessionRoot, "", "private ephemeral Mobile session root");
  flags.String("session-id", &f.sessionID, "", "authenticated Mobile session identifier");
  flags.String("control-epoch-file", &f.epochFile, "", "private authenticated control epoch");
  flags.String("platform-host-file", &f.platformHostFile, "", "private user-context host binding");
  flags.String("realm", &f.realm, "", "ephemeral Companion identity realm");
  flags.String("display-name", &f.displayName, "", "ephemeral Companion display name");
  flags.String("mobile-product-release", &f.release, "", "signed Mobile product release");
  flags.Bool("lan", &f.lan, false, "enable the explicitly authorized Companion LAN listener");
  flags.Bool("registry-time", &f.registryTime, false,
             "use fresh packaged Registry time for the online Mobile product start");
  flags.Bool("local-window", &f.localWindow, false,
             "activate the existing private Mobile customer window");
  flags.String("exit-policy", &f.exitPolicy, "end", "locally selected Companion exit policy");
  if (flags.Parse(args) || !flags.Args().empty()) return base::Fail(ErrMobileArguments);
  if (f.manifest.empty() || f.sessionRoot.empty() || f.epochFile.empty() ||
      !releaseCharacters(f.release) || !mobilelane::ValidLaneIdentifier(f.sessionID) ||
      trimmed(f.realm).empty() || trimmed(f.displayName).empty() ||
      !nativepackage::validProductSHA256(commandbase::buildIdentity().artifactSet) ||
      (f.exitPolicy != commandbase::kExitPolicyEnd &&
       f.exitPolicy != commandbase::kExitPolicyPark &&
       f.exitPolicy != commandbase::kExitPolicyWait)) {
    return base::Fail(ErrMobileArguments);
  }
  return f;
}

// The lane's read task ends only with the parent's side of standard input,
// which a parent may keep open until this process has exited; destroying the
// lane would wait for it. A closed lane is therefore kept until the process
// exits, and its tasks are not waited for.
void keepUntilExit(std::shared_ptr<mobilelane::stdioMobileProductLane> lane) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<mobilelane::stdioMobileProductLane>>();
  lane->KeepTasksUntilExit();
  std::lock_guard lock(mu);
  kept->push_back(std::move(lane));
}

// The command's clean-up, in its fixed order: signals, reopen hook, lane,
// lease, epoch copy, epoch file bytes, product root.
struct commandCleanup {
  std::unique_ptr<commandbase::interruptContext> signals;
  bool reopenHook = false;
  std::shared_ptr<mobilelane::stdioMobileProductLane> lane;
  std::unique_ptr<instancelease::canonicalInstanceLease> lease;
  std::array<std::uint8_t, 32>* epochCopy = nullptr;
  base::SecretBytes epochFile;
  std::string productRoot;

  ~commandCleanup() {
    signals.reset();
    if (reopenHook) instancelease::setCanonicalReopenHook(nullptr);
    if (lane) {
      lane->Close();
      keepUntilExit(std::move(lane));
    }
    if (lease) lease->Close();
    if (epochCopy) base::Wipe(base::MutableByteView(epochCopy->data(), epochCopy->size()));
    epochFile.Clear();
    if (!productRoot.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(productRoot, ec);
    }
  }
};

// The command's standard input or output; the descriptor is not closed.
class standardStream final : public base::Reader, public base::Writer {
 public:
  explicit standardStream(int fd) : fd_(fd) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, base::Error()};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {n, base::Error()};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR)
        return {0, base::Error::New(std::string("read: ") + std::strerror(errno))};
    }
  }
  base::IOResult Write(base::ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return {static_cast<std::int64_t>(done),
                base::Error::New(std::string("write: ") + std::strerror(errno))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {static_cast<std::int64_t>(done), base::Error()};
  }

 private:
  int fd_;
};

}  // namespace

base::Error runMobileProductCommand(std::span<const std::string> args) {
  return runMobileProductCommandWithAcquirer(
      args, std::make_unique<standardStream>(STDIN_FILENO),
      std::make_unique<standardStream>(STDOUT_FILENO), [] {
        return instancelease::acquireCanonicalInstanceWithMobileStart(
            [] { return instancelease::activateCurrentCanonicalSurface(); }, true);
      });
}

mobileProductHostRunFunc& mobileProductHostRun() {
  static mobileProductHostRunFunc run = runMobileProductHost;
  return run;
}

base::Result<std::string> resolvedPrivateMobileSessionDirectory(std::string_view path) {
  auto clean = absoluteClean(path);
  if (!clean) return base::Fail(ErrMobileSessionRoot);
  struct stat st{};
  if (::lstat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(ErrMobileSessionRoot);
  char resolved[PATH_MAX];
  if (!::realpath(clean->c_str(), resolved)) return base::Fail(ErrMobileSessionRoot);
  struct stat again{};
  if (::lstat(resolved, &again) != 0 || !S_ISDIR(again.st_mode) || !privatelyOwned(again)) {
    return base::Fail(ErrMobileSessionRoot);
  }
  return std::string(resolved);
}

base::Result<base::SecretBytes> readPrivateMobileProductFile(std::string_view path,
                                                             std::size_t limit) {
  if (limit == 0) return base::Fail(ErrMobilePrivateFile);
  auto clean = absoluteClean(path);
  if (!clean) return base::Fail(ErrMobilePrivateFile);
  struct stat before{};
  if (::lstat(clean->c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      static_cast<std::size_t>(before.st_size) > limit || !privatelyOwned(before)) {
    return base::Fail(ErrMobilePrivateFile);
  }
  const int fd = ::open(clean->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(ErrMobilePrivateFile);
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino || opened.st_size != before.st_size ||
      !privatelyOwned(opened)) {
    ::close(fd);
    return base::Fail(ErrMobilePrivateFile);
  }
  base::SecretBytes buffer(limit + 1);
  std::size_t count = 0;
  while (count < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + count, buffer.size() - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Fail(ErrMobilePrivateFile);
    }
    if (n == 0) break;
    count += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (count != static_cast<std::size_t>(before.st_size) || count > limit) {
    return base::Fail(ErrMobilePrivateFile);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = buffer.data()[i];
    if (b == 0x00 || b == '\n' || b == '\r') return base::Fail(ErrMobilePrivateFile);
  }
  base::SecretBytes out(base::ByteView(buffer.data(), count));
  return out;
}

void clearMobileProductKeys(std::vector<base::Bytes>& keys) {
  for (auto& key : keys) base::Wipe(key);
}

base::Error runMobileProductCommandWithAcquirer(std::span<const std::string> args,
                                                std::unique_ptr<base::Reader> input,
                                                std::unique_ptr<base::Writer> output,
                                                mobileInstanceAcquirer acquirer) {
  auto flags = parseFlags(args);
  if (!flags || !input || !output) return ErrMobileArguments;
  const std::string relay(trimmed(flags->securityRelay));
  if (!validSecurityRelay(relay)) return ErrMobileSecurityRelay;
  auto sessionRoot = resolvedPrivateMobileSessionDirectory(flags->sessionRoot);
  if (!sessionRoot) return sessionRoot.error();

  mobileProductHostConfig config;
  commandCleanup cleanup;
  const std::string productRoot = (std::filesystem::path(*sessionRoot) / "mobile-product").string();
  if (::mkdir(productRoot.c_str(), 0700) != 0) return ErrMobileProductRoot;
  cleanup.productRoot = productRoot;
  if (::chmod(productRoot.c_str(), 0700) != 0) return ErrMobileProductRoot;

  auto epochFile = readPrivateMobileProductFile(flags->epochFile, kMobileEpochFileLimit);
  if (!epochFile) return epochFile.error();
  cleanup.epochFile = std::move(*epochFile);
  {
    const std::string_view text(reinterpret_cast<const char*>(cleanup.epochFile.data()),
                                cleanup.epochFile.size());
    std::optional<base::Bytes> decoded = base::DecodeBase64urlStrict(text, 64);
    if (!decoded || decoded->size() != config.controlEpoch.size()) {
      if (decoded) base::Wipe(*decoded);
      return ErrMobileControlEpoch;
    }
    std::copy(decoded->begin(), decoded->end(), config.controlEpoch.begin());
    cleanup.epochCopy = &config.controlEpoch;
    base::Wipe(*decoded);
  }

  if (!flags->platformHostFile.empty()) {
    auto host = readPlatformHost(flags->platformHostFile);
    if (!host) return host.error();
    config.platformHost = std::move(*host);
  }

  if (acquirer) {
    if (base::Error err = checkManifestIdentity(flags->manifest)) return err;
    auto acquired = acquirer();
    if (!acquired) return acquired.error();
    if (!acquired->lease || acquired->reopened) {
      if (acquired->lease) acquired->lease->Close();
      return ErrMobileInstanceNotAcquired;
    }
    instancelease::prepareCanonicalSurface();
    cleanup.lease = std::move(acquired->lease);
  }

  {
    base::SecretBytes secret(32);
    base::SystemRandom().Fill(secret.mutable_view());
    config.vaultPassphrase = base::EncodeBase64url(secret.view());
  }
  if (config.vaultPassphrase.size() != 43) return ErrMobileVaultSecret;

  auto lane = mobilelane::newStdioMobileProductLane(
      std::move(input), std::move(output), flags->sessionID,
      base::ByteView(config.controlEpoch.data(), config.controlEpoch.size()));
  if (!lane) return lane.error();
  cleanup.lane = *lane;

  if (flags->localWindow) {
    std::weak_ptr<mobilelane::stdioMobileProductLane> weak = *lane;
    instancelease::setCanonicalReopenHook([weak]() -> base::Error {
      auto held = weak.lock();
      if (!held) return mobilelane::ErrWindowUnavailable;
      return held->showLocalWindow();
    });
    cleanup.reopenHook = true;
  }

  auto signals = commandbase::interruptContext::New(base::Context::Background());
  if (!signals) return signals.error();
  cleanup.signals = std::move(*signals);
  const base::Context& runCtx = cleanup.signals->ctx();

  config.root = productRoot;
  config.realm = std::string(trimmed(flags->realm));
  config.displayName = std::string(trimmed(flags->displayName));
  config.sessionID = flags->sessionID;
  config.nativeManifest = flags->manifest;
  config.securityRelay = relay;
  config.release = flags->release;
  config.lease = cleanup.lease.get();
  static const commandbase::developmentProductConsentArms kArms;
  config.developmentArms = &kArms;
  config.lan = flags->lan;
  config.registryTime = flags->registryTime;
  config.exitPolicy = flags->exitPolicy;
  config.lane = *lane;

  base::Error err = mobileProductHostRun()(runCtx, config);
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(config.vaultPassphrase.data()),
                                   config.vaultPassphrase.size()));
  if (runCtx.Done() && base::Is(err, base::ErrCanceled)) return base::Error();
  return err;
}

}  // namespace mobilehost
