#include "companion/attachsupervisor/ids.h"

#include "base/encoding.h"
#include "base/random.h"

namespace attachsupervisor {
namespace {

class SystemReader final : public base::Reader {
 public:
  base::IOResult Read(base::MutableByteView buf) override {
    base::SystemRandom().Fill(buf);
    return {static_cast<std::int64_t>(buf.size()), base::Error()};
  }
};

template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> newRandom(base::Reader* reader) {
  base::Reader& source = reader != nullptr ? *reader : SystemRandomReader();
  std::array<std::uint8_t, N> out{};
  for (int draw = 0; draw < kMaxRandomDraws; ++draw) {
    base::IOResult r = base::ReadFull(source, out);
    if (r.err) {
      out.fill(0);
      return base::Fail(r.err);
    }
    if (!base::crypto::IsAllZero(out)) return out;
  }
  return base::Fail(ErrRandomAllZero);
}

}  // namespace

std::string AttachmentID::String() const { return "att_" + base::EncodeBase64url(view()); }
std::string ChannelID::String() const { return "chn_" + base::EncodeBase64url(view()); }
std::string OperationID::String() const { return "op_" + base::EncodeBase64url(view()); }

void PrintTo(const AttachmentID& id, std::ostream* os) { *os << id.String(); }
void PrintTo(const ChannelID& id, std::ostream* os) { *os << id.String(); }
void PrintTo(const OperationID& id, std::ostream* os) { *os << id.String(); }
void PrintTo(const BootGeneration& id, std::ostream* os) { *os << "boot " << base::ToHex(id); }

base::Reader& SystemRandomReader() {
  static SystemReader reader;
  return reader;
}

base::Result<std::array<std::uint8_t, 16>> newRandom16(base::Reader* reader) {
  return newRandom<16>(reader);
}

base::Result<std::array<std::uint8_t, 32>> newRandom32(base::Reader* reader) {
  return newRandom<32>(reader);
}

}  // namespace attachsupervisor
