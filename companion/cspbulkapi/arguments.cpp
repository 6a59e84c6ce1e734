#include "companion/cspbulkapi/arguments.h"

#include <cctype>

#include "base/bytes.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspwire/json_reader.h"

namespace cspbulkapi {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool ReadText(const cspapplication::jsonValue& value, std::string& out) {
  if (value.kind == cspapplication::jsonKind::kNull) return true;
  if (value.kind != cspapplication::jsonKind::kString) return false;
  out = value.text;
  return true;
}

bool ReadUnsigned(const cspapplication::jsonValue& value, std::uint64_t& out) {
  if (value.kind == cspapplication::jsonKind::kNull) return true;
  if (value.kind != cspapplication::jsonKind::kNumber) return false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!cspwire::jsondetail::ParseInteger(value.numberText, negative, magnitude) || negative)
    return false;
  out = magnitude;
  return true;
}

std::string_view Direction(cspbulk::Direction direction) {
  return direction == cspbulk::DirectionDownload ? "download" : "upload";
}

std::string ManifestResult(const cspbulk::Manifest& manifest, std::string_view state,
                           std::string_view path) {
  cspapplication::JSONObjectWriter out;
  out.String("transfer_ref", manifest.TransferID);
  out.String("direction", Direction(manifest.Direction));
  out.String("state", state);
  out.String("path", path);
  out.Uint("size", manifest.TotalSize);
  out.String("sha256", base::ToHex(manifest.SHA256));
  return out.Finish();
}

}  // namespace

base::Result<TransferArguments> ReadTransferArguments(std::string_view json, ArgumentSet set) {
  auto parsed = cspapplication::parseJSON(json);
  if (!parsed || parsed->kind != cspapplication::jsonKind::kObject)
    return base::Fail(ErrArgumentsUnreadable);
  TransferArguments args;
  for (const cspapplication::jsonMember& member : parsed->members) {
    bool ok = true;
    if (EqualFoldASCII(member.name, "transfer_ref")) {
      ok = ReadText(member.value, args.TransferRef);
    } else if (set != ArgumentSet::kReference && EqualFoldASCII(member.name, "path")) {
      ok = ReadText(member.value, args.Path);
    } else if (set == ArgumentSet::kUpload && EqualFoldASCII(member.name, "size")) {
      ok = ReadUnsigned(member.value, args.Size);
    } else if (set == ArgumentSet::kUpload && EqualFoldASCII(member.name, "sha256")) {
      ok = ReadText(member.value, args.SHA256);
    }
    if (!ok) return base::Fail(ErrArgumentsUnreadable);
  }
  return args;
}

std::string WriteUploadResult(const cspbulk::Manifest& manifest, std::string_view path) {
  return ManifestResult(manifest, "ready", path);
}

std::string WriteDownloadResult(const cspbulk::Manifest& manifest, std::string_view path) {
  return ManifestResult(manifest, "awaiting_receiver", path);
}

std::string WriteStatusResult(const cspbulk::Progress& progress) {
  cspapplication::JSONObjectWriter out;
  out.String("transfer_ref", progress.TransferID);
  out.String("direction", Direction(progress.Direction));
  out.String("state", progress.State);
  out.Uint("bytes", progress.Bytes);
  out.Uint("size", progress.TotalSize);
  out.String("sha256", base::ToHex(progress.SHA256));
  if (!progress.ErrorCode.empty()) out.String("error_code", progress.ErrorCode);
  return out.Finish();
}

std::string WriteCancelResult(std::string_view transferRef) {
  cspapplication::JSONObjectWriter out;
  out.String("transfer_ref", transferRef);
  out.String("state", "cancelled");
  return out.Finish();
}

}  // namespace cspbulkapi
