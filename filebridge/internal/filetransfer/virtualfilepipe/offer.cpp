#include "filebridge/internal/filetransfer/virtualfilepipe/offer.h"

#include "filebridge/internal/filetransfer/service_json.h"

namespace virtualfilepipe {

std::vector<ClipboardOffer> ClipboardOffer::BoundItems() const {
  if (!Items.empty()) return Items;
  return {*this};
}

base::Result<ClipboardOffer> DecodeClipboardOffer(const base::ClassicValue& value) {
  // Read in place: items nest, and a copy of each level's subtree would let
  // one answer of 1 MiB cost hundreds of times its size.
  static const base::ClassicObject kEmpty;
  const base::ClassicObject* object = value.IsNull() ? &kEmpty : value.AsObject();
  if (object == nullptr) return base::Fail(base::Wrap(filetransfer::ErrServiceJSON, "offer"));
  auto id = filetransfer::StringMember(*object, "id");
  auto name = filetransfer::StringMember(*object, "name");
  auto directory = filetransfer::BoolMember(*object, "directory");
  auto sha = filetransfer::StringMember(*object, "manifestSha256");
  auto items = filetransfer::ArrayMember(*object, "items");
  if (!id) return base::Fail(id.error());
  if (!name) return base::Fail(name.error());
  if (!directory) return base::Fail(directory.error());
  if (!sha) return base::Fail(sha.error());
  if (!items) return base::Fail(items.error());
  ClipboardOffer offer{*id, *name, *directory, *sha, {}};
  if (*items != nullptr) {
    for (const base::ClassicValue& item : **items) {
      auto decoded = DecodeClipboardOffer(item);
      if (!decoded) return base::Fail(decoded.error());
      offer.Items.push_back(*std::move(decoded));
    }
  }
  return offer;
}

base::Result<CurrentOffer> currentRemoteOffer(const base::Context& ctx, API& api) {
  auto result = api.Call(ctx, "local", "offers", base::ClassicValue::Object({}), 0);
  if (!result) return base::Fail(result.error());
  auto object = filetransfer::AsObject(*result);
  if (!object) return base::Fail(object.error());
  auto available = filetransfer::BoolMember(*object, "remoteAvailable");
  if (!available) return base::Fail(available.error());
  CurrentOffer current{*available, {}};
  if (const base::ClassicValue* remote = filetransfer::Member(*object, "remote")) {
    auto offer = DecodeClipboardOffer(*remote);
    if (!offer) return base::Fail(offer.error());
    current.Offer = *std::move(offer);
  }
  return current;
}

}  // namespace virtualfilepipe
