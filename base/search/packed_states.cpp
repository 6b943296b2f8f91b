/*
 * Packs search states into fixed-size slots. `fluent_domains` gathers each fluent's possible codes
 * from the root and the constant effects. The constructor turns those domains into one `Coding`
 * per fluent: a numbering table, an offset from the smallest code, or open bits wide enough for
 * every code handed out. It then lays the fluents end to end in 64-bit words. `pack`, or
 * `prepare_parent` followed by `pack_child`, fills those words; `put` falls back to a heap-held
 * whole `State` whose address sits in the first word. `decode`, `get` and `take` rebuild values, g
 * and path, and `destroy` frees a whole state's record.
 */
#include "base/search/packed_states.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "base/core/errors.hpp"

namespace quendral {

namespace {

// Packable means the state passes `packable_apart_from_values`, every value has a code, and there
// is exactly one value per fluent of the form.
bool packable(const State& state, std::size_t fluents) noexcept {
  return PackedForm::packable_apart_from_values(state) && state.values.all_coded() && state.values.size() == fluents;
}

// The run key of a packable state.
SlotKey key_of(const State& state) noexcept {
  // The empty path has a null tail, position kNoEvent and instance 0; `path` turns a run with that
  // position back into an empty Path.
  if (state.path.empty()) return SlotKey{nullptr, state.g, PackedSlot::kNoEvent, 0};
  return SlotKey{state.path->tail.get(), state.g, static_cast<std::uint32_t>(state.path->elem.pos),
                 state.path->elem.instance};
}

// The action a packable state's slot keeps (0 for the empty path, whose run says so).
std::uint32_t action_of(const State& state) noexcept {
  // `path` never reads the action when the run's position is kNoEvent, so this 0 is never read
  // back.
  return state.path.empty() ? 0 : static_cast<std::uint32_t>(state.path->elem.action.idx);
}

// A numbering table of a fluent spans at most this many codes, and all of them together at most
// `kTableBudget` entries; beyond either, a fluent's codes are offset from its smallest instead.
constexpr std::uint64_t kMaxTableSpan = 0xFFFF;
constexpr std::size_t kTableBudget = std::size_t{1} << 20;

}  // namespace

std::vector<FluentDomain> fluent_domains(const EventsTable& events, const State& root) {
  // Each domain starts open; a root value without a code leaves its fluent open whatever the
  // effects assign.
  std::vector<FluentDomain> domains(root.values.size());
  std::size_t i = 0;
  for (const ExpressionNode& value : root.values) {
    const std::uint32_t code = value_code(value);
    if (code != kNoValueCode) domains[i] = FluentDomain{false, {code}};
    ++i;
  }
  for (const auto& [action, timed_events] : events) {
    for (const TimedEvent& timed : timed_events) {
      for (const Effect& effect : timed.second.effects) {
        if (effect.fluent >= domains.size()) continue;  // the space's own failure, when applied
        FluentDomain& domain = domains[effect.fluent];
        // A value that is not a single coded node, such as a computed one, opens the domain for
        // good; later constant codes are then not collected.
        const std::uint32_t code = effect.value.size() == 1 ? value_code(effect.value[0]) : kNoValueCode;
        if (code == kNoValueCode) {
          domain.open = true;
        } else if (!domain.open) {
          domain.codes.push_back(code);
        }
      }
    }
  }
  for (FluentDomain& domain : domains) {
    if (domain.open) {
      domain.codes.clear();
      continue;
    }
    // Sorting and removing duplicates makes front the smallest and back the largest code, e.g. {5,
    // 3, 5, 9} becomes {3, 5, 9}.
    std::sort(domain.codes.begin(), domain.codes.end());
    domain.codes.erase(std::unique(domain.codes.begin(), domain.codes.end()), domain.codes.end());
  }
  return domains;
}

PackedForm::PackedForm(std::size_t fluents, std::span<const FluentDomain> domains)
    : fluents_(fluents), coding_(fluents), scratch_(fluents) {
  const std::uint32_t bound = value_code_bound();
  // Open fluents take the bits of the largest code handed out: bound 300 gives bit_width(299) = 9
  // bits and last 511, so a code of 512 or more misfits. At least 1 bit is used even when the
  // bound is 0 or 1.
  const auto open_bits = static_cast<std::uint8_t>(std::max(1u, static_cast<unsigned>(std::bit_width(bound > 0 ? bound - 1 : 0u))));
  for (std::size_t f = 0; f < fluents; ++f) {
    Coding& c = coding_[f];
    c = Coding{0, kNoTable, static_cast<std::uint32_t>((std::uint64_t{1} << open_bits) - 1), 0, open_bits};
    // Fluents beyond the given domains, open ones and empty ones keep the open coding with base 0.
    if (f >= domains.size() || domains[f].open || domains[f].codes.empty()) continue;
    const std::vector<std::uint32_t>& codes = domains[f].codes;
    const std::uint32_t low = codes.front();
    const std::uint64_t range = std::uint64_t{codes.back()} - low;
    // For codes {3, 5, 9}: range 6, offset_bits 3, numbered_bits bit_width(2) = 2. A single code
    // gives 0 bits, so that fluent takes no room at all.
    const auto offset_bits = static_cast<std::uint8_t>(std::bit_width(range));
    const auto numbered_bits = static_cast<std::uint8_t>(std::bit_width(codes.size() - 1));  // at most offset_bits
    c.base = low;
    // Numbered, where the table is small enough: never more bits than the offset, and the
    // packing takes one path for every such fluent.
    if (range < kMaxTableSpan && numbers_.size() + range + 1 <= kTableBudget) {
      // The table takes range + 1 entries at the end of `numbers_`, one per code from base to base
      // + range.
      c.table = static_cast<std::uint32_t>(numbers_.size());
      c.codes = static_cast<std::uint32_t>(codes_.size());
      c.last = static_cast<std::uint32_t>(range);
      c.bits = numbered_bits;
      // Entries start as kNotInDomain, so a code inside the span but outside the domain misfits.
      // For {3, 5, 9}, the entries for 3, 5 and 9 hold 0, 1 and 2, and the others stay unmatched.
      numbers_.resize(numbers_.size() + range + 1, kNotInDomain);
      for (std::size_t n = 0; n < codes.size(); ++n) {
        // The number fits and never equals kNotInDomain, because n < codes.size() <= range + 1 <=
        // 0xFFFF.
        numbers_[c.table + (codes[n] - low)] = static_cast<std::uint16_t>(n);
        codes_.push_back(codes[n]);
      }
    } else {
      // Offset coding accepts every code from base to base + 2^bits − 1, even ones outside the
      // domain: for {3, 5, 9} it takes 3 to 10.
      c.last = static_cast<std::uint32_t>((std::uint64_t{1} << offset_bits) - 1);
      c.bits = offset_bits;
    }
  }
  offset_.resize(fluents);
  for (std::size_t f = 0; f < fluents; ++f) {
    // Offsets are running sums of the bit widths: widths 3, 0 and 9 give offsets 0, 3 and 3.
    offset_[f] = static_cast<std::uint32_t>(bits_);
    bits_ += coding_[f].bits;
  }
  // Round up to whole words; 0 bits gives 0 words, and the maximum on the next line still leaves
  // room for a record's address.
  words_ = (bits_ + 63) / 64;
  // At least one word: a whole state's slot holds its record's address there.
  const std::size_t bytes = sizeof(PackedSlot) + std::max(code_bytes(), sizeof(State*));
  // Rounded up to a multiple of 8 bytes so that the head and words of each following slot stay
  // 8-aligned.
  slot_bytes_ = (bytes + alignof(std::uint64_t) - 1) / alignof(std::uint64_t) * alignof(std::uint64_t);
}

inline std::uint64_t PackedForm::encode(const Coding& c, const std::uint16_t* numbers, std::uint32_t code,
                                        bool& misfit) noexcept {
  // Without branches on the values: a code outside the fluent's range or domain sets `misfit`
  // and is written as 0.
  const std::uint32_t d = code - c.base;
  // A code below base wraps in unsigned subtraction, lands above `last` and so also counts as
  // outside.
  const bool outside = d > c.last;
  std::uint64_t v = outside ? 0 : d;
  if (c.table != kNoTable) {
    // v is at most `last`, the table's last index, because an outside code was set to 0; the
    // lookup stays inside the fluent's table.
    const std::uint16_t number = numbers[c.table + v];
    misfit |= number == kNotInDomain;
    v = number == kNotInDomain ? 0 : number;
  }
  misfit |= outside;
  return v;
}

bool PackedForm::packable_apart_from_values(const State& state) noexcept {
  return !state.stn && state.todo.empty() && state.active_conditions.empty() &&
         (state.path.empty() ||
          (state.path->elem.pos < PackedSlot::kNoEvent && state.path->elem.action.idx < PackedSlot::kWhole)) &&
         state.heuristic_cache.size() == 0;
}

bool PackedForm::pack(const State& state, std::byte* out) const noexcept {
  return packable_apart_from_values(state) && pack_values(state.values, out);
}

bool PackedForm::pack_values(const StateValues& values, std::byte* out) const noexcept {
  // Returns before writing anything when the count or coding fails; a misfit found later still
  // leaves `out` fully written.
  if (!values.all_coded() || values.size() != fluents_) return false;
  auto* words = reinterpret_cast<std::uint64_t*>(out);
  const Coding* coding = coding_.data();
  const std::uint16_t* numbers = numbers_.data();
  std::uint64_t word = 0;
  unsigned used = 0;
  bool misfit = false;
  // Values arrive in runs, so the cursor over codings, the output word, the filled bit count and
  // the misfit flag carry across calls.
  values.for_each_code_run([&](const std::uint32_t* run, std::size_t n) {
    // Locals, so that the loop neither reloads them nor stores them per code.
    const Coding* __restrict at = coding;
    std::uint64_t* __restrict to = words;
    std::uint64_t bits = word;
    unsigned filled = used;
    bool bad = misfit;
    for (std::size_t k = 0; k < n; ++k) {
      const Coding& c = *at++;
      const std::uint64_t v = encode(c, numbers, run[k], bad);
      bits |= v << filled;
      // Example: filled 60 and 9 bits: 69 >= 64, so 4 bits complete this word, the top 5 bits (v
      // >> 4) start the next, and filled becomes 5. With exactly 64 the next word starts empty.
      if (filled + c.bits >= 64) {
        const unsigned got = 64 - filled;
        *to++ = bits;
        bits = got < c.bits ? v >> got : 0;
        filled = filled + c.bits - 64;
      } else {
        filled += c.bits;
      }
    }
    coding = at;
    words = to;
    word = bits;
    used = filled;
    misfit = bad;
  });
  // The last partial word is stored here; when used is 0 the final word was already stored in the
  // loop.
  if (used > 0) *words = word;
  return !misfit;
}

void PackedForm::prepare_parent(const State& state, PackedParent& parent) const {
  // Marked packed last: a record left half made by a failure packs its children alone.
  parent.packed = false;
  // The words are zeroed before packing, so bits past `bits_` are 0.
  parent.words.assign(words_ + 1, 0);
  parent.codes.clear();
  parent.runs.clear();
  // On failure `packed` stays false, and `pack_child` then packs children alone.
  if (!pack(state, reinterpret_cast<std::byte*>(parent.words.data()))) return;
  state.values.for_each_code_run([&](const std::uint32_t* run, std::size_t n) {
    // The parent's run pointers are kept so that a child's shared runs are recognised by address
    // alone.
    parent.runs.push_back(run);
    parent.codes.insert(parent.codes.end(), run, run + n);
  });
  parent.packed = true;
}

bool PackedForm::rewrite(std::uint64_t* words, std::size_t f, std::uint32_t code) const noexcept {
  const Coding& c = coding_[f];
  bool misfit = false;
  const std::uint64_t v = encode(c, numbers_.data(), code, misfit);
  if (misfit) return false;
  // The fluent's bits, at `offset_[f]`, may run into the next word.
  const std::uint32_t at = offset_[f];
  const std::size_t w = at / 64;
  const unsigned shift = at % 64;
  // Example: offset 60 and 9 bits give word 0 with shift 60; the low 4 bits go there and the high
  // 5 go to word 1 through mask >> 4. A 0-bit fluent's mask is 0, so nothing changes.
  const std::uint64_t mask = (std::uint64_t{1} << c.bits) - 1;
  words[w] = (words[w] & ~(mask << shift)) | (v << shift);
  // Strictly greater, because bits ending exactly at the word's end need no second word.
  if (shift + c.bits > 64) {
    const unsigned got = 64 - shift;
    words[w + 1] = (words[w + 1] & ~(mask >> got)) | (v >> got);
  }
  return true;
}

bool PackedForm::pack_child(const State& state, const PackedParent& parent, std::byte* out) const noexcept {
  if (!parent.packed || !packable(state, fluents_)) return pack(state, out);
  auto* words = reinterpret_cast<std::uint64_t*>(out);
  // The child starts as its parent's words, and only codes that differ are rewritten.
  std::memcpy(words, parent.words.data(), code_bytes());
  std::size_t f = 0;
  std::size_t leaf = 0;
  bool misfit = false;
  state.values.for_each_code_run([&](const std::uint32_t* run, std::size_t n) {
    // A leaf shared with the parent holds the parent's values.
    if (leaf < parent.runs.size() && parent.runs[leaf] == run) {
      f += n;
      ++leaf;
      return;
    }
    ++leaf;
    // `f` counts fluents over all runs, so the parent's codes for this run start at the same
    // index.
    const std::uint32_t* before = parent.codes.data() + f;
    // Eight codes at a time: a child changes few values of its parent.
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      std::uint64_t now[4], then[4];
      std::memcpy(now, run + k, sizeof now);
      std::memcpy(then, before + k, sizeof then);
      // The 8 codes (32 bytes) are compared as four 64-bit words; a block with no difference is
      // skipped whole.
      if (((now[0] ^ then[0]) | (now[1] ^ then[1]) | (now[2] ^ then[2]) | (now[3] ^ then[3])) == 0) continue;
      for (std::size_t j = k; j < k + 8; ++j) {
        if (run[j] != before[j]) misfit |= !rewrite(words, f + j, run[j]);
      }
    }
    for (; k < n; ++k) {
      if (run[k] != before[k]) misfit |= !rewrite(words, f + k, run[k]);
    }
    f += n;
  });
  return !misfit;
}

void PackedForm::put_packed(void* at, const State& state, const std::byte* packed, SlotKey& key) const {
  // `run` starts at 0; the caller sets it once the run is known.
  PackedSlot* slot = new (at) PackedSlot{0, action_of(state)};
  std::memcpy(codes(*slot), packed, code_bytes());
  key = key_of(state);
}

namespace {
// Writes the head of a whole state's slot, the state's record at its first word.
void put_whole(void* at, State* whole) noexcept {
  PackedSlot* slot = new (at) PackedSlot{0, PackedSlot::kWhole};
  // The record's address goes into the first word, which the slot size always leaves room for.
  std::memcpy(PackedForm::codes(*slot), &whole, sizeof whole);
}
}  // namespace

bool PackedForm::put(void* at, State&& state, const PackedParent* parent, SlotKey& key) const {
  // The head is placed first, because the words that `codes(*slot)` returns begin right after it.
  PackedSlot* slot = new (at) PackedSlot{0, 0};
  if (parent ? pack_child(state, *parent, codes(*slot)) : pack(state, codes(*slot))) {
    slot->action = action_of(state);
    key = key_of(state);
    return true;
  }
  // On failure `key` is left unset and `state` is moved into a new heap record, so the caller's
  // state is left moved-from.
  slot->~PackedSlot();
  put_whole(at, new State(std::move(state)));
  return false;
}

void PackedForm::put_whole_copy(void* at, const State& state) const { put_whole(at, new State(state.full_clone())); }

void PackedForm::put_words(void* at, const std::uint64_t* words, std::uint32_t action) const noexcept {
  PackedSlot* slot = new (at) PackedSlot{0, action};
  std::memcpy(codes(*slot), words, code_bytes());
}

bool PackedForm::child_words(const ClassicalForm& form, std::size_t position, const std::uint32_t* codes,
                             const std::uint64_t* words, std::uint64_t* child) const noexcept {
  std::memcpy(child, words, code_bytes());
  for (const ClassicalForm::Write& w : form.writes(position)) {
    // A constant write uses its own code; any other write copies the parent's code at `source`. A
    // misfit returns at once, leaving `child` partly rewritten.
    if (!rewrite(child, w.fluent, w.source == ClassicalForm::kConstant ? w.code : codes[w.source])) return false;
  }
  return true;
}

SlotKey event_key(const Path& tail, double g, const PathEntry& last) {
  QUENDRAL_CHECK(last.action.idx < PackedSlot::kWhole && last.pos < PackedSlot::kNoEvent,
                 "a state given as words has an event beyond the packed slots");
  return SlotKey{tail.get(), g, static_cast<std::uint32_t>(last.pos), last.instance};
}

Path PackedForm::path(const PackedSlot& slot, const SlotRun& run) {
  if (run.pos == PackedSlot::kNoEvent) return Path();
  // A new cell holds the slot's action with the run's position and instance, over a new shared
  // reference to the run's tail.
  return PersistentList<PathEntry>::append(PathEntry{Action{slot.action}, run.pos, run.instance}, Path::share(run.tail));
}

StateValues PackedForm::unpack(const std::byte* in) const {
  // Every unpack reuses the one `scratch_` buffer before copying it into the returned values.
  decode(in, scratch_.data());
  return StateValues::from_codes(scratch_.data(), fluents_);
}

void PackedForm::decode(const std::byte* in, std::uint32_t* codes_out) const noexcept {
  const auto* words = reinterpret_cast<const std::uint64_t*>(in);
  std::size_t w = 0;
  unsigned used = 0;
  for (std::size_t f = 0; f < fluents_; ++f) {
    const Coding& c = coding_[f];
    std::uint64_t v = 0;
    // A 0-bit fluent reads nothing; v = 0 maps to its only code.
    if (c.bits > 0) {
      v = words[w] >> used;
      if (used + c.bits >= 64) {
        const unsigned got = 64 - used;
        ++w;
        if (got < c.bits) v |= words[w] << got;
        used = used + c.bits - 64;
      } else {
        used += c.bits;
      }
      v &= (std::uint64_t{1} << c.bits) - 1;
    }
    // A numbered fluent maps its number back through `codes_`; any other fluent adds its offset to
    // base.
    codes_out[f] = c.table != kNoTable ? codes_[c.codes + v] : c.base + static_cast<std::uint32_t>(v);
  }
}

State PackedForm::get(const PackedSlot& slot, const SlotRun* run) const {
  // A whole state is copied and `run` is not read, so it may be null.
  if (const State* kept = whole(slot)) return kept->full_clone();
  State state(unpack(codes(slot)));
  state.g = run->g;
  state.path = path(slot, *run);
  return state;
}

State PackedForm::take(PackedSlot& slot, const SlotRun* run) const {
  if (State* kept = whole(slot)) {
    // The record is moved out first; `destroy` then frees the moved-from record.
    State state(std::move(*kept));
    destroy(slot);
    return state;
  }
  State state = get(slot, run);
  destroy(slot);
  return state;
}

void PackedForm::destroy(PackedSlot& slot) noexcept {
  State* held = whole(slot);
  // At the run's end a state that goes whole with the run's pages is let go unread beyond its
  // record (memory.hpp).
  if (held && held->goes_whole_with_run(memory::let_go)) {
    // For such a state only the head is ended; the record is not deleted here.
    slot.~PackedSlot();
    return;
  }
  // For a packed slot `held` is null and the delete does nothing.
  delete held;
  slot.~PackedSlot();
}

}  // namespace quendral
