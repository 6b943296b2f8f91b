#include "base/search/packed_states.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace quendral {

namespace {

bool packable(const State& state, std::size_t fluents) noexcept {
  return !state.stn && state.todo.empty() && state.active_conditions.empty() && state.values.all_coded() &&
         state.values.size() == fluents && (state.path.empty() || state.path->elem.pos < PackedSlot::kNoEvent) &&
         state.heuristic_cache.size() == 0;
}

// Fills in the path of a state that packed into `slot`.
void put_path(PackedSlot& slot, const State& state) noexcept {
  if (state.path.empty()) {
    slot.last_pos = PackedSlot::kNoEvent;
    return;
  }
  slot.tail = state.path->tail.get();
  slot.last_action = state.path->elem.action;
  slot.last_pos = static_cast<std::uint32_t>(state.path->elem.pos);
  slot.last_instance = state.path->elem.instance;
}

// A packed slot's path: its last event over (a new reference to) its tail.
Path path_of(const PackedSlot& slot) {
  if (slot.last_pos == PackedSlot::kNoEvent) return Path();
  return PersistentList<PathEntry>::append(PathEntry{slot.last_action, slot.last_pos, slot.last_instance},
                                           PackedForm::share_tail(slot));
}

// A numbering table of a fluent spans at most this many codes, and all of them together at most
// `kTableBudget` entries; beyond either, a fluent's codes are offset from its smallest instead.
constexpr std::uint64_t kMaxTableSpan = 0xFFFF;
constexpr std::size_t kTableBudget = std::size_t{1} << 20;

}  // namespace

std::vector<FluentDomain> fluent_domains(const EventsTable& events, const State& root) {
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
    std::sort(domain.codes.begin(), domain.codes.end());
    domain.codes.erase(std::unique(domain.codes.begin(), domain.codes.end()), domain.codes.end());
  }
  return domains;
}

PackedForm::PackedForm(std::size_t fluents, std::span<const FluentDomain> domains)
    : fluents_(fluents), coding_(fluents), scratch_(fluents) {
  const std::uint32_t bound = value_code_bound();
  const auto open_bits = static_cast<std::uint8_t>(std::max(1u, static_cast<unsigned>(std::bit_width(bound > 0 ? bound - 1 : 0u))));
  for (std::size_t f = 0; f < fluents; ++f) {
    Coding& c = coding_[f];
    c = Coding{0, kNoTable, std::uint64_t{1} << open_bits, 0, open_bits};
    if (f >= domains.size() || domains[f].open || domains[f].codes.empty()) continue;
    const std::vector<std::uint32_t>& codes = domains[f].codes;
    const std::uint32_t low = codes.front();
    const std::uint64_t range = std::uint64_t{codes.back()} - low;
    const auto offset_bits = static_cast<std::uint8_t>(std::bit_width(range));
    const auto numbered_bits = static_cast<std::uint8_t>(std::bit_width(codes.size() - 1));
    c.base = low;
    if (numbered_bits < offset_bits && range < kMaxTableSpan && numbers_.size() + range + 1 <= kTableBudget) {
      c.table = static_cast<std::uint32_t>(numbers_.size());
      c.codes = static_cast<std::uint32_t>(codes_.size());
      c.span = range + 1;
      c.bits = numbered_bits;
      numbers_.resize(numbers_.size() + range + 1, kNotInDomain);
      for (std::size_t n = 0; n < codes.size(); ++n) {
        numbers_[c.table + (codes[n] - low)] = static_cast<std::uint16_t>(n);
        codes_.push_back(codes[n]);
      }
    } else {
      c.span = std::uint64_t{1} << offset_bits;
      c.bits = offset_bits;
    }
  }
  for (const Coding& c : coding_) bits_ += c.bits;
  words_ = (bits_ + 63) / 64;
  const std::size_t bytes = sizeof(PackedSlot) + code_bytes();
  slot_bytes_ = (bytes + alignof(PackedSlot) - 1) / alignof(PackedSlot) * alignof(PackedSlot);
}

bool PackedForm::pack(const State& state, std::byte* out) const noexcept {
  if (!packable(state, fluents_)) return false;
  auto* words = reinterpret_cast<std::uint64_t*>(out);
  const Coding* coding = coding_.data();
  const std::uint16_t* numbers = numbers_.data();
  std::uint64_t word = 0;
  unsigned used = 0;
  bool fits = true;
  state.values.for_each_code_run([&](const std::uint32_t* run, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const Coding& c = *coding++;
      std::uint64_t v = static_cast<std::uint32_t>(run[k] - c.base);
      if (v >= c.span) {
        fits = false;
        v = 0;
      } else if (c.table != kNoTable) {
        v = numbers[c.table + v];
        if (v == kNotInDomain) {
          fits = false;
          v = 0;
        }
      }
      word |= v << used;
      if (used + c.bits >= 64) {
        const unsigned got = 64 - used;
        *words++ = word;
        word = got < c.bits ? v >> got : 0;
        used = used + c.bits - 64;
      } else {
        used += c.bits;
      }
    }
  });
  if (used > 0) *words = word;
  return fits;
}

PackedSlot* PackedForm::put_packed(void* at, const State& state, const std::byte* packed) const {
  PackedSlot* slot = new (at) PackedSlot{state.g, nullptr, Action{}, 0, 0, nullptr};
  put_path(*slot, state);
  std::memcpy(codes(*slot), packed, code_bytes());
  return slot;
}

PackedSlot* PackedForm::put(void* at, State&& state) const {
  PackedSlot* slot = new (at) PackedSlot{state.g, nullptr, Action{}, 0, 0, nullptr};
  if (pack(state, codes(*slot))) {
    put_path(*slot, state);
    return slot;
  }
  try {
    slot->whole = new State(std::move(state));
  } catch (...) {
    slot->~PackedSlot();
    throw;
  }
  return slot;
}

PackedSlot* PackedForm::put_whole_copy(void* at, const State& state) const {
  State* whole = new State(state.full_clone());
  return new (at) PackedSlot{state.g, nullptr, Action{}, 0, 0, whole};
}

StateValues PackedForm::unpack(const std::byte* in) const {
  const auto* words = reinterpret_cast<const std::uint64_t*>(in);
  std::size_t w = 0;
  unsigned used = 0;
  for (std::size_t f = 0; f < fluents_; ++f) {
    const Coding& c = coding_[f];
    std::uint64_t v = 0;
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
    scratch_[f] = c.table != kNoTable ? codes_[c.codes + v] : c.base + static_cast<std::uint32_t>(v);
  }
  return StateValues::from_codes(scratch_.data(), fluents_);
}

State PackedForm::get(const PackedSlot& slot) const {
  if (slot.whole) return slot.whole->full_clone();
  State state(unpack(codes(slot)));
  state.g = slot.g;
  state.path = path_of(slot);
  return state;
}

State PackedForm::take(PackedSlot& slot) const {
  if (slot.whole) {
    State state(std::move(*slot.whole));
    destroy(slot);
    return state;
  }
  State state = get(slot);
  destroy(slot);
  return state;
}

void PackedForm::destroy(PackedSlot& slot) noexcept {
  delete slot.whole;
  slot.~PackedSlot();
}

}  // namespace quendral
