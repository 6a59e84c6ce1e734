// Steps of server setup handling shared with the login server; not for other
// packages.
#pragma once

#include <optional>

#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/server_setup.h"

namespace cspopaque {

// Encodes a setup from its parts; the private key must be a canonical non-zero
// scalar (ErrSetupPrivateScalar); other inputs as GenerateServerSetup
// (ErrSetupInputs).
base::Result<ServerSetup> encodeServerSetup(std::string_view realm,
                                            base::ByteView companionFingerprint,
                                            base::ByteView serverIdentity, std::uint64_t generation,
                                            base::ByteView privateKey, base::ByteView oprfSeed);

// The stored map decoded: sizes are not checked here.
struct DecodedServerSetupSecret {
  base::Bytes publicSetup;
  base::SecretBytes privateKey;
  base::SecretBytes oprfSeed;
};

// Exactly decodes the stored form (canonical heads, keys 1, 2, 3 in order, byte
// strings, nothing after the map). On failure nothing decoded survives. Error:
// ErrSetupSecret.
base::Result<DecodedServerSetupSecret> decodeServerSetupSecret(base::ByteView stored);

// The stored form of the three parts, written straight into a secret buffer.
base::SecretBytes encodeServerSetupSecret(base::ByteView publicSetup, base::ByteView privateKey,
                                          base::ByteView oprfSeed);

struct LoadedKeyMaterial {
  KeyMaterial material;
  ServerSetupPublic Public;
  SetupID ID{};
};

// Loads and checks a stored setup; on success the caller owns (and wipes) the key
// material.
base::Result<LoadedKeyMaterial> loadServerSetup(base::ByteView stored);

struct PreparedServer {
  std::optional<Server> server;  // holds the key material
  ServerSetupPublic Public;
  SetupID ID{};
};

// A server for `binding`, configured with the binding's context and holding the
// setup's key material.
base::Result<PreparedServer> serverFor(base::ByteView stored, const Binding& binding);

// Wipes and detaches the key material of `server`; an absent server is left alone.
void flushServer(std::optional<Server>& server);

}  // namespace cspopaque
