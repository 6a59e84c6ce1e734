#include "companion/cmd/qs-companion/commandbase/registry_time.h"

#include <chrono>

#include "base/bytes.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace commandbase {
namespace {

constexpr auto kRefreshTime = std::chrono::seconds(3);

// Overwrites the text with zeros when it goes.
struct WipedText {
  std::string text;
  ~WipedText() {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace

base::Error runRegistryTimeQuery(std::span<const std::string> args, std::ostream& out,
                                 const RegistryTimeEnvironment& env) {
  std::string manifest;
  std::string ownerTimeFile;
  FlagSet flags("registry-time", nullptr);
  flags.String("native-manifest", &manifest, "", "hash-bound native package manifest");
  flags.String("owner-time-file", &ownerTimeFile, "",
               "fresh owner-private projection for local sidecar");
  if (base::Error err = flags.Parse(args)) return err;
  if (manifest.empty() || !flags.Args().empty()) return ErrRegistryTimeManifestRequired;

  const std::string_view digest =
      env.manifestDigest.empty() ? buildIdentity().artifactSet : env.manifestDigest;
  auto verified = nativepackage::verifyProductNativePackage(manifest, digest);
  if (!verified) return verified.error();

  if (env.source == nullptr) return cspregistryv2::ErrRegistryTimeUnavailable;
  const base::WallClock& clock = env.clock != nullptr ? *env.clock : base::SystemWallClock();
  auto client = env.source->PackagedRegistryTimeClient(clock.Now());
  if (!client) return client.error();

  {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), kRefreshTime, base::SystemContinuousClock());
    base::Error err = (*client)->Refresh(ctx);
    cancel();
    if (err) return err;
  }
  auto projection = (*client)->LocalProjection();
  if (!projection) return projection.error();
  auto registryMS = projection->upper.UnixMillis();
  if (!registryMS) return registryMS.error();

  WipedText encoded;
  encoded.text.reserve(256);  // never reallocated, so no unwiped copy is left
  cspwire::JSONWriter w(encoded.text);
  w.BeginObject();
  w.Key("available");
  w.Bool(true);
  w.Key("continuous_ms");
  w.Int(projection->now / 1'000'000);
  w.Key("event");
  w.String("registry_time");
  w.Key("registry_time_ms");
  w.Int(*registryMS);
  w.Key("valid_for_ms");
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(projection->window).count());
  w.EndObject();

  if (!ownerTimeFile.empty() &&
      !ownerfile::WriteExclusive(ownerTimeFile, base::AsBytes(encoded.text))) {
    return ErrRegistryTimeProjectionFile;
  }
  encoded.text.push_back('\n');
  out << encoded.text << std::flush;
  return out ? base::Error() : base::Error::New("write registry time: output failed");
}

}  // namespace commandbase
