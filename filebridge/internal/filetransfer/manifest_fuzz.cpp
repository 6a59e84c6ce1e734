// Manifest entries as the file service sends them, read leniently, then
// written in the fingerprint's canonical form. Properties:
//   - an accepted entry's canonical text reads back (with the same reader)
//     as the same entry, so the fingerprint fixes every field it hashes;
//   - writing the canonical text again gives the same bytes;
//   - every accepted time's text parses back to the same time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/classic_json.h"
#include "filebridge/internal/filetransfer/manifest.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Require;
  auto value = base::ReadClassicJSON(fuzzsupport::Text(base::ByteView(data, size)));
  if (!value) return 0;
  auto entry = filetransfer::DecodeManifestEntry(*value);
  if (!entry) return 0;
  for (const filetransfer::Time* t :
       {&entry->Meta.Created, &entry->Meta.Accessed, &entry->Meta.Modified}) {
    if (!t->Set) continue;
    auto again = filetransfer::ParseRFC3339(filetransfer::FormatRFC3339(*t));
    Require(again && *again == *t, "time does not read back");
  }
  auto text = filetransfer::EncodeManifest({&*entry, 1});
  Require(text.has_value(), "accepted entry not written");
  auto list = base::ReadClassicJSON(*text);
  Require(list && list->AsArray() && list->AsArray()->size() == 1, "canonical text unreadable");
  auto back = filetransfer::DecodeManifestEntry((*list->AsArray())[0]);
  Require(back.has_value(), "canonical entry refused");
  // An unset time is written as year 1 and reads back set; compare the rest.
  filetransfer::ManifestEntry expected = *entry;
  for (filetransfer::Time* t :
       {&expected.Meta.Created, &expected.Meta.Accessed, &expected.Meta.Modified})
    if (!t->Set) *t = *filetransfer::ParseRFC3339("0001-01-01T00:00:00Z");
  Require(*back == expected, "canonical entry reads back differently");
  auto rewritten = filetransfer::EncodeManifest({&*back, 1});
  Require(rewritten && *rewritten == *text, "canonical text not stable");
  return 0;
}
