// The file service's current remote offer, as the bridge reads it.
#pragma once

#include <string>
#include <vector>

#include "base/classic_json.h"
#include "base/context.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"

namespace virtualfilepipe {

// One offer, or one item of a multi-item offer. The service also sends
// "size", "modified", "accessed", "mode" and "filteredFetch", which the
// bridge does not read.
struct ClipboardOffer {
  std::string ID;                     // "id"
  std::string Name;                   // "name": the item's top name
  bool Directory = false;             // "directory"
  std::string ManifestSHA256;         // "manifestSha256": empty when absent
  std::vector<ClipboardOffer> Items;  // "items"

  // The items to bind: Items when not empty, else the offer itself.
  std::vector<ClipboardOffer> BoundItems() const;
};

struct CurrentOffer {
  bool Available = false;  // "remoteAvailable"
  ClipboardOffer Offer;    // "remote"
};

base::Result<ClipboardOffer> DecodeClipboardOffer(const base::ClassicValue& value);

// Calls "offers" (side "local", empty arguments). Errors: the call's failure;
// a decoding failure.
base::Result<CurrentOffer> currentRemoteOffer(const base::Context& ctx, API& api);

}  // namespace virtualfilepipe
