/*
 * Stores, looks up, compares and prints the values that templates work on. Scalars sit in one word
 * and short strings inside the value; longer strings, lists, maps and records live in
 * reference-counted nodes, and an external string only points at its text. kind_ says what a value
 * is and aux_ how it is stored, so the two must be set together. The builders sort and index their
 * contents up front, and the lookups rely on that order, so a node's contents must not change once
 * it is built.
 */
#include "internal/platform/template/value.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <new>

#include "internal/platform/template/value_access.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::platform::tmpl {

// The count starts at 1 for the value that first takes the node. There is no virtual destructor,
// so a node has to be deleted through its concrete type, which release_slow() picks by kind.
struct Value::Node {
  std::atomic<uint32_t> refs{1};
};

// The text follows the header in the same allocation, which is why data() starts at this + 1. It
// has no terminating NUL; size is the only bound.
struct Value::StrNode : Node {
  size_t size = 0;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

struct Value::ListNode : Node {
  std::vector<Value> items;
};

// Entries are sorted by key text and hold each key once; the binary search in ValueAccess::find
// depends on it.
struct Value::MapNode : Node {
  std::vector<MapEntry> entries;
};

struct Value::RecordNode : Node {
  std::vector<Field> fields;
  // Parallel to fields: hashes[i] belongs to fields[i].
  std::vector<uint32_t> hashes;  // of the field names, compact for scanning
  bool has_embedded = false;
  // For large records (a page embedding the page chrome): an open-addressing
  // table over the own and promoted fields, so a lookup costs one probe.
  struct Slot {
    uint32_t hash = 0;
    // Null marks a free slot. Otherwise it points into the fields of this node or of an embedded
    // record, so those vectors must not change after record() has filled the table.
    const Field* field = nullptr;
  };
  std::vector<Slot> index;
  // Table size minus one. The size is a power of two, so "hash & mask" gives a slot number.
  uint32_t mask = 0;
};

namespace {

const Value kNilValue;

// Records with more fields than this (own and promoted) get an index.
constexpr size_t kIndexFrom = 12;

}  // namespace

// XORs in each byte, then multiplies, wrapping modulo 2^32. Bytes are read as unsigned, so the
// result does not depend on whether char is signed. Different names can share a hash, hence every
// lookup compares the name as well.
uint32_t field_hash(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

Value::Value(double v) noexcept {
  clear_bits();
  kind_ = Kind::Float;
  uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  set_word(w);
}

Value::Value(TimePoint t) noexcept {
  clear_bits();
  kind_ = Kind::Time;
  // Keeps the signed tick count as raw bits; as_time() casts it back, so times before the epoch
  // survive.
  set_word(static_cast<uint64_t>(t.time_since_epoch().count()));
}

Value::Value(Kind string_kind, std::string_view s) {
  clear_bits();
  // A kind outside the range String to CSS becomes String. The test needs the text kinds to stay
  // contiguous in the enum.
  kind_ = (string_kind >= Kind::String && string_kind <= Kind::CSS) ? string_kind : Kind::String;
  if (s.size() <= kInlineMax) {
    // For inline text aux_ is the length itself. as_string() tells the cases apart by that, so the
    // storage markers must lie above kInlineMax.
    aux_ = static_cast<uint8_t>(s.size());
    if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
    return;
  }
  // One raw allocation holds header and text. It has to be freed by a destructor call and
  // ::operator delete, as release_slow() does, not by a delete expression.
  void* mem = ::operator new(sizeof(StrNode) + s.size());
  auto* n = new (mem) StrNode();
  n->size = s.size();
  std::memcpy(n->data(), s.data(), s.size());
  aux_ = kHeap;
  set_node(n);
}

// Long text is not copied: the caller must keep its bytes alive as long as the value is read. Text
// that fits inline is copied and has no such tie.
Value Value::external(std::string_view s, Kind string_kind) {
  if (s.size() <= kInlineMax) return Value(string_kind, s);
  Value v;
  v.kind_ = (string_kind >= Kind::String && string_kind <= Kind::CSS) ? string_kind : Kind::String;
  v.aux_ = kExternal;
  const uint64_t len = s.size();
  std::memcpy(v.buf_, &len, 6);  // little-endian low 6 bytes: up to 2^48 bytes
  const char* p = s.data();
  // The pointer sits at offset 6, which is not aligned for it, so it is written and read with
  // memcpy.
  std::memcpy(v.buf_ + 6, &p, sizeof p);
  return v;
}

// Takes over the reference the node was created with; the count is not raised.
Value Value::from_node(Kind k, Node* n) noexcept {
  Value v;
  v.kind_ = k;
  v.aux_ = kHeap;
  v.set_node(n);
  return v;
}

Value Value::list(std::initializer_list<Value> items) { return list(std::vector<Value>(items)); }

Value Value::list(std::vector<Value> items) {
  auto* n = new ListNode();
  n->items = std::move(items);
  return from_node(Kind::List, n);
}

Value Value::map(std::initializer_list<MapEntry> entries) { return map(std::vector<MapEntry>(entries)); }

Value Value::map(std::vector<MapEntry> entries) {
  // Stable sort, then keep the last of equal keys.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MapEntry& a, const MapEntry& b) { return a.key.as_string() < b.key.as_string(); });
  std::vector<MapEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // Keys b=1, a=2, b=3 sort to a=2, b=1, b=3. The last b then overwrites the one before it,
    // leaving a=2, b=3.
    if (!out.empty() && out.back().key.as_string() == e.key.as_string()) {
      out.back() = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  auto* n = new MapNode();
  n->entries = std::move(out);
  return from_node(Kind::Map, n);
}

Value Value::record(std::initializer_list<Field> fields) { return record(std::vector<Field>(fields)); }

Value Value::record(std::vector<Field> fields) {
  auto* n = new RecordNode();
  n->hashes.reserve(fields.size());
  for (auto& f : fields) {
    f.hash = field_hash(f.name);
    n->hashes.push_back(f.hash);
    n->has_embedded = n->has_embedded || f.embedded;
  }
  // Has to come before Collect runs, which reads n->fields and keeps the addresses of its
  // elements.
  n->fields = std::move(fields);
  // Own fields first, then promoted ones in declaration order: the first of
  // a name wins, as a linear lookup finds it.
  std::vector<const Field*> all;
  struct Collect {
    // Lists a record's own fields, then descends into embedded records depth first. The embedded
    // field itself is left out, so it cannot be found by its own name; an embedded value that is
    // not a record adds nothing.
    static void run(const RecordNode* r, std::vector<const Field*>& out) {
      for (const Field& f : r->fields) {
        if (!f.embedded) out.push_back(&f);
      }
      for (const Field& f : r->fields) {
        if (f.embedded && f.value.kind() == Kind::Record) {
          run(static_cast<const RecordNode*>(f.value.node()), out);
        }
      }
    }
  };
  Collect::run(n, all);
  if (all.size() > kIndexFrom) {
    // At least twice as many slots as fields: 13 fields need 26, so size becomes 32 and mask 31.
    // Free slots therefore remain, and they are what ends a probe for a missing name.
    size_t size = 1;
    while (size < all.size() * 2) size <<= 1;
    n->index.resize(size);
    n->mask = static_cast<uint32_t>(size - 1);
    for (const Field* f : all) {
      // Linear probing that wraps: with mask 31, a field whose slot 31 is taken tries slot 0 next.
      for (uint32_t i = f->hash & n->mask;; i = (i + 1) & n->mask) {
        RecordNode::Slot& slot = n->index[i];
        if (slot.field == nullptr) {
          slot = {f->hash, f};
          break;
        }
        if (slot.hash == f->hash && slot.field->name == f->name) break;  // shadowed
      }
    }
  }
  return from_node(Kind::Record, n);
}

// Relaxed order is enough, since the caller already reaches the node through a live reference.
// Setting kHeap also turns a value that was a view into an owner.
void Value::take_ref() noexcept {
  node()->refs.fetch_add(1, std::memory_order_relaxed);
  aux_ = kHeap;
}

void Value::release_slow() noexcept {
  Node* n = node();
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other threads' use of the node happen before it is deleted.
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (kind_) {
    case Kind::List:
      delete static_cast<ListNode*>(n);
      break;
    case Kind::Map:
      delete static_cast<MapNode*>(n);
      break;
    case Kind::Record:
      delete static_cast<RecordNode*>(n);
      break;
    default: {
      auto* s = static_cast<StrNode*>(n);
      s->~StrNode();
      ::operator delete(s);
      break;
    }
  }
}

// Gives 0 for a Uint above INT64_MAX and for kinds other than Int and Uint, so check the kind
// where a real 0 must be told apart.
int64_t Value::as_int() const {
  if (kind_ == Kind::Int) return static_cast<int64_t>(word());
  if (kind_ == Kind::Uint && word() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(word());
  }
  return 0;
}

uint64_t Value::as_uint() const {
  if (kind_ == Kind::Uint) return word();
  // A negative Int gives 0 instead of wrapping to a huge number.
  if (kind_ == Kind::Int && static_cast<int64_t>(word()) >= 0) return word();
  return 0;
}

double Value::as_float() const {
  switch (kind_) {
    case Kind::Float: {
      double d;
      const uint64_t w = word();
      std::memcpy(&d, &w, sizeof d);
      return d;
    }
    case Kind::Int:
      // Integers beyond 2^53 in magnitude may be rounded here.
      return static_cast<double>(static_cast<int64_t>(word()));
    case Kind::Uint:
      return static_cast<double>(word());
    default:
      return 0;
  }
}

// An inline string's view points into this very value and ends with it. What is neither inline nor
// external, an owner or a view, reads the node.
std::string_view Value::as_string() const {
  if (!is_string()) return {};
  if (aux_ <= kInlineMax) return {buf_, aux_};
  if (aux_ == kExternal) {
    uint64_t len = 0;
    std::memcpy(&len, buf_, 6);
    const char* p;
    std::memcpy(&p, buf_ + 6, sizeof p);
    return {p, static_cast<size_t>(len)};
  }
  auto* n = static_cast<StrNode*>(node());
  return {n->data(), n->size};
}

TimePoint Value::as_time() const {
  if (kind_ != Kind::Time) return TimePoint{};
  return TimePoint(Duration(static_cast<int64_t>(word())));
}

std::span<const Value> Value::items() const {
  if (kind_ != Kind::List) return {};
  return static_cast<ListNode*>(node())->items;
}

std::span<const MapEntry> Value::entries() const {
  if (kind_ != Kind::Map) return {};
  return static_cast<MapNode*>(node())->entries;
}

std::span<const Field> Value::fields() const {
  if (kind_ != Kind::Record) return {};
  return static_cast<RecordNode*>(node())->fields;
}

// Counts list items, map entries or bytes of text. Other kinds give 0, even a record that has
// fields.
size_t Value::size() const {
  switch (kind_) {
    case Kind::List:
      return items().size();
    case Kind::Map:
      return entries().size();
    default:
      return is_string() ? as_string().size() : 0;
  }
}

const Value* Value::find(std::string_view key) const {
  bool is_record = false;
  return ValueAccess::find(*this, key, field_hash(key), is_record);
}

// The value must be a record, as its node is cast without a check. Own fields win over promoted
// ones, and among those the first embedded record in declaration order wins, the same order
// record() uses for the index.
const Value* ValueAccess::find_field(const Value& v, std::string_view name, uint32_t hash) {
  auto* n = static_cast<Value::RecordNode*>(v.node());
  if (!n->index.empty()) {
    for (uint32_t i = hash & n->mask;; i = (i + 1) & n->mask) {
      const Value::RecordNode::Slot& slot = n->index[i];
      // A free slot proves the name absent, because insertion would have used it.
      if (slot.field == nullptr) return nullptr;
      if (slot.hash == hash && slot.field->name == name) return &slot.field->value;
    }
  }
  const uint32_t* h = n->hashes.data();
  for (size_t i = 0, e = n->hashes.size(); i < e; ++i) {
    // Comparing hashes first keeps most names from being compared at all.
    if (h[i] != hash) continue;
    const Field& f = n->fields[i];
    if (!f.embedded && f.name == name) return &f.value;
  }
  if (!n->has_embedded) return nullptr;
  for (const Field& f : n->fields) {
    if (!f.embedded || f.value.kind() != Value::Kind::Record) continue;
    if (const Value* r = find_field(f.value, name, hash)) return r;
  }
  return nullptr;
}

// is_record lets a caller tell a field the record lacks from a missing map key, since both return
// null. The hash is used for records only; maps are searched by key text.
const Value* ValueAccess::find(const Value& v, std::string_view key, uint32_t hash, bool& is_record) {
  if (v.kind() == Value::Kind::Record) {
    is_record = true;
    return find_field(v, key, hash);
  }
  is_record = false;
  if (v.kind() != Value::Kind::Map) return nullptr;
  auto entries = v.entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const MapEntry& e, std::string_view k) { return e.key.as_string() < k; });
  if (it != entries.end() && it->key.as_string() == key) return &it->value;
  return nullptr;
}

const Value& ValueAccess::nil() { return kNilValue; }

// Copies the bits without raising the count, so the original must keep the node alive while the
// view is in use. The marker changes from kHeap to kView because this copy owns no reference.
Value ValueAccess::view(const Value& v) noexcept {
  Value out;
  std::memcpy(static_cast<void*>(&out), &v, sizeof(Value));
  if (v.aux_ == Value::kHeap) out.aux_ = Value::kView;
  return out;
}

// A time at tick 0 is false and NaN is true, as NaN != 0 holds. A record is true even without
// fields, while text kinds go by whether their text is empty.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Nil:
      return false;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Time:
      return word() != 0;
    case Kind::Float:
      return as_float() != 0;
    case Kind::List:
    case Kind::Map:
      return size() != 0;
    case Kind::Record:
      return true;
    default:
      return !as_string().empty();
  }
}

bool Value::operator==(const Value& o) const {
  if (is_number() && o.is_number()) {
    if (kind_ == Kind::Float || o.kind_ == Kind::Float) {
      // A float equals only a float: 1 and 1.0 differ, and NaN differs from itself.
      return kind_ == o.kind_ && as_float() == o.as_float();
    }
    if (kind_ == o.kind_) return word() == o.word();
    const Value& i = kind_ == Kind::Int ? *this : o;
    const Value& u = kind_ == Kind::Int ? o : *this;
    // The sign test is needed because Int -1 and the largest Uint have the same 64 bits.
    return i.as_int() >= 0 && static_cast<uint64_t>(i.as_int()) == u.word();
  }
  // Text of different kinds is unequal even when the characters match, such as a String and an
  // HTML value.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Nil:
      return true;
    case Kind::Bool:
    case Kind::Time:
      return word() == o.word();
    case Kind::List: {
      auto a = items(), b = o.items();
      return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::Map: {
      auto a = entries(), b = o.entries();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const MapEntry& x, const MapEntry& y) { return x.key == y.key && x.value == y.value; });
    }
    case Kind::Record: {
      auto a = fields(), b = o.fields();
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Field& x, const Field& y) {
        return x.name == y.name && x.embedded == y.embedded && x.value == y.value;
      });
    }
    default:
      return as_string() == o.as_string();
  }
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // The scientific form is made first because its exponent decides the layout.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so it is skipped, while a minus is kept. For "1e+06"
  // parsing starts at "06" and gives 6.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 123456 has exponent 5 and stays "123456"; 1000000 has 6 and becomes "1e+06". At the low end
  // 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci.substr(0, e + 2));
    // At least two exponent digits: "1e+06".
    const std::string_view digits = sci.substr(e + 2);
    if (digits.size() < 2) out.push_back('0');
    out.append(digits);
    return;
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short and fits the buffer.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Appends plain text with no escaping and no quotes, also inside containers. A map with k set to x
// prints as "map[k:x]"; a record with V set to x and N set to 3 prints as "{x 3}", without field
// names.
void Value::append_text(std::string& out) const {
  switch (kind_) {
    case Kind::Nil:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += as_bool() ? "true" : "false";
      return;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, word());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float:
      append_float(out, as_float());
      return;
    case Kind::Time:
      out += text::format_rfc3339_nano(as_time());
      return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& v : items()) {
        if (!first) out.push_back(' ');
        first = false;
        v.append_text(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const MapEntry& e : entries()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(e.key.as_string());
        out.push_back(':');
        e.value.append_text(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const Field& f : fields()) {
        if (!first) out.push_back(' ');
        first = false;
        f.value.append_text(out);
      }
      out.push_back('}');
      return;
    }
    default:
      out.append(as_string());
      return;
  }
}

std::string_view Value::kind_name(Kind k) {
  switch (k) {
    case Kind::Nil:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::HTML:
      return "HTML";
    case Kind::HTMLAttr:
      return "HTMLAttr";
    case Kind::URL:
      return "URL";
    case Kind::JS:
      return "JS";
    case Kind::JSStr:
      return "JSStr";
    case Kind::CSS:
      return "CSS";
    case Kind::Time:
      return "time";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
    case Kind::Record:
      return "record";
  }
  // Reached only for a number that is no enumerator of Kind.
  return "?";
}

}  // namespace pellomar::platform::tmpl
