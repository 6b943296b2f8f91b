/*
 * Builds, compares, hashes and prints expression nodes, interns object names for the whole
 * process, and interns node lists per manager. An object node comes from `NameTable::intern`,
 * which gives each new name the code count+2 and stores its node in a segment, so
 * `node_of_value_code` can map the code back to a node. List operators hold a reference-counted
 * `OperandBox` that copies share. `ExpressionManager::put` looks a list up by content in a set
 * that holds only identifiers. A new list is copied into blocks that never move and gets the next
 * dense identifier, which `get` turns back into that list.
 */
#include "base/expressions/expressions.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/core/errors.hpp"
#include "base/core/memory.hpp"

namespace quendral {
namespace {

// Object names are interned for the life of the process: nodes hold a plain pointer, copies cost
// nothing and equal names are the same pointer. The table is never freed on purpose, so nodes
// that outlive static destruction stay valid.
class NameTable {
 public:
  // Runs entirely under the mutex. A new name's code is the number of names interned before it
  // plus 2: the first name gets code 2, the second code 3. The node is published before the
  // pointer is returned, so a code is never handed out ahead of its node.
  const detail::InternedName* intern(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(text);
    if (it != names_.end()) return it->second.get();
    const std::uint64_t object = names_.size();
    // Keeps every object code below `kNoValueCode`, so an object never takes the code that marks a
    // node with no value code.
    QUENDRAL_CHECK(object + 2 < kNoValueCode, "too many object names");
    auto entry = std::make_unique<detail::InternedName>(
        detail::InternedName{std::string(text), static_cast<std::uint32_t>(object + 2)});
    const detail::InternedName* result = entry.get();
    // The key views the entry's own text, which lives inside the `unique_ptr`'s heap object; a
    // rehash moves only the `unique_ptr`, so the view stays valid.
    names_.emplace(std::string_view(entry->text), std::move(entry));
    publish_node(static_cast<std::uint32_t>(object), result);
    return result;
  }

  // The count of interned names; `value_code_bound` adds 2 for the two Boolean codes.
  std::uint32_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint32_t>(names_.size());
  }

 private:
  // Stores the node of object `object` in its segment, making the segment first when `object`
  // opens it. Readers find a code only through a name handed out after this, so the node is
  // in place before anyone looks.
  static void publish_node(std::uint32_t object, const detail::InternedName* name) {
    // Example: object 1500 gives 1500/1024+1 = 2, bit_width 2, so segment k = 1 and offset 1500 −
    // 1024×(2−1) = 476. Segment 1 holds 1024<<1 = 2048 nodes, for objects 1024 to 3071.
    const detail::ObjectSlot slot = detail::object_slot(object);
    // A relaxed load is enough here because the only caller holds the table mutex, so segment
    // creation is serialized; the release store below pairs with the acquire load in
    // `node_of_value_code`.
    const ExpressionNode* segment = detail::g_object_segments[slot.segment].load(std::memory_order_relaxed);
    if (!segment) {
      // A new segment is default-constructed, so its unused slots read as `Bool` false until their
      // objects are interned.
      segment = new ExpressionNode[std::size_t{detail::kSegmentBase} << slot.segment];  // never freed, as the names
      detail::g_object_segments[slot.segment].store(segment, std::memory_order_release);
    }
    // The segment pointer is typed const for readers, so writing needs a cast. The slot still
    // holds a default node without a box, so the assignment releases nothing.
    const_cast<ExpressionNode&>(segment[slot.offset]) = ExpressionNode::interned_object(name);
  }

  std::mutex mutex_;
  boost::unordered_flat_map<std::string_view, std::unique_ptr<detail::InternedName>> names_;
};

// The heap-allocated table is never deleted, so interned names outlive static destruction; the
// function-local static also makes the first construction thread-safe.
NameTable& name_table() {
  static NameTable* table = new NameTable();
  return *table;
}

// Joins positions with ", ": {0, 1, 2} becomes "0, 1, 2".
void append_positions(std::string& out, std::span<const std::uint64_t> positions) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(positions[i]);
  }
}

}  // namespace

namespace detail {

// The size covers the header up to `positions`, plus at least one slot, because the declared array
// has one entry even when the list is empty. The count starts at 1 for the node that receives the
// box.
OperandBox* make_operand_box(std::span<const std::uint64_t> positions) {
  const std::size_t bytes = offsetof(OperandBox, positions) + sizeof(std::uint64_t) * std::max<std::size_t>(positions.size(), 1);
  void* memory = ::operator new(bytes);
  auto* box = static_cast<OperandBox*>(memory);
  new (&box->refs) std::atomic<std::uint32_t>(1);
  box->size = positions.size();
  if (!positions.empty()) std::memcpy(box->positions, positions.data(), positions.size() * sizeof(std::uint64_t));
  return box;
}

void release_operand_box(OperandBox* box) noexcept {
  // Only the release that drops the count from 1 frees the box. acq_rel ordering makes every
  // earlier read through other copies happen before the free.
  if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    box->refs.~atomic();
    ::operator delete(box);
  }
}

// These nodes answer value codes 0 and 1 in `node_of_value_code`.
const ExpressionNode kBoolNodes[2] = {ExpressionNode::boolean(false), ExpressionNode::boolean(true)};
std::atomic<const ExpressionNode*> g_object_segments[kObjectSegments] = {};

}  // namespace detail

const char* kind_name(NodeKind kind) noexcept {
  static constexpr const char* kNames[] = {"Bool", "Int",    "Rational", "Fluent", "Object",
                                           "And",  "Or",     "Not",      "Equals", "LE",
                                           "LT",   "Plus",   "Minus",    "Times",  "Div"};
  // Indexes by the enum's value, so the array must stay in enum order, from Bool = 0 to Div = 14.
  return kNames[static_cast<int>(kind)];
}

// ---------------------------------------------------------------- construction

std::uint32_t value_code_bound() { return name_table().size() + 2; }

// Equal names yield the same pointer, so `operator==` can compare object nodes by pointer.
ExpressionNode ExpressionNode::object(std::string_view name) { return interned_object(name_table().intern(name)); }

ExpressionNode ExpressionNode::interned_object(const detail::InternedName* name) noexcept {
  ExpressionNode n;
  n.kind_ = NodeKind::Object;
  n.u_.name = name;
  return n;
}

// The new node owns the box's single reference; copies of the node add references through
// `retain_operand_box`.
ExpressionNode ExpressionNode::list_operator(NodeKind kind, std::span<const std::uint64_t> positions) {
  QUENDRAL_CHECK(has_operand_list(kind), "not a list operator");
  ExpressionNode n;
  n.u_.list = detail::make_operand_box(positions);
  n.kind_ = kind;
  return n;
}

// ---------------------------------------------------------------- value semantics

std::span<const std::uint64_t> ExpressionNode::operands() const noexcept {
  // `Not` and binary kinds expose their inline words as the span, so callers can walk operands
  // without switching on the kind.
  if (has_operand_list(kind_)) return {u_.list->positions, static_cast<std::size_t>(u_.list->size)};
  if (kind_ == NodeKind::Not) return {u_.word, 1};
  if (is_binary(kind_)) return {u_.word, 2};
  return {};
}

// Object nodes compare by pointer, which is sound only because names are interned. List kinds
// first test for a shared box, then compare sizes and raw position bytes (8 per position). The
// default branch covers the binary kinds, which compare both words.
bool operator==(const ExpressionNode& a, const ExpressionNode& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NodeKind::Bool: return a.u_.flag == b.u_.flag;
    case NodeKind::Int: return a.u_.integer == b.u_.integer;
    case NodeKind::Rational: return a.u_.rational == b.u_.rational;
    case NodeKind::Fluent:
    case NodeKind::Not: return a.u_.word[0] == b.u_.word[0];
    case NodeKind::Object: return a.u_.name == b.u_.name;
    case NodeKind::And:
    case NodeKind::Or:
    case NodeKind::Plus:
    case NodeKind::Times: {
      const auto* x = a.u_.list;
      const auto* y = b.u_.list;
      return x == y || (x->size == y->size && std::memcmp(x->positions, y->positions, x->size * 8) == 0);
    }
    default: return a.u_.word[0] == b.u_.word[0] && a.u_.word[1] == b.u_.word[1];
  }
}

// The kind is hashed first, so nodes of different kinds with equal payloads usually hash
// differently. An object hashes its text rather than its pointer, so the hash does not depend on
// address. The 0xff terminator, a byte that valid UTF-8 never contains, keeps ("ab", "c") apart
// from ("a", "bc") in a list.
void ExpressionNode::hash_into(FxHasher& hasher) const noexcept {
  hasher.write_u64(static_cast<std::uint64_t>(kind_));
  switch (kind_) {
    case NodeKind::Bool: hasher.write_u8(u_.flag ? 1 : 0); break;
    case NodeKind::Int: u_.integer.hash_into(hasher); break;
    case NodeKind::Rational: u_.rational.hash_into(hasher); break;
    case NodeKind::Fluent:
    case NodeKind::Not: hasher.write_u64(u_.word[0]); break;
    case NodeKind::Object:
      hasher.write_bytes(u_.name->text.data(), u_.name->text.size());
      hasher.write_u8(0xff);
      break;
    case NodeKind::And:
    case NodeKind::Or:
    case NodeKind::Plus:
    case NodeKind::Times:
      hasher.write_u64(u_.list->size);
      hasher.write_bytes(u_.list->positions, u_.list->size * 8);
      break;
    default:
      hasher.write_u64(u_.word[0]);
      hasher.write_u64(u_.word[1]);
      break;
  }
}

bool operator==(std::span<const ExpressionNode> a, std::span<const ExpressionNode> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Writing the size first makes a list hash differently from a list it is a prefix of, in the usual
// case.
void hash_node_list(FxHasher& hasher, std::span<const ExpressionNode> nodes) noexcept {
  hasher.write_u64(nodes.size());
  for (const ExpressionNode& node : nodes) node.hash_into(hasher);
}

// ---------------------------------------------------------------- printed form

std::string escape_object_name(std::string_view name) {
  // The reserve covers the two quotes; escapes may grow the string further.
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point and sets c negative when the bytes are ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // not UTF-8: names enter as Python text, so this cannot happen; keep the byte
      out += name[static_cast<std::size_t>(start)];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool escape = false;
    // Code points are escaped by general category. Space separators other than the ASCII space are
    // escaped, and so are grapheme extenders such as combining marks.
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR: escape = true; break;
      case U_SPACE_SEPARATOR: escape = c != ' '; break;
      default: escape = u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND); break;
    }
    if (escape) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      // Unescaped code points are copied as their original bytes.
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

// Examples: "Not(3)", "And([0, 1, 2])", and a half as "Rational(Ratio { numer: 1, denom: 2 })".
std::string ExpressionNode::repr() const {
  std::string out = kind_name(kind_);
  out += '(';
  switch (kind_) {
    case NodeKind::Bool: out += u_.flag ? "true" : "false"; break;
    case NodeKind::Int: out += u_.integer.to_string(); break;
    case NodeKind::Rational:
      out += "Ratio { numer: ";
      out += u_.rational.numer().to_string();
      out += ", denom: ";
      out += u_.rational.denom().to_string();
      out += " }";
      break;
    case NodeKind::Fluent: out += std::to_string(u_.word[0]); break;
    case NodeKind::Object: out += escape_object_name(u_.name->text); break;
    case NodeKind::And:
    case NodeKind::Or:
    case NodeKind::Plus:
    case NodeKind::Times:
      out += '[';
      append_positions(out, operands());
      out += ']';
      break;
    default: append_positions(out, operands()); break;
  }
  out += ')';
  return out;
}

// ---------------------------------------------------------------- engine operations

ExpressionNode make_operator(std::string_view kind, std::span<const std::uint64_t> operands) {
  auto need = [&](std::size_t count) {
    QUENDRAL_CHECK(operands.size() >= count, "operator '" + std::string(kind) + "' needs " + std::to_string(count) +
                                                 " operand(s), got " + std::to_string(operands.size()));
  };
  // List kinds take any number of positions, zero included, so `need` is not called for them.
  if (kind == "and") return ExpressionNode::list_operator(NodeKind::And, operands);
  if (kind == "or") return ExpressionNode::list_operator(NodeKind::Or, operands);
  if (kind == "+") return ExpressionNode::list_operator(NodeKind::Plus, operands);
  if (kind == "*") return ExpressionNode::list_operator(NodeKind::Times, operands);
  if (kind == "not") {
    need(1);
    return ExpressionNode::not_operator(operands[0]);
  }
  NodeKind binary;
  if (kind == "==") {
    binary = NodeKind::Equals;
  } else if (kind == "<=") {
    binary = NodeKind::LE;
  } else if (kind == "<") {
    binary = NodeKind::LT;
  } else if (kind == "-") {
    binary = NodeKind::Minus;
  } else if (kind == "/") {
    binary = NodeKind::Div;
  } else {
    throw Error(ErrorKind::ValueError, "Unknown operator: " + std::string(kind));
  }
  // The count is checked only after the kind is recognized, so an unknown kind is reported as a
  // ValueError, not a count failure.
  need(2);
  return ExpressionNode::binary_operator(binary, operands[0], operands[1]);
}

Rational get_rational_from_expression_node(const ExpressionNode& node) {
  // An `Int` is widened to a Rational with the same value.
  if (node.kind() == NodeKind::Int) return Rational(node.int_value());
  if (node.kind() == NodeKind::Rational) return node.rational_value();
  throw Error(ErrorKind::ValueError, "Expected a number!");
}

// ---------------------------------------------------------------- interning

struct ExpressionManager::Tables {
  // A list as kept: its nodes, in a block of `blocks`, and its hash.
  struct Entry {
    // Points into one of `blocks`; the nodes never move while the manager lives.
    const ExpressionNode* nodes;
    std::uint64_t size;
    std::size_t hash;
  };
  // An entry's index is its identifier.
  std::vector<Entry, memory::Allocator<Entry>> entries;

  // The index from a list to its identifier holds identifiers alone; it reads their lists here.
  struct Hash {
    using is_transparent = void;
    const Tables* tables;
    // Hashing an identifier reuses the stored hash. It must equal what `NodeListHash` gives for
    // the same list, or a lookup by span would miss the stored identifier.
    std::size_t operator()(std::uint64_t id) const noexcept { return tables->entries[id].hash; }
    std::size_t operator()(std::span<const ExpressionNode> nodes) const noexcept { return NodeListHash{}(nodes); }
  };
  struct Equal {
    using is_transparent = void;
    const Tables* tables;
    std::span<const ExpressionNode> of(std::uint64_t id) const noexcept {
      const Entry& e = tables->entries[id];
      return {e.nodes, e.size};
    }
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a == b; }
    bool operator()(std::span<const ExpressionNode> a, std::uint64_t b) const noexcept { return a == of(b); }
    bool operator()(std::uint64_t a, std::span<const ExpressionNode> b) const noexcept { return of(a) == b; }
  };
  // Holds identifiers only. Lookups pass a span through the transparent Hash and Equal, which read
  // stored lists from `entries`.
  boost::unordered_flat_set<std::uint64_t, Hash, Equal, memory::Allocator<std::uint64_t>> ids;

  // The nodes of the lists, in blocks that grow with the manager (so that a small one stays
  // small) up to a size that is a mapping of its own; the last block is filled from `free_at`.
  static constexpr std::size_t kFirstBlock = 64, kLargestBlock = std::size_t{1} << 17;  // nodes
  std::vector<void*, memory::Allocator<void*>> blocks;
  ExpressionNode* free_at = nullptr;
  std::size_t free_left = 0;
  std::size_t next_block = kFirstBlock;

  // Hash and Equal keep `this`, so Tables must never move. Copying is deleted, and the manager
  // holds Tables by pointer.
  Tables() : ids(0, Hash{this}, Equal{this}) {}
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;
  ~Tables() {
    // Only nodes that entries own are constructed; the unused tail of a block never was, so only
    // those nodes are destroyed before the blocks are released.
    for (const Entry& e : entries) std::destroy_n(const_cast<ExpressionNode*>(e.nodes), e.size);
    for (void* block : blocks) memory::release(block);
  }

  // Room for `n` nodes that never moves.
  ExpressionNode* room(std::size_t n) {
    // Whatever is left of the current block is abandoned. Example: with next_block 64 and n = 100,
    // the new block holds 100 nodes and next_block becomes 128. The cursor is not advanced here;
    // `put` advances it only after the list is kept.
    if (n > free_left) {
      const std::size_t nodes = std::max(n, next_block);
      // Reserving before allocating means a failed reserve leaks nothing, and the `push_back`
      // after the allocation cannot throw.
      if (blocks.size() == blocks.capacity()) blocks.reserve(std::max<std::size_t>(8, 2 * blocks.size()));
      void* block = memory::allocate(nodes * sizeof(ExpressionNode));
      blocks.push_back(block);
      free_at = static_cast<ExpressionNode*>(block);
      free_left = nodes;
      next_block = std::min(next_block * 2, kLargestBlock);
    }
    return free_at;
  }
};

ExpressionManager::ExpressionManager() noexcept : tables_(nullptr) {}
ExpressionManager::ExpressionManager(ExpressionManager&& other) noexcept : tables_(other.tables_) {
  other.tables_ = nullptr;
}
ExpressionManager& ExpressionManager::operator=(ExpressionManager&& other) noexcept {
  if (this != &other) {
    // Deletes this manager's tables before it takes over the other's; the source is left empty,
    // like a default manager.
    delete tables_;
    tables_ = other.tables_;
    other.tables_ = nullptr;
  }
  return *this;
}
ExpressionManager::~ExpressionManager() { delete tables_; }

std::size_t ExpressionManager::size() const noexcept { return tables_ ? tables_->entries.size() : 0; }

Expression ExpressionManager::put(std::span<const ExpressionNode> nodes) {
  // Tables are made on the first `put`, so an unused manager allocates nothing.
  if (!tables_) tables_ = new Tables;
  Tables& t = *tables_;
  // The span itself is the lookup key, so a list seen before is not copied.
  if (const auto it = t.ids.find(nodes); it != t.ids.end()) return Expression{*it};
  const std::size_t hash = NodeListHash{}(nodes);
  // Everything that may fail for want of memory comes before the list is kept, so that a failure
  // leaves the tables as they were.
  ExpressionNode* at = t.room(nodes.size());
  // Reserving here lets the `push_back` below proceed without a reallocation that could throw.
  if (t.entries.size() == t.entries.capacity()) t.entries.reserve(std::max<std::size_t>(16, 2 * t.entries.size()));
  const std::uint64_t id = t.entries.size();
  // Node copies are noexcept, so this step cannot fail after the room is found.
  std::uninitialized_copy(nodes.begin(), nodes.end(), at);
  t.entries.push_back({at, nodes.size(), hash});
  try {
    // Inserting may rehash and throw. Undoing the entry and the copied nodes leaves the tables as
    // they were, and the block's cursor has not yet moved.
    t.ids.insert(id);
  } catch (...) {
    t.entries.pop_back();
    std::destroy_n(at, nodes.size());
    throw;
  }
  // The room is committed only once the list is indexed.
  t.free_at += nodes.size();
  t.free_left -= nodes.size();
  return Expression{id};
}

std::span<const ExpressionNode> ExpressionManager::get(Expression expression) const {
  // `size()` is 0 when no tables exist, so any identifier fails this check before `tables_` is
  // dereferenced.
  QUENDRAL_CHECK(expression.id < size(), "expression id " + std::to_string(expression.id) +
                                             " was not issued by this manager (" + std::to_string(size()) +
                                             " interned)");
  const Tables::Entry& e = tables_->entries[expression.id];
  return {e.nodes, e.size};
}

}  // namespace quendral
