#include "filebridge/internal/filetransfer/manifest.h"

#include <limits>

#include "base/hash.h"
#include "filebridge/internal/filetransfer/service_json.h"

namespace filetransfer {
namespace {

base::Result<Time> TimeMember(const base::ClassicObject& object, std::string_view name) {
  auto text = StringMember(object, name);
  if (!text) return base::Fail(text.error());
  if (Member(object, name) == nullptr) return Time{};
  auto t = ParseRFC3339(*text);
  if (!t) return base::Fail(base::Wrap(t.error(), "member \"" + std::string(name) + "\""));
  return t;
}

base::Result<std::string> Quoted(const std::string& s) {
  return base::WriteClassicJSON(base::ClassicValue::String(s));
}

}  // namespace

base::Result<ManifestEntry> DecodeManifestEntry(const base::ClassicValue& value) {
  auto object = AsObject(value);
  if (!object) return base::Fail(object.error());
  ManifestEntry e;
  auto path = StringMember(*object, "path");
  auto directory = BoolMember(*object, "directory");
  auto size = IntegerMember(*object, "size", std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
  auto meta = ObjectMember(*object, "metadata");
  if (!path) return base::Fail(path.error());
  if (!directory) return base::Fail(directory.error());
  if (!size) return base::Fail(size.error());
  if (!meta) return base::Fail(meta.error());
  e.Path = *path;
  e.Directory = *directory;
  e.Size = *size;
  if (*meta == nullptr) return e;
  const base::ClassicObject& m = **meta;
  auto created = TimeMember(m, "created");
  auto accessed = TimeMember(m, "accessed");
  auto modified = TimeMember(m, "modified");
  auto mode = IntegerMember(m, "mode", 0, std::numeric_limits<std::uint32_t>::max());
  auto hidden = BoolMember(m, "hidden");
  auto readOnly = BoolMember(m, "readOnly");
  for (const base::Error* err :
       {created ? nullptr : &created.error(), accessed ? nullptr : &accessed.error(),
        modified ? nullptr : &modified.error(), mode ? nullptr : &mode.error(),
        hidden ? nullptr : &hidden.error(), readOnly ? nullptr : &readOnly.error()})
    if (err != nullptr) return base::Fail(*err);
  e.Meta = {*created, *accessed, *modified, static_cast<std::uint32_t>(*mode), *hidden, *readOnly};
  return e;
}

base::Result<std::string> EncodeManifest(std::span<const ManifestEntry> entries) {
  std::string out = "[";
  for (const ManifestEntry& e : entries) {
    auto path = Quoted(e.Path);
    if (!path) return base::Fail(path.error());
    if (out.size() > 1) out += ',';
    out += "{\"path\":" + *path + ",\"directory\":" + (e.Directory ? "true" : "false") +
           ",\"size\":" + std::to_string(e.Size) + ",\"metadata\":{\"created\":\"" +
           FormatRFC3339(e.Meta.Created) + "\",\"accessed\":\"" + FormatRFC3339(e.Meta.Accessed) +
           "\",\"modified\":\"" + FormatRFC3339(e.Meta.Modified) +
           "\",\"mode\":" + std::to_string(e.Meta.Mode);
    if (e.Meta.Hidden) out += ",\"hidden\":true";
    if (e.Meta.ReadOnly) out += ",\"readOnly\":true";
    out += "}}";
  }
  return out + "]";
}

base::Result<std::string> manifestFingerprint(std::span<const ManifestEntry> entries) {
  auto text = EncodeManifest(entries);
  if (!text) return base::Fail(text.error());
  return base::ToHex(base::crypto::Sha256(base::AsBytes(*text)));
}

}  // namespace filetransfer
