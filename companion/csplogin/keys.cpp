#include "companion/csplogin/keys.h"

#include <algorithm>

#include "companion/csplogin/login.h"

namespace csplogin {
namespace {

const base::Error ErrDeriveInputs =
    base::Error::Fixed("64-byte OPAQUE secret and login transcript required");

base::Result<base::SecretBytes> Expand(base::ByteView prk, std::string_view label,
                                       base::ByteView transcriptHash, std::size_t size) {
  base::Bytes info = base::Concat({base::AsBytes(label), transcriptHash});
  return base::crypto::HkdfExpand(base::crypto::HashAlgorithm::kSha512, prk, info, size);
}

}  // namespace

Derived Derived::Clone() const {
  Derived d;
  d.ChannelID = ChannelID;
  d.InitiatorToResponder = InitiatorToResponder.Clone();
  d.ResponderToInitiator = ResponderToInitiator.Clone();
  d.AgentConfirmation = AgentConfirmation.Clone();
  d.CompanionConfirmation = CompanionConfirmation.Clone();
  return d;
}

void Derived::Clear() {
  base::Wipe(ChannelID);
  InitiatorToResponder.Clear();
  ResponderToInitiator.Clear();
  AgentConfirmation.Clear();
  CompanionConfirmation.Clear();
}

void PrintTo(const Derived&, std::ostream* os) { *os << "csplogin::Derived [redacted]"; }

base::Result<Derived> Derive(base::ByteView sessionSecret, base::ByteView transcriptHash) {
  if (sessionSecret.size() != 64 || transcriptHash.size() != 64) return base::Fail(ErrDeriveInputs);
  base::SecretBytes prk = base::crypto::HkdfExtract(base::crypto::HashAlgorithm::kSha512,
                                                    transcriptHash, sessionSecret);
  Derived d;
  auto channelID = Expand(prk.view(), kChannelIDLabel, transcriptHash, 32);
  if (!channelID) return base::Fail(channelID.error());
  std::copy(channelID->view().begin(), channelID->view().end(), d.ChannelID.begin());
  struct Out {
    base::SecretBytes* field;
    std::string_view label;
    std::size_t size;
  } outputs[] = {{&d.InitiatorToResponder, kI2RKeyLabel, 32},
                 {&d.ResponderToInitiator, kR2IKeyLabel, 32},
                 {&d.AgentConfirmation, kAgentConfirmationLabel, 64},
                 {&d.CompanionConfirmation, kCompanionConfirmationLabel, 64}};
  for (const Out& o : outputs) {
    auto key = Expand(prk.view(), o.label, transcriptHash, o.size);
    if (!key) {
      d.Clear();
      return base::Fail(key.error());
    }
    *o.field = std::move(*key);
  }
  return d;  // prk is wiped by its destructor on every path
}

base::Result<base::crypto::Digest64> Transcript(
    base::ByteView intentBody, base::ByteView intentSignature, base::ByteView ke1,
    base::ByteView offerBody, base::ByteView offerSignature, base::ByteView ke2, base::ByteView ke3,
    base::ByteView clientIdentity, base::ByteView serverIdentity, base::ByteView context) {
  auto t = LoginTranscript(intentBody, intentSignature, ke1, offerBody, offerSignature, ke2, ke3,
                           clientIdentity, serverIdentity, context);
  if (!t) return base::Fail(t.error());
  return t->hash;
}

}  // namespace csplogin
