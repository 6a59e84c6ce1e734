#include "companion/cspwormhole/spake2.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/hash.h"

namespace cspwormhole {
namespace {

using BN = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BN NewBN() { return BN(BN_new(), &BN_free); }

// A big-endian byte string reduced mod L as a 32-byte little-endian scalar.
base::SecretBytes ReduceBigEndian(base::ByteView be) {
  std::array<std::uint8_t, 64> wide{};
  for (std::size_t i = 0; i < be.size() && i < 64; ++i) wide[i] = be[be.size() - 1 - i];
  base::SecretBytes out(32);
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

base::SecretBytes ExpandHKDF(base::ByteView ikm, std::string_view info, std::size_t n) {
  auto okm =
      base::crypto::Hkdf(base::crypto::HashAlgorithm::kSha256, ikm, {}, base::AsBytes(info), n);
  return okm ? std::move(*okm) : base::SecretBytes();
}

// Edwards affine addition on -x² + y² = 1 + d·x²·y² over p.
struct Affine {
  BN x = NewBN(), y = NewBN();
};

void AddAffine(Affine& r, const Affine& a, const Affine& b, const BIGNUM* p, const BIGNUM* d,
               BN_CTX* ctx) {
  BN x1y2 = NewBN(), y1x2 = NewBN(), y1y2 = NewBN(), x1x2 = NewBN(), t = NewBN(), one = NewBN();
  BN num = NewBN(), den = NewBN(), inv = NewBN();
  BN_one(one.get());
  BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), p, ctx);
  BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), p, ctx);
  BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), p, ctx);
  BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), p, ctx);
  BN_mod_mul(t.get(), x1x2.get(), y1y2.get(), p, ctx);
  BN_mod_mul(t.get(), t.get(), d, p, ctx);  // d·x1x2y1y2
  // x3 = (x1y2 + y1x2) / (1 + t)
  BN_mod_add(num.get(), x1y2.get(), y1x2.get(), p, ctx);
  BN_mod_add(den.get(), one.get(), t.get(), p, ctx);
  BN_mod_inverse(inv.get(), den.get(), p, ctx);
  BN rx = NewBN(), ry = NewBN();
  BN_mod_mul(rx.get(), num.get(), inv.get(), p, ctx);
  // y3 = (y1y2 + x1x2) / (1 - t)
  BN_mod_add(num.get(), y1y2.get(), x1x2.get(), p, ctx);
  BN_mod_sub(den.get(), one.get(), t.get(), p, ctx);
  BN_mod_inverse(inv.get(), den.get(), p, ctx);
  BN_mod_mul(ry.get(), num.get(), inv.get(), p, ctx);
  r.x = std::move(rx);
  r.y = std::move(ry);
}

Point Encode(const Affine& a) {
  Point out{};
  BN_bn2lebinpad(a.y.get(), out.data(), 32);
  if (BN_is_odd(a.x.get())) out[31] |= 0x80;
  return out;
}

// The python package's arbitrary_element(seed).
Point ArbitraryElement(std::string_view seed) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BN p = NewBN(), d = NewBN(), I = NewBN(), t = NewBN(), e = NewBN();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // I = 2^((p-1)/4)
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift(e.get(), e.get(), 2);
  BN_set_word(t.get(), 2);
  BN_mod_exp(I.get(), t.get(), e.get(), p.get(), ctx.get());
  BN e38 = NewBN();  // (p+3)/8
  BN_copy(e38.get(), p.get());
  BN_add_word(e38.get(), 3);
  BN_rshift(e38.get(), e38.get(), 3);

  base::SecretBytes h = ExpandHKDF(base::AsBytes(seed), "SPAKE2 arbitrary element", 48);
  BN y = NewBN();
  BN_bin2bn(h.data(), int(h.size()), y.get());
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  for (;;) {
    // xrecover: xx = (y²-1)/(d·y²+1), x = xx^((p+3)/8), fixed by I, made even
    BN yy = NewBN(), num = NewBN(), den = NewBN(), xx = NewBN(), x = NewBN(), chk = NewBN();
    BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get());
    BN_copy(num.get(), yy.get());
    BN_mod_sub_quick(num.get(), num.get(), BN_value_one(), p.get());
    BN_mod_mul(den.get(), d.get(), yy.get(), p.get(), ctx.get());
    BN_mod_add(den.get(), den.get(), BN_value_one(), p.get(), ctx.get());
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(xx.get(), num.get(), den.get(), p.get(), ctx.get());
    BN_mod_exp(x.get(), xx.get(), e38.get(), p.get(), ctx.get());
    BN_mod_sqr(chk.get(), x.get(), p.get(), ctx.get());
    if (BN_cmp(chk.get(), xx.get()) != 0) BN_mod_mul(x.get(), x.get(), I.get(), p.get(), ctx.get());
    if (BN_is_odd(x.get())) BN_sub(x.get(), p.get(), x.get());
    BN_mod_sqr(chk.get(), x.get(), p.get(), ctx.get());
    if (BN_cmp(chk.get(), xx.get()) == 0) {
      Affine P;
      BN_copy(P.x.get(), x.get());
      BN_copy(P.y.get(), y.get());
      Affine P2, P4, P8;
      AddAffine(P2, P, P, p.get(), d.get(), ctx.get());
      AddAffine(P4, P2, P2, p.get(), d.get(), ctx.get());
      AddAffine(P8, P4, P4, p.get(), d.get(), ctx.get());
      Point enc = Encode(P8);
      // Not one of the low-order points: 8·P is then in the prime-order group.
      if (crypto_core_ed25519_is_valid_point(enc.data()) == 1) return enc;
    }
    BN_add_word(y.get(), 1);
    BN_mod(y.get(), y.get(), p.get(), ctx.get());
  }
}

}  // namespace

const Point& Spake2BlindingPoint() {
  static const Point s = ArbitraryElement("symmetric");
  return s;
}

Spake2Symmetric::Spake2Symmetric(base::ByteView password, base::ByteView id, base::Random& random)
    : password_(password), id_(id.begin(), id.end()) {
  base::SecretBytes pw = ExpandHKDF(password, "SPAKE2 pw", 48);
  pwScalar_ = ReduceBigEndian(pw.view());
  base::SecretBytes entropy(64);
  random.Fill(entropy.mutable_view());
  xScalar_ = ReduceBigEndian(entropy.view());

  Point xB{}, pwS{}, m{};
  if (crypto_scalarmult_ed25519_base_noclamp(xB.data(), xScalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(pwS.data(), pwScalar_.data(),
                                        Spake2BlindingPoint().data()) != 0 ||
      crypto_core_ed25519_add(m.data(), xB.data(), pwS.data()) != 0)
    return;
  message_.push_back('S');
  message_.insert(message_.end(), m.begin(), m.end());
}

base::Result<base::SecretBytes> Spake2Symmetric::Finish(base::ByteView inbound) {
  if (finished_ || message_.size() != 33 || inbound.size() != 33 || inbound[0] != 'S')
    return std::unexpected(ErrSpake2);
  finished_ = true;
  const base::ByteView y = inbound.subspan(1);
  const base::ByteView own = base::ByteView(message_).subspan(1);
  if (crypto_core_ed25519_is_valid_point(y.data()) != 1 ||
      std::equal(y.begin(), y.end(), own.begin()))
    return std::unexpected(ErrSpake2);
  base::SecretBytes negPw(32), unblind(32), sum(32), k(32);
  crypto_core_ed25519_scalar_negate(negPw.data(), pwScalar_.data());
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), negPw.data(),
                                        Spake2BlindingPoint().data()) != 0 ||
      crypto_core_ed25519_add(sum.data(), y.data(), unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), xScalar_.data(), sum.data()) != 0)
    return std::unexpected(ErrSpake2);
  base::ByteView first = y, second = own;
  if (!std::lexicographical_compare(first.begin(), first.end(), second.begin(), second.end()))
    std::swap(first, second);
  const auto pwHash = base::crypto::Sha256(password_.view());
  const auto idHash = base::crypto::Sha256(id_);
  const auto key = base::crypto::Sha256({pwHash, idHash, first, second, k.view()});
  return base::SecretBytes(key);
}

}  // namespace cspwormhole
