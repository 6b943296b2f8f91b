#include "base/core/numbers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "base/core/errors.hpp"
#include "base/core/memory.hpp"

namespace quendral {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

bool fits_i64(i128 v) { return v >= kI64Min && v <= kI64Max; }

u128 gcd_u128(u128 a, u128 b) {
  while (b != 0) {
    if ((a >> 64) == 0 && (b >> 64) == 0) {
      return std::gcd(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
    }
    u128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

std::uint64_t magnitude(std::int64_t v) noexcept {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------- memory secured for GMP
//
// GMP takes its results' limbs and its larger temporaries (those its TMP_ALLOC does not put on
// the stack) from the allocation functions installed process-wide, which may neither fail nor
// throw. Ours draw on the reserve that the running operation of this thread secured beforehand;
// on a thread with none armed (any other user of the same GMP in the process), they are the
// functions that were installed before them, unchanged. The reserve is a stack: GMP frees its
// temporaries mostly in the reverse order of their making, and a block freed out of order is
// given back once the blocks above it are.
//
// How much to secure: GMP 6.2's peak of live temporaries, measured over products (balanced,
// unbalanced, squares, FFT sizes up to millions of limbs), quotients, gcds, the rational
// operations and radix conversions, stays below 5.3 limbs per limb of the operands; the bound
// takes 12, plus a fixed part for the tables of a radix conversion of small operands. A block
// that would not fit all the same is taken from the C library (counted: the tests check that
// none is).
constexpr std::size_t kTempLimbsPerOperandLimb = 12;
constexpr std::size_t kTempFixedBytes = 4096;
constexpr std::size_t kAlign = 16;

constexpr std::size_t block_bytes(std::size_t n) { return ((n == 0 ? 1 : n) + kAlign - 1) & ~(kAlign - 1); }

// The bytes an operation secures: its results' limbs (each result sized on its own) and GMP's
// temporaries for operands of `operand_limbs` limbs in all.
std::size_t secured_bytes(std::size_t result_limbs, std::size_t results, std::size_t operand_limbs) {
  return result_limbs * sizeof(mp_limb_t) + results * kAlign +
         kTempLimbsPerOperandLimb * operand_limbs * sizeof(mp_limb_t) + kTempFixedBytes;
}

struct Reserve {
  unsigned char* base = nullptr;
  std::size_t size = 0;
  std::size_t top = 0;
  struct Range {
    std::size_t begin, end;
  };
  Range freed[16];  // blocks freed below the top, given back when the top reaches them
  std::size_t freed_count = 0;
  Reserve* outer = nullptr;

  bool holds(const void* p) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p), from = reinterpret_cast<std::uintptr_t>(base);
    return at >= from && at - from < size;
  }
  void* take(std::size_t n) noexcept {
    const std::size_t need = block_bytes(n);
    if (size - top < need) return nullptr;
    void* block = base + top;
    top += need;
    return block;
  }
  void give_back(const void* p, std::size_t n) noexcept {
    const auto begin = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - base);
    const std::size_t end = begin + block_bytes(n);
    if (end != top) {
      if (freed_count < std::size(freed)) freed[freed_count++] = {begin, end};
      return;  // else held until the operation ends
    }
    top = begin;
    for (std::size_t i = 0; i < freed_count;) {
      if (freed[i].end == top) {
        top = freed[i].begin;
        freed[i] = freed[--freed_count];
        i = 0;
      } else {
        ++i;
      }
    }
  }
};

// A pointer of static TLS: a thread's first operation allocates nothing for it.
[[gnu::tls_model("initial-exec")]] thread_local Reserve* t_reserve = nullptr;

void* (*g_next_allocate)(std::size_t) = nullptr;
void* (*g_next_reallocate)(void*, std::size_t, std::size_t) = nullptr;
void (*g_next_free)(void*, std::size_t) = nullptr;
std::atomic<std::uint64_t> g_overflows{0};

Reserve* owner_of(const void* p) noexcept {
  for (Reserve* r = t_reserve; r != nullptr; r = r->outer) {
    if (r->holds(p)) return r;
  }
  return nullptr;
}

void* gmp_allocate(std::size_t n) {
  if (Reserve* r = t_reserve) {
    if (void* block = r->take(n)) return block;
    g_overflows.fetch_add(1, std::memory_order_relaxed);
  }
  return g_next_allocate(n);
}

void gmp_free(void* p, std::size_t n) {
  if (t_reserve != nullptr) {
    if (Reserve* r = owner_of(p)) {
      r->give_back(p, n);
      return;
    }
  }
  g_next_free(p, n);
}

void* gmp_reallocate(void* p, std::size_t old_n, std::size_t new_n) {
  Reserve* r = t_reserve;
  if (r == nullptr) return g_next_reallocate(p, old_n, new_n);
  if (r->holds(p)) {
    const auto begin = static_cast<std::size_t>(static_cast<unsigned char*>(p) - r->base);
    if (begin + block_bytes(old_n) == r->top && r->size - begin >= block_bytes(new_n)) {
      r->top = begin + block_bytes(new_n);
      return p;
    }
  }
  void* moved = gmp_allocate(new_n);
  std::memcpy(moved, p, std::min(old_n, new_n));
  gmp_free(p, old_n);
  return moved;
}

bool install_gmp_functions() {
  mp_get_memory_functions(&g_next_allocate, &g_next_reallocate, &g_next_free);
  mp_set_memory_functions(&gmp_allocate, &gmp_reallocate, &gmp_free);
  return true;
}

// Memory for one operation's GMP calls, secured when made (std::bad_alloc when it cannot be) and
// drawn on by GMP on this thread while it lives. Small reserves live on the stack; larger ones are
// the engine's blocks (memory.hpp), whose pages go back to the store, and whose own mappings the
// store unmaps whole, keeping and using again one the system refuses: none stays in the C
// library's heap after a failure, and none is lost at the limit of mappings.
class Secured {
 public:
  explicit Secured(std::size_t bytes) {
    // Installed at the first use, after every static initialiser that may set its own.
    [[maybe_unused]] static const bool installed = install_gmp_functions();
    bytes = block_bytes(bytes);
    if (bytes <= sizeof(local_)) {
      reserve_.base = local_;
      bytes = sizeof(local_);
    } else {
      reserve_.base = static_cast<unsigned char*>(memory::allocate(bytes));
    }
    reserve_.size = bytes;
    reserve_.outer = t_reserve;
    t_reserve = &reserve_;
  }
  Secured(const Secured&) = delete;
  Secured& operator=(const Secured&) = delete;
  ~Secured() {
    t_reserve = reserve_.outer;
    if (reserve_.base != local_) memory::release(reserve_.base);
  }

 private:
  Reserve reserve_;
  alignas(kAlign) unsigned char local_[16384];
};

// A GMP integer whose limbs come from the armed reserve: declared after its `Secured`, so that
// it is cleared while the reserve is armed.
class ScratchInt {
 public:
  explicit ScratchInt(std::size_t limbs) { mpz_init2(z_, static_cast<mp_bitcnt_t>(std::max<std::size_t>(limbs, 1) * GMP_NUMB_BITS)); }
  ScratchInt(const ScratchInt&) = delete;
  ScratchInt& operator=(const ScratchInt&) = delete;
  ~ScratchInt() { mpz_clear(z_); }
  mpz_ptr get() noexcept { return z_; }

 private:
  mpz_t z_;
};

class ScratchRational {
 public:
  ScratchRational(std::size_t num_limbs, std::size_t den_limbs) {
    mpz_init2(mpq_numref(q_), static_cast<mp_bitcnt_t>(std::max<std::size_t>(num_limbs, 1) * GMP_NUMB_BITS));
    mpz_init2(mpq_denref(q_), static_cast<mp_bitcnt_t>(std::max<std::size_t>(den_limbs, 1) * GMP_NUMB_BITS));
  }
  ScratchRational(const ScratchRational&) = delete;
  ScratchRational& operator=(const ScratchRational&) = delete;
  ~ScratchRational() { mpq_clear(q_); }
  mpq_ptr get() noexcept { return q_; }

 private:
  mpq_t q_;
};

// Read-only GMP views of values, inline or boxed; they allocate nothing.
class IntView {
 public:
  explicit IntView(const BigInt& v) noexcept {
    if (v.is_small()) {
      set(v.small_value());
    } else {
      z_ = *v.big_value();
    }
  }
  explicit IntView(i128 v) noexcept {
    const u128 m = v < 0 ? -static_cast<u128>(v) : static_cast<u128>(v);
    limbs_[0] = static_cast<mp_limb_t>(m);
    limbs_[1] = static_cast<mp_limb_t>(m >> 64);
    const int size = limbs_[1] != 0 ? 2 : limbs_[0] != 0 ? 1 : 0;
    z_ = {2, v < 0 ? -size : size, limbs_};
  }
  IntView(const IntView&) = delete;
  IntView& operator=(const IntView&) = delete;
  mpz_srcptr get() const noexcept { return &z_; }
  std::size_t limbs() const noexcept { return mpz_size(&z_); }

 private:
  void set(std::int64_t v) noexcept {
    limbs_[0] = magnitude(v);
    z_ = {1, (v > 0) - (v < 0), limbs_};
  }
  mp_limb_t limbs_[2] = {0, 0};
  __mpz_struct z_;
};

class RationalView {
 public:
  explicit RationalView(const Rational& v) noexcept {
    if (v.is_small()) {
      const std::int64_t n = v.small_numer();
      num_limb_ = magnitude(n);
      den_limb_ = static_cast<mp_limb_t>(v.small_denom());
      q_._mp_num = {1, (n > 0) - (n < 0), &num_limb_};
      q_._mp_den = {1, 1, &den_limb_};
    } else {
      q_ = *v.big_value();
    }
  }
  RationalView(const RationalView&) = delete;
  RationalView& operator=(const RationalView&) = delete;
  mpq_srcptr get() const noexcept { return &q_; }
  std::size_t num_limbs() const noexcept { return mpz_size(mpq_numref(&q_)); }
  std::size_t den_limbs() const noexcept { return mpz_size(mpq_denref(&q_)); }
  std::size_t limbs() const noexcept { return num_limbs() + den_limbs(); }

 private:
  mp_limb_t num_limb_ = 0, den_limb_ = 1;
  __mpq_struct q_;
};

template <class Op>
BigInt secured_integer(std::size_t result_limbs, std::size_t operand_limbs, Op op) {
  Secured secured(secured_bytes(result_limbs, 1, operand_limbs));
  ScratchInt result(result_limbs);
  op(result.get());
  return BigInt::of(result.get());
}

// A rational operation whose result parts have at most `part_limbs` limbs each.
template <class Op>
Rational secured_rational(std::size_t part_limbs, std::size_t operand_limbs, Op op) {
  Secured secured(secured_bytes(2 * part_limbs, 2, operand_limbs));
  ScratchRational result(part_limbs, part_limbs);
  op(result.get());
  return Rational::of(result.get());
}

}  // namespace

namespace detail {
std::uint64_t gmp_reserve_overflows() noexcept { return g_overflows.load(std::memory_order_relaxed); }
}  // namespace detail

// ---------------------------------------------------------------- BigInt

BigInt BigInt::of(mpz_srcptr value) {
  BigInt result;
  if (mpz_fits_slong_p(value)) {
    result.small_ = mpz_get_si(value);
    return result;
  }
  const std::size_t limbs = mpz_size(value);
  void* block = ::operator new(sizeof(detail::BigIntBox) + limbs * sizeof(mp_limb_t));
  auto* box = new (block) detail::BigIntBox{};
  auto* digits = reinterpret_cast<mp_limb_t*>(static_cast<unsigned char*>(block) + sizeof(detail::BigIntBox));
  std::memcpy(digits, mpz_limbs_read(value), limbs * sizeof(mp_limb_t));
  box->value = {static_cast<int>(limbs), value->_mp_size, digits};
  result.big_ = box;
  return result;
}

BigInt::BigInt(const mpz_class& value) : BigInt(of(value.get_mpz_t())) {}

BigInt BigInt::from_decimal(std::string_view text) {
  const std::string terminated(text);
  // A decimal digit carries less than 4 bits.
  const std::size_t limbs = text.size() / 16 + 2;
  return secured_integer(limbs, limbs, [&](mpz_ptr r) {
    if (mpz_set_str(r, terminated.c_str(), 10) != 0) throw std::invalid_argument("not a decimal integer");
  });
}

mpz_class BigInt::to_mpz() const {
  if (big_) return mpz_class(&big_->value);
  return mpz_class(static_cast<long>(small_));
}

int BigInt::sign() const noexcept {
  if (big_) return mpz_sgn(&big_->value);
  return (small_ > 0) - (small_ < 0);
}

std::string BigInt::to_string() const {
  if (!big_) return std::to_string(small_);
  const mpz_srcptr z = &big_->value;
  std::string text(mpz_sizeinbase(z, 10) + 2, '\0');
  {
    Secured secured(secured_bytes(0, 0, mpz_size(z)));
    mpz_get_str(text.data(), 10, z);
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

void BigInt::hash_into(FxHasher& hasher) const noexcept {
  const int s = sign();
  hasher.write_u64(static_cast<std::uint64_t>(s + 1));
  if (s == 0) return;
  if (!big_) {
    const std::uint64_t m = magnitude(small_);
    hasher.write_u64(1);
    hasher.write_bytes(&m, 8);
    return;
  }
  // The limbs are the magnitude's 64-bit words, least significant first.
  static_assert(sizeof(mp_limb_t) == 8 && GMP_NAIL_BITS == 0 && std::endian::native == std::endian::little);
  const std::size_t count = mpz_size(&big_->value);
  hasher.write_u64(count);
  hasher.write_bytes(mpz_limbs_read(&big_->value), count * 8);
}

bool operator==(const BigInt& a, const BigInt& b) noexcept {
  if (!a.big_ && !b.big_) return a.small_ == b.small_;
  if (a.big_ && b.big_) return mpz_cmp(&a.big_->value, &b.big_->value) == 0;
  return false;  // canonical: a boxed value never fits 64 bits
}

int compare(const BigInt& a, const BigInt& b) noexcept {
  if (!a.big_ && !b.big_) return (a.small_ > b.small_) - (a.small_ < b.small_);
  if (a.big_ && b.big_) {
    const int c = mpz_cmp(&a.big_->value, &b.big_->value);
    return (c > 0) - (c < 0);
  }
  // One side is boxed, so its magnitude exceeds every inline value.
  if (a.big_) return mpz_sgn(&a.big_->value);
  return -mpz_sgn(&b.big_->value);
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  std::int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_add_overflow(a.small_, b.small_, &r)) return BigInt(r);
  const IntView x(a), y(b);
  return secured_integer(std::max(x.limbs(), y.limbs()) + 1, x.limbs() + y.limbs(),
                         [&](mpz_ptr result) { mpz_add(result, x.get(), y.get()); });
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  std::int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_sub_overflow(a.small_, b.small_, &r)) return BigInt(r);
  const IntView x(a), y(b);
  return secured_integer(std::max(x.limbs(), y.limbs()) + 1, x.limbs() + y.limbs(),
                         [&](mpz_ptr result) { mpz_sub(result, x.get(), y.get()); });
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  std::int64_t r;
  if (!a.big_ && !b.big_ && !__builtin_mul_overflow(a.small_, b.small_, &r)) return BigInt(r);
  const IntView x(a), y(b);
  return secured_integer(x.limbs() + y.limbs(), x.limbs() + y.limbs(),
                         [&](mpz_ptr result) { mpz_mul(result, x.get(), y.get()); });
}

BigInt floor_div(const BigInt& a, const BigInt& b) {
  QUENDRAL_CHECK(!b.is_zero(), "division by zero");
  if (!a.big_ && !b.big_ && !(a.small_ == kI64Min && b.small_ == -1)) {
    std::int64_t q = a.small_ / b.small_;
    if ((a.small_ % b.small_ != 0) && ((a.small_ < 0) != (b.small_ < 0))) --q;
    return BigInt(q);
  }
  const IntView x(a), y(b);
  const std::size_t quotient = x.limbs() >= y.limbs() ? x.limbs() - y.limbs() + 2 : 2;
  return secured_integer(quotient, x.limbs() + y.limbs(),
                         [&](mpz_ptr result) { mpz_fdiv_q(result, x.get(), y.get()); });
}

BigInt BigInt::operator-() const {
  if (!big_ && small_ != kI64Min) return BigInt(-small_);
  const IntView x(*this);
  __mpz_struct negated = *x.get();
  negated._mp_size = -negated._mp_size;
  return of(&negated);
}

// ---------------------------------------------------------------- Rational

Rational Rational::of(mpq_srcptr value) {
  Rational result;
  if (mpz_fits_slong_p(mpq_numref(value)) && mpz_fits_slong_p(mpq_denref(value))) {
    result.num_ = mpz_get_si(mpq_numref(value));
    result.den_ = mpz_get_si(mpq_denref(value));
    return result;
  }
  const std::size_t num_limbs = mpz_size(mpq_numref(value)), den_limbs = mpz_size(mpq_denref(value));
  void* block = ::operator new(sizeof(detail::RationalBox) + (num_limbs + den_limbs) * sizeof(mp_limb_t));
  auto* box = new (block) detail::RationalBox{};
  auto* digits = reinterpret_cast<mp_limb_t*>(static_cast<unsigned char*>(block) + sizeof(detail::RationalBox));
  std::memcpy(digits, mpz_limbs_read(mpq_numref(value)), num_limbs * sizeof(mp_limb_t));
  std::memcpy(digits + num_limbs, mpz_limbs_read(mpq_denref(value)), den_limbs * sizeof(mp_limb_t));
  box->value._mp_num = {static_cast<int>(num_limbs), mpq_numref(value)->_mp_size, digits};
  box->value._mp_den = {static_cast<int>(den_limbs), mpq_denref(value)->_mp_size, digits + num_limbs};
  result.den_ = 0;
  result.box_ = box;
  return result;
}

Rational Rational::reduced(i128 n, i128 d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  const u128 g = gcd_u128(n < 0 ? -static_cast<u128>(n) : static_cast<u128>(n), static_cast<u128>(d));
  if (g > 1) {
    n /= static_cast<i128>(g);
    d /= static_cast<i128>(g);
  }
  if (fits_i64(n) && fits_i64(d)) {
    return Rational(static_cast<std::int64_t>(n), static_cast<std::int64_t>(d), Reduced{});
  }
  const IntView num(n), den(d);
  __mpq_struct q;
  q._mp_num = *num.get();
  q._mp_den = *den.get();
  return of(&q);
}

// The usual reduction of a sum of reduced fractions: with g = gcd(b, d), a/b ± c/d is
// t / (b/g · d) where t = a·(d/g) ± c·(b/g), and only gcd(t, g) can remain as a common factor. When
// g is 1 the sum is already reduced. Every gcd here is of 64-bit values.
Rational Rational::add_inline(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, bool subtract) {
  const std::uint64_t g = std::gcd(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(d));
  const auto b_g = static_cast<std::int64_t>(static_cast<std::uint64_t>(b) / g);
  const auto d_g = static_cast<std::int64_t>(static_cast<std::uint64_t>(d) / g);
  std::int64_t x, y, t, denominator;
  if (!__builtin_mul_overflow(a, d_g, &x) && !__builtin_mul_overflow(c, b_g, &y) &&
      !(subtract ? __builtin_sub_overflow(x, y, &t) : __builtin_add_overflow(x, y, &t))) {
    if (t == 0) return Rational();
    const std::uint64_t common = g == 1 ? 1 : std::gcd(magnitude(t), g);
    if (!__builtin_mul_overflow(b_g, static_cast<std::int64_t>(static_cast<std::uint64_t>(d) / common), &denominator)) {
      return Rational(common == 1 ? t : t / static_cast<std::int64_t>(common), denominator, Reduced{});
    }
  }
  const i128 cross = subtract ? static_cast<i128>(a) * d - static_cast<i128>(c) * b
                              : static_cast<i128>(a) * d + static_cast<i128>(c) * b;
  return reduced(cross, static_cast<i128>(b) * d);
}

// (a/b)·(c/d) of reduced fractions is (a/g1 · c/g2) / (b/g2 · d/g1) with g1 = gcd(a, d) and
// g2 = gcd(c, b), already reduced.
Rational Rational::multiply_inline(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  if (a == 0 || c == 0) return Rational();
  const std::uint64_t g1 = std::gcd(magnitude(a), static_cast<std::uint64_t>(d));
  const std::uint64_t g2 = std::gcd(magnitude(c), static_cast<std::uint64_t>(b));
  // Both are at most a positive denominator, so they fit; a / g1 stays in range even for the
  // most negative a (g1 is then at least 1 and never -1).
  const auto s1 = static_cast<std::int64_t>(g1), s2 = static_cast<std::int64_t>(g2);
  std::int64_t numerator, denominator;
  if (!__builtin_mul_overflow(a / s1, c / s2, &numerator) && !__builtin_mul_overflow(b / s2, d / s1, &denominator)) {
    return Rational(numerator, denominator, Reduced{});
  }
  return reduced(static_cast<i128>(a) * c, static_cast<i128>(b) * d);
}

Rational::Rational(const BigInt& value) : num_(0), den_(1) {
  if (value.is_small()) {
    num_ = value.small_value();
  } else {
    const mp_limb_t one = 1;
    __mpq_struct q;
    q._mp_num = *value.big_value();
    q._mp_den = {1, 1, const_cast<mp_limb_t*>(&one)};
    *this = of(&q);
  }
}

Rational::Rational(const BigInt& numerator, const BigInt& denominator) : num_(0), den_(1) {
  QUENDRAL_CHECK(!denominator.is_zero(), "denominator == 0");
  if (numerator.is_small() && denominator.is_small()) {
    *this = reduced(numerator.small_value(), denominator.small_value());
    return;
  }
  const IntView n(numerator), d(denominator);
  *this = secured_rational(std::max(n.limbs(), d.limbs()), n.limbs() + d.limbs(), [&](mpq_ptr r) {
    mpz_set(mpq_numref(r), n.get());
    mpz_set(mpq_denref(r), d.get());
    mpq_canonicalize(r);
  });
}

Rational::Rational(const mpq_class& value) : Rational(BigInt::of(value.get_num_mpz_t()), BigInt::of(value.get_den_mpz_t())) {}

mpq_class Rational::to_mpq() const {
  if (den_ == 0) return mpq_class(&box_->value);
  mpq_class q(mpz_class(static_cast<long>(num_)), mpz_class(static_cast<long>(den_)));
  return q;  // already reduced
}

BigInt Rational::numer() const {
  if (den_ != 0) return BigInt(num_);
  return BigInt::of(mpq_numref(&box_->value));
}

BigInt Rational::denom() const {
  if (den_ != 0) return BigInt(den_);
  return BigInt::of(mpq_denref(&box_->value));
}

bool Rational::is_integer() const noexcept {
  if (den_ != 0) return den_ == 1;
  return mpz_cmp_ui(mpq_denref(&box_->value), 1) == 0;
}

int Rational::sign() const noexcept {
  if (den_ != 0) return (num_ > 0) - (num_ < 0);
  return mpq_sgn(&box_->value);
}

void Rational::hash_into(FxHasher& hasher) const noexcept {
  // The continued-fraction expansion with floored quotients: equal values hash alike whatever
  // their representation.
  if (den_ != 0) {
    std::int64_t n = num_, d = den_;
    while (d != 0) {
      std::int64_t q = n / d;
      std::int64_t r = n % d;
      if (r != 0 && ((r < 0) != (d < 0))) {
        --q;
        r += d;
      }
      BigInt(q).hash_into(hasher);
      n = d;
      d = r;
    }
    BigInt(0).hash_into(hasher);
    return;
  }
  // A boxed value never equals an inline one, and its parts are canonical: the parts' limbs tell
  // it apart, and reading them allocates nothing (a hash is taken where nothing may fail) and costs
  // their length, where the expansion above would cost its square.
  static_assert(sizeof(mp_limb_t) == 8 && GMP_NAIL_BITS == 0 && std::endian::native == std::endian::little);
  for (const mpz_srcptr part : {mpq_numref(&box_->value), mpq_denref(&box_->value)}) {
    const std::size_t count = mpz_size(part);
    hasher.write_u64(static_cast<std::uint64_t>(mpz_sgn(part) + 1));
    hasher.write_u64(count);
    hasher.write_bytes(mpz_limbs_read(part), count * 8);
  }
}

bool operator==(const Rational& a, const Rational& b) noexcept {
  if (a.den_ != 0 && b.den_ != 0) return a.num_ == b.num_ && a.den_ == b.den_;
  if (a.den_ == 0 && b.den_ == 0) return mpq_equal(&a.box_->value, &b.box_->value) != 0;
  return false;  // canonical: a boxed value has a part beyond 64 bits
}

int compare(const Rational& a, const Rational& b) {
  if (a.den_ != 0 && b.den_ != 0) {
    const i128 l = static_cast<i128>(a.num_) * b.den_;
    const i128 r = static_cast<i128>(b.num_) * a.den_;
    return (l > r) - (l < r);
  }
  const int sa = a.sign(), sb = b.sign();
  if (sa != sb) return (sa > sb) - (sa < sb);
  // GMP compares the cross products, made in temporaries.
  const RationalView x(a), y(b);
  Secured secured(secured_bytes(0, 0, x.limbs() + y.limbs()));
  const int c = mpq_cmp(x.get(), y.get());
  return (c > 0) - (c < 0);
}

Rational operator+(const Rational& a, const Rational& b) {
  if (a.den_ == 1 && b.den_ == 1) {
    std::int64_t r;
    if (!__builtin_add_overflow(a.num_, b.num_, &r)) return Rational(r);
  }
  if (a.den_ != 0 && b.den_ != 0) return Rational::add_inline(a.num_, a.den_, b.num_, b.den_, false);
  const RationalView x(a), y(b);
  return secured_rational(std::max(x.num_limbs() + y.den_limbs(), y.num_limbs() + x.den_limbs()) + 1, x.limbs() + y.limbs(),
                          [&](mpq_ptr r) { mpq_add(r, x.get(), y.get()); });
}

Rational operator-(const Rational& a, const Rational& b) {
  if (a.den_ == 1 && b.den_ == 1) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a.num_, b.num_, &r)) return Rational(r);
  }
  if (a.den_ != 0 && b.den_ != 0) return Rational::add_inline(a.num_, a.den_, b.num_, b.den_, true);
  const RationalView x(a), y(b);
  return secured_rational(std::max(x.num_limbs() + y.den_limbs(), y.num_limbs() + x.den_limbs()) + 1, x.limbs() + y.limbs(),
                          [&](mpq_ptr r) { mpq_sub(r, x.get(), y.get()); });
}

Rational operator*(const Rational& a, const Rational& b) {
  if (a.den_ == 1 && b.den_ == 1) {
    std::int64_t r;
    if (!__builtin_mul_overflow(a.num_, b.num_, &r)) return Rational(r);
  }
  if (a.den_ != 0 && b.den_ != 0) return Rational::multiply_inline(a.num_, a.den_, b.num_, b.den_);
  const RationalView x(a), y(b);
  return secured_rational(std::max(x.num_limbs() + y.num_limbs(), x.den_limbs() + y.den_limbs()), x.limbs() + y.limbs(),
                          [&](mpq_ptr r) { mpq_mul(r, x.get(), y.get()); });
}

Rational operator/(const Rational& a, const Rational& b) {
  QUENDRAL_CHECK(!b.is_zero(), "division by zero");
  if (a.den_ != 0 && b.den_ != 0) {
    // Multiply by the reciprocal c/d -> d/c, its sign moved to the numerator; the most negative
    // numerator has no positive counterpart in 64 bits.
    if (b.num_ != kI64Min) {
      const std::int64_t d = b.num_ < 0 ? -b.den_ : b.den_;
      const std::int64_t c = b.num_ < 0 ? -b.num_ : b.num_;
      return Rational::multiply_inline(a.num_, a.den_, d, c);
    }
    return Rational::reduced(static_cast<i128>(a.num_) * b.den_, static_cast<i128>(a.den_) * b.num_);
  }
  const RationalView x(a), y(b);
  return secured_rational(std::max(x.num_limbs() + y.den_limbs(), x.den_limbs() + y.num_limbs()), x.limbs() + y.limbs(),
                          [&](mpq_ptr r) { mpq_div(r, x.get(), y.get()); });
}

Rational Rational::operator-() const {
  if (den_ != 0 && num_ != kI64Min) {
    Rational r(*this);
    r.num_ = -num_;
    return r;
  }
  const RationalView x(*this);
  __mpq_struct negated = *x.get();
  negated._mp_num._mp_size = -negated._mp_num._mp_size;
  return of(&negated);
}

Rational mk_rational(std::int32_t numerator, std::int32_t denominator) {
  QUENDRAL_CHECK(denominator != 0, "denominator == 0");
  return Rational(BigInt(numerator), BigInt(denominator));
}

namespace utils {

double big_rational_to_f64(const Rational& value) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (value.is_small()) {
    const std::int64_t n = value.small_numer(), d = value.small_denom();
    // Both parts are exact doubles, and IEEE division rounds correctly to nearest-even.
    if (n >= -kExact && n <= kExact && d <= kExact) return static_cast<double>(n) / static_cast<double>(d);
  }
  const RationalView q(value);
  const int s = mpq_sgn(q.get());
  if (s == 0) return 0.0;
  __mpz_struct n = *mpq_numref(q.get());
  n._mp_size = std::abs(n._mp_size);  // the magnitude, a view of the same limbs
  const mpz_srcptr d = mpq_denref(q.get());
  // Find e and a 53-bit quotient Q = floor(n / (d * 2^e)), then round the remainder to even.
  long e = static_cast<long>(mpz_sizeinbase(&n, 2)) - static_cast<long>(mpz_sizeinbase(d, 2)) - 53;
  // The scaled parts have at most max(|n|, |d|) + 1127 bits (e is clamped at -1074 below and
  // within a few bits of its first value above), and so have the quotient and remainder.
  const std::size_t limbs = std::max(q.num_limbs(), q.den_limbs()) + 1127 / GMP_NUMB_BITS + 3;
  Secured secured(secured_bytes(5 * limbs, 5, 2 * limbs));
  ScratchInt quotient(limbs), remainder(limbs), scaled_n(limbs), scaled_d(limbs), twice(limbs);
  for (int attempt = 0; attempt < 4; ++attempt) {
    long exp = e < -1074 ? -1074 : e;  // subnormals keep fewer bits
    if (exp >= 0) {
      mpz_set(scaled_n.get(), &n);
      mpz_mul_2exp(scaled_d.get(), d, static_cast<mp_bitcnt_t>(exp));
    } else {
      mpz_mul_2exp(scaled_n.get(), &n, static_cast<mp_bitcnt_t>(-exp));
      mpz_set(scaled_d.get(), d);
    }
    mpz_tdiv_qr(quotient.get(), remainder.get(), scaled_n.get(), scaled_d.get());
    const std::size_t bits = mpz_sizeinbase(quotient.get(), 2);
    if (exp == e && bits > 53) {
      ++e;
      continue;
    }
    if (exp == e && bits < 53 && mpz_sgn(quotient.get()) != 0) {
      --e;
      continue;
    }
    e = exp;
    break;
  }
  mpz_mul_2exp(twice.get(), remainder.get(), 1);
  const int half = mpz_cmp(twice.get(), scaled_d.get());
  if (half > 0 || (half == 0 && mpz_odd_p(quotient.get()))) mpz_add_ui(quotient.get(), quotient.get(), 1);
  const double magnitude = std::ldexp(mpz_get_d(quotient.get()), static_cast<int>(std::max<long>(std::min<long>(e, 4096), -4096)));
  return s < 0 ? -magnitude : magnitude;
}

std::int32_t big_int_to_i32(const BigInt& value) {
  QUENDRAL_CHECK(value.is_small() && value.small_value() >= std::numeric_limits<std::int32_t>::min() &&
                     value.small_value() <= std::numeric_limits<std::int32_t>::max(),
                 "integer out of the signed 32-bit range: " + value.to_string());
  return static_cast<std::int32_t>(value.small_value());
}

}  // namespace utils
}  // namespace quendral
