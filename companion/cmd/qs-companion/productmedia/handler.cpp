#include <cctype>

#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspmediaworker/target.h"

extern char** environ;

namespace productmedia {

using cspapplication::ErrMediaSignaling;

namespace {

bool qsName(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.size() < 3) return false;
  return std::toupper(static_cast<unsigned char>(name[0])) == 'Q' &&
         std::toupper(static_cast<unsigned char>(name[1])) == 'S' && name[2] == '_';
}

bool sameStreamRoles(const nativepackage::VerifiedProductNativePackage& a,
                     const nativepackage::VerifiedProductNativePackage& b) {
  return a.streamSender == b.streamSender && a.streamCapture == b.streamCapture &&
         a.streamEncoder == b.streamEncoder && a.streamAudio == b.streamAudio &&
         a.streamInput == b.streamInput;
}

}  // namespace

std::vector<std::string> productMediaEnvironment(std::span<const std::string> environment) {
  std::vector<std::string> out;
  for (const std::string& entry : environment)
    if (!qsName(entry)) out.push_back(entry);
  out.emplace_back("QS_STREAM_COMPUTE_COLOR=1");
  return out;
}

bool productMediaRequestAllowed(const base::Context& ctx,
                                const cspapplication::MediaSignalRequest& r) {
  if (ctx.Done() || (r.Kind != "video" && r.Kind != "files")) return false;
  if (r.Action != "start") return true;
  if (r.Capture != "native-auto" && r.Capture != "native-dxgi") return false;
  return r.Kind != "files" || cspapplication::MediaFileRootsFromContext(ctx).second;
}

base::Result<base::Context> productMediaDriveContext(const base::Context& ctx,
                                                     std::span<const std::string> protectedRoots) {
  auto [roots, valid] = cspapplication::MediaFileRootsFromContext(ctx);
  if (!valid || protectedRoots.empty() || ctx.Done()) return base::Fail(ErrMediaSignaling);
  roots.UseDrives = false;
  roots.Drives.clear();
  roots.UsePOSIXRoot = true;
  roots.ProtectedRoots.assign(protectedRoots.begin(), protectedRoots.end());
  roots.ProtectedRoots.push_back(roots.Source);
  roots.ProtectedRoots.push_back(roots.Receive);
  if (!roots.Valid()) return base::Fail(ErrMediaSignaling);
  return cspapplication::ContextWithMediaFileRoots(ctx, roots);
}

cspapplication::MediaSignalHandler productMediaSignalHandler(
    std::vector<std::string> protectedRoots,
    const nativepackage::VerifiedProductNativePackage& verified) {
  // This platform's stream role table has no input role.
  if (verified.streamSender.empty() || verified.streamCapture.empty() ||
      verified.streamEncoder.empty() || verified.streamAudio.empty())
    return nullptr;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);

  worker::Spec spec;
  spec.Executable = verified.streamSender;
  spec.Args = {"-private-worker", "-native-capture-binary", verified.streamCapture};
  spec.Env = productMediaEnvironment(environment);
  spec.EventTypes = {"answer", "connection"};

  auto beforeStart = [verified]() -> base::Error {
    auto again =
        nativepackage::verifyProductNativePackage(verified.manifestPath, verified.expectedHash);
    if (!again || !sameStreamRoles(*again, verified)) return ErrMediaSignaling;
    return {};
  };
  std::shared_ptr<cspmediaworker::Target> target =
      cspmediaworker::Target::New(std::move(spec), std::move(beforeStart));
  return [target, protectedRoots = std::move(protectedRoots)](
             const base::Context& ctx, const cspapplication::ChannelKey& key,
             const cspapplication::MediaSignalRequest& given) -> base::Result<base::Bytes> {
    if (!productMediaRequestAllowed(ctx, given)) return base::Fail(ErrMediaSignaling);
    cspapplication::MediaSignalRequest request = given;
    base::Context handled = ctx;
    if (request.Action == "start") {
      // Both accepted values mean the desktop capture.
      request.Capture = "native-dxgi";
      if (request.Kind == "files") {
        auto drives = productMediaDriveContext(ctx, protectedRoots);
        if (!drives) return base::Fail(ErrMediaSignaling);
        handled = *drives;
      }
    }
    return target->Handle(handled, key, request);
  };
}

}  // namespace productmedia
