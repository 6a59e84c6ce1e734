// The OPAQUE server's decoders of stored and peer input: the stored setup, the
// registration request and record, KE1, KE3 and the configuration form. The first
// byte picks the decoder. Whatever the stored-setup decoder accepts must encode back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspopaque/server_setup_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const base::ByteView in(data + 1, size - 1);
  using namespace cspopaque;
  switch (data[0] % 6) {
    case 0: {
      if (auto decoded = decodeServerSetupSecret(in)) {
        base::SecretBytes again = encodeServerSetupSecret(
            decoded->publicSetup, decoded->privateKey.view(), decoded->oprfSeed.view());
        if (again.size() != in.size() || !std::equal(in.begin(), in.end(), again.data()))
          std::abort();
      }
      (void)LoadServerSetupPublic(in);
      break;
    }
    case 1:
      (void)ParseRegistrationRequest(in);
      break;
    case 2:
      if (auto record = ParseRegistrationRecord(in))
        if (record->Serialize() != base::ToBytes(in)) std::abort();
      break;
    case 3:
      if (auto ke1 = ParseKE1(in))
        if (ke1->Serialize() != base::ToBytes(in)) std::abort();
      break;
    case 4:
      (void)ParseKE3(in);
      break;
    case 5:
      if (auto config = Configuration::Deserialize(in))
        if (config->Serialize() != base::ToBytes(in)) std::abort();
      break;
  }
  return 0;
}
