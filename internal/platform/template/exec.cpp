// Execution of compiled templates.
//
// Values are passed around by reference wherever they can be: a field of the
// data, a literal of the template or an element of a list is read where it
// lies, and functions receive views (copies that do not own their node), so
// rendering a page does not touch the reference counts of the data that many
// threads may share. Only values a function returns are owned by the
// evaluation that produced them.
#include <memory>
#include <optional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/compiled.hpp"
#include "internal/platform/template/value_access.hpp"

namespace pellomar::platform::tmpl {

namespace {

// Nested {{template}} calls beyond this are refused, so that runaway
// recursion ends with an error instead of exhausting the stack.
constexpr int kMaxCallDepth = 200;

// Stands in for a null pointer: an unset or emptied Ref points here, so get() can dereference p_
// without a check.
const Value& nil() { return ValueAccess::nil(); }

// The result of evaluating an operand or pipeline: a reference to a value
// that lives elsewhere, or a value held here (and then possibly a reference
// into it). `stable` says the value lives as long as the whole execution
// (data or literal), so a variable may keep a mere view of it.
class Ref {
 public:
  // Copying is ruled out because p_ may point at this object's own holder_; a memberwise copy
  // would still point into the source. take() is the way to move a result on.
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  const Value& get() const { return *p_; }
  bool stable() const { return stable_; }

  // Drops the held value before pointing at v, so v must not be a part of what this Ref holds.
  void borrow(const Value& v, bool stable) {
    holder_ = Value();
    p_ = &v;
    stable_ = stable;
  }
  // Takes v by value, so an argument computed from the current value is complete before holder_ is
  // overwritten.
  void hold(Value v, bool stable) {
    holder_ = std::move(v);
    p_ = &holder_;
    stable_ = stable;
  }
  // Points at a part of the current value (kept alive by whatever keeps the
  // current value alive).
  void narrow(const Value& part) { p_ = &part; }
  // Moves the result of o here and leaves o reading as nil. If o pointed at its own holder_, p_
  // must be redirected to ours; if it was narrowed to a part, p_ is carried over unchanged, which
  // counts on the part staying put when holder_ is moved.
  void take(Ref& o) {
    const bool own = o.p_ == &o.holder_;
    holder_ = std::move(o.holder_);
    p_ = own ? &holder_ : o.p_;
    stable_ = o.stable_;
    o.p_ = &nil();
  }

 private:
  Value holder_;
  const Value* p_ = &nil();
  bool stable_ = true;
};

// Arguments of one call: the Refs that keep them and the views handed over.
class Args {
 public:
  // Up to 6 arguments use the inline arrays; with 7, all of them go to the heap, not just the
  // seventh, so values() can hand over one contiguous span.
  explicit Args(size_t n) : n_(n) {
    if (n > kInline) {
      heap_refs_ = std::make_unique<Ref[]>(n);
      heap_vals_.resize(n);
    }
  }
  Ref& ref(size_t i) { return n_ > kInline ? heap_refs_[i] : refs_[i]; }
  // The view does not keep its value alive: v must outlast the call, which for operands is the job
  // of the Ref at the same index.
  void set_view(size_t i, const Value& v) { (n_ > kInline ? heap_vals_[i] : vals_[i]) = ValueAccess::view(v); }
  std::span<const Value> values() const { return {n_ > kInline ? heap_vals_.data() : vals_, n_}; }

 private:
  static constexpr size_t kInline = 6;
  size_t n_;
  Ref refs_[kInline];
  Value vals_[kInline];
  std::unique_ptr<Ref[]> heap_refs_;
  std::vector<Value> heap_vals_;
};

// Buffers reused by the executions of one thread.
struct Scratch {
  // The variable frames of all active template calls, one after another; stable runs parallel to
  // it and tells for each slot whether it holds a view (1) or an owning copy (0).
  std::vector<Value> slots;
  std::vector<uint8_t> stable;
  std::string a, b;
  bool busy = false;
};

thread_local Scratch t_scratch;

// Covers the three builtins that are evaluated here without call_builtin, and so have to report a
// missing argument themselves.
std::string_view builtin_name(Builtin b) {
  switch (b) {
    case Builtin::And:
      return "and";
    case Builtin::Or:
      return "or";
    case Builtin::Index:
      return "index";
    default:
      return "";
  }
}

class Exec {
 public:
  Exec(std::string& out, Scratch& s) : out_(out), s_(s) {}

  // Output goes straight into out_, so text written before an error stays there. Clearing the
  // slots afterwards releases owned copies and views of the data but keeps the capacity for the
  // next run.
  Status run_entry(const CTemplate& t, const Value& data) {
    // Room for one and a half times the hint beyond what is already there: a hint of 1000 asks for
    // 1500 more bytes.
    out_.reserve(out_.size() + t.size_hint + t.size_hint / 2);
    const Flow f = call(t, data, true);
    s_.slots.clear();
    s_.stable.clear();
    if (f == Flow::Error) return std::move(*err_);
    return Status();
  }

 private:
  enum class Flow : uint8_t { Normal, Break, Continue, Error };

  // Records the error against the current template and line_, and returns false so that a bool
  // evaluator can return the call directly. Functions that return a Flow must return Flow::Error
  // themselves.
  bool fail(std::string_view at, std::string_view msg) {
    err_ = Error(base::strf("template: %s:%d: executing %s at <%s>: %s", cur_->ast->file, line_,
                            base::quote(cur_->ast->name), at, msg));
    return false;
  }
  bool fail_calling(std::string_view at, std::string_view fn, const Error& cause) {
    err_ = base::errorf("template: %s:%d: executing %q at <%s>: error calling %s: %w", cur_->ast->file, line_,
                        cur_->ast->name, at, fn, cause);
    return false;
  }

  // Runs t in a new frame on top of the slots. dot must not refer into the slots, since the resize
  // may move them; operand() keeps to this by copying variables out.
  Flow call(const CTemplate& t, const Value& dot, bool ds) {
    // The entry template counts as one level, so 199 nested calls pass and the 200th is refused.
    // cur_ is still the caller here, so the message names the place of the call.
    if (depth_ >= kMaxCallDepth) {
      fail(t.ast->name, base::strf("exceeded maximum template depth (%d)", kMaxCallDepth));
      return Flow::Error;
    }
    ++depth_;
    const size_t saved_base = base_;
    const CTemplate* saved_cur = cur_;
    // The frame starts where the caller's ends: with 3 slots in use, the callee's slot 0 is slot 3
    // of the vector.
    base_ = s_.slots.size();
    s_.slots.resize(base_ + static_cast<size_t>(t.ast->slots));
    s_.stable.resize(base_ + static_cast<size_t>(t.ast->slots), 1);
    // Slot 0 of each frame holds the dot the template was called with, so a template needs at
    // least one slot.
    s_.slots[base_] = ValueAccess::view(dot);
    s_.stable[base_] = ds;
    cur_ = &t;
    Flow f = run(t.body, dot, ds);
    // Reached on errors too, since run() reports them by value; frame, template and depth are thus
    // restored on each way out.
    s_.slots.resize(base_);
    s_.stable.resize(base_);
    base_ = saved_base;
    cur_ = saved_cur;
    --depth_;
    // Break and Continue end at the template boundary and cannot steer a loop in the caller.
    return f == Flow::Error ? f : Flow::Normal;
  }

  // Stops at the first node that yields anything but Normal and hands that flow up: range()
  // consumes Break and Continue, while Error travels up to run_entry().
  Flow run(const std::vector<CNode>& list, const Value& dot, bool ds) {
    for (const CNode& n : list) {
      switch (n.op) {
        case CNode::Op::Text:
          out_.append(n.text);
          break;
        case CNode::Op::Action: {
          Ref r;
          if (!pipe(*n.pipe, dot, ds, r, true)) return Flow::Error;
          // With an empty chain the pipeline is still evaluated, for instance to set a variable,
          // but nothing is written.
          if (n.esc.n > 0) write(r.get(), n.esc);
          break;
        }
        case CNode::Op::If:
        case CNode::Op::With: {
          Ref r;
          if (!pipe(*n.pipe, dot, ds, r, true)) return Flow::Error;
          Flow f;
          if (r.get().truthy()) {
            // With makes the result the new dot, by reference. r belongs to this case block and so
            // lives until the body is done.
            f = n.op == CNode::Op::With ? run(n.body, r.get(), r.stable()) : run(n.body, dot, ds);
          } else {
            f = run(n.else_body, dot, ds);
          }
          if (f != Flow::Normal) return f;
          break;
        }
        case CNode::Op::Range: {
          const Flow f = range(n, dot, ds);
          if (f != Flow::Normal) return f;
          break;
        }
        case CNode::Op::Call: {
          line_ = n.line;
          // An unresolved target is an error only when execution gets here; in a branch not taken
          // it does no harm.
          if (n.target == nullptr) {
            fail(base::strf("template %s", base::quote(n.text)),
                 base::strf("no such template %s", base::quote(n.text)));
            return Flow::Error;
          }
          if (n.pipe == nullptr) {
            if (call(*n.target, nil(), true) == Flow::Error) return Flow::Error;
            break;
          }
          Ref r;
          if (!pipe(*n.pipe, dot, ds, r, false)) return Flow::Error;
          if (call(*n.target, r.get(), r.stable()) == Flow::Error) return Flow::Error;
          break;
        }
        case CNode::Op::Break:
          return Flow::Break;
        case CNode::Op::Continue:
          return Flow::Continue;
      }
    }
    return Flow::Normal;
  }

  Flow range(const CNode& n, const Value& dot, bool ds) {
    Ref r;
    // Nothing is declared here, because the variables get a new value on each turn in once().
    if (!pipe(*n.pipe, dot, ds, r, false)) return Flow::Error;
    const Value& coll = r.get();
    const bool st = r.stable();
    const std::vector<int>& decl = n.pipe->decl;
    size_t count = 0;
    // Keys and elements live in the collection: a variable may keep a view
    // of them only when the collection itself outlives the execution.
    auto once = [&](const Value& key, const Value& elem, bool elem_stable) {
      ++count;
      // A single variable receives the element; with two, the first gets the key or index and the
      // second the element.
      if (decl.size() == 1) set_slot(decl[0], elem, elem_stable);
      if (decl.size() == 2) {
        set_slot(decl[0], key, elem_stable);
        set_slot(decl[1], elem, elem_stable);
      }
      return run(n.body, elem, elem_stable);
    };
    switch (coll.kind()) {
      case Value::Kind::List: {
        const auto items = coll.items();
        for (size_t i = 0; i < items.size(); ++i) {
          // Continue needs no test of its own: it has already ended the body, and the loop simply
          // goes on.
          const Flow f = once(Value(static_cast<int64_t>(i)), items[i], st);
          if (f == Flow::Error) return f;
          if (f == Flow::Break) break;
        }
        break;
      }
      case Value::Kind::Map:
        for (const MapEntry& e : coll.entries()) {
          const Flow f = once(e.key, e.value, st);
          if (f == Flow::Error) return f;
          if (f == Flow::Break) break;
        }
        break;
      case Value::Kind::Int:
      case Value::Kind::Uint: {
        // An unsigned value above INT64_MAX is capped there so that the int64_t counter can reach
        // the limit. A count of 3 yields 0, 1, 2; zero or a negative count yields no turn.
        const int64_t limit = coll.kind() == Value::Kind::Int                     ? coll.as_int()
                              : coll.as_uint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                  : coll.as_int();
        for (int64_t i = 0; i < limit; ++i) {
          const Value v(i);
          // v is gone after each turn yet is passed as stable, which counts on a view of an
          // integer carrying the number itself.
          const Flow f = once(v, v, true);
          if (f == Flow::Error) return f;
          if (f == Flow::Break) break;
        }
        break;
      }
      case Value::Kind::Nil:
        break;
      default:
        line_ = n.pipe->line;
        fail(n.pipe->text, base::strf("range can't iterate over %s", coll.kind_name()));
        return Flow::Error;
    }
    // Taken for an empty collection, nil and counts below 1. The flow is passed on as it is, so a
    // break in the else body acts on the enclosing loop.
    if (count == 0) return run(n.else_body, dot, ds);
    return Flow::Normal;
  }

  // The slot number is relative to the current frame. The flag must be stored along with the
  // value, as operand() reads it to choose between view and copy.
  void set_slot(int slot, const Value& v, bool stable) {
    const size_t i = base_ + static_cast<size_t>(slot);
    if (stable) {
      s_.slots[i] = ValueAccess::view(v);
    } else {
      s_.slots[i] = v;  // an owning copy: the source may go away first
    }
    s_.stable[i] = stable;
  }

  // Leaves the result of the last command in out. line_ is set first so that errors from here on
  // name this pipeline's line.
  bool pipe(const Pipe& p, const Value& dot, bool ds, Ref& out, bool declare) {
    line_ = p.line;
    const size_t n = p.cmds.size();
    if (n == 1) {
      if (!command(p.cmds[0], dot, ds, nullptr, out)) return false;
    } else {
      Ref a, b;
      Ref* prev = nullptr;
      for (size_t i = 0; i < n; ++i) {
        // A command reads prev while it fills dst, so the two must differ. For three commands the
        // first writes a, the second reads a and writes b, and the third reads b and writes out.
        Ref& dst = i + 1 == n ? out : (i % 2 == 0 ? a : b);
        if (!command(p.cmds[i], dot, ds, prev, dst)) return false;
        prev = &dst;
      }
    }
    // Done after evaluation, so the pipeline still sees the variable's former value.
    if (declare && !p.decl.empty()) set_slot(p.decl[0], out.get(), out.stable());
    return true;
  }

  // The piped value matters to functions only; any other first operand is the whole result.
  bool command(const Command& c, const Value& dot, bool ds, Ref* piped, Ref& out) {
    const Operand& first = c.args.front();
    if (first.kind != Operand::Kind::Func) return operand(first, dot, ds, out);
    return func(c, dot, ds, piped, out);
  }

  bool func(const Command& c, const Value& dot, bool ds, Ref* piped, Ref& out) {
    const Operand& fn = c.args.front();
    // The piped value becomes the last argument: f with two operands after a pipe has args.size()
    // 3, so nargs is 3 and the piped value lands at index 2.
    const size_t nargs = c.args.size() - 1 + (piped != nullptr ? 1 : 0);
    if (fn.func == nullptr) {
      switch (fn.builtin) {
        // These are split off before arguments are evaluated: and_or() may stop early, and index()
        // returns a reference into the data where a call would produce an owned value.
        case Builtin::And:
        case Builtin::Or:
          return and_or(c, dot, ds, piped, out, fn.builtin == Builtin::And);
        case Builtin::Index:
          return index(c, dot, ds, piped, out);
        default:
          break;
      }
    }
    Args args(nargs);
    for (size_t i = 1; i < c.args.size(); ++i) {
      Ref& r = args.ref(i - 1);
      if (!operand(c.args[i], dot, ds, r)) return false;
      args.set_view(i - 1, r.get());
    }
    if (piped != nullptr) args.set_view(nargs - 1, piped->get());
    Result<Value> res = fn.func != nullptr ? (*fn.func)(args.values()) : call_builtin(fn.builtin, args.values());
    if (!res.ok()) return fail_calling(c.text, fn.name, res.error());
    // Marked unstable because the result lives only as long as this Ref; a variable set from it
    // takes an owning copy.
    out.hold(std::move(*res), false);
    return true;
  }

  bool and_or(const Command& c, const Value& dot, bool ds, Ref* piped, Ref& out, bool is_and) {
    if (c.args.size() == 1 && piped == nullptr) {
      return fail(c.text, base::strf("wrong number of args for %s: want at least 1 got 0", is_and ? "and" : "or"));
    }
    for (size_t i = 1; i < c.args.size(); ++i) {
      if (!operand(c.args[i], dot, ds, out)) return false;
      // With x falsy and y truthy, "and x y" stops at x, while "or x y" moves on and stops at y.
      // Operands after the deciding one are not evaluated; if none decides, the last one remains
      // in out.
      if (out.get().truthy() != is_and) return true;  // this one decides
    }
    // The piped value comes last and is already evaluated, so it is the result whenever no operand
    // before it decided.
    if (piped != nullptr) out.take(*piped);
    return true;
  }

  // Narrows out step by step: with a map of lists, a string key selects the list and a following 2
  // its third element. With no index given, the item itself is the result.
  bool index(const Command& c, const Value& dot, bool ds, Ref* piped, Ref& out) {
    const size_t nargs = c.args.size() - 1 + (piped != nullptr ? 1 : 0);
    if (nargs == 0) return fail(c.text, "wrong number of args for index: want at least 1 got 0");
    // Argument k: an operand, or the piped value last.
    auto arg = [&](size_t k, Ref& into) -> bool {
      if (k + 1 < c.args.size()) return operand(c.args[k + 1], dot, ds, into);
      // take() empties the piped Ref, so this may run only once; it does, as only the last k gets
      // here.
      into.take(*piped);
      return true;
    };
    if (!arg(0, out)) return false;
    for (size_t k = 1; k < nargs; ++k) {
      Ref key;
      if (!arg(k, key)) return false;
      const Value& item = out.get();
      const Value& idx = key.get();
      switch (item.kind()) {
        case Value::Kind::List: {
          if (idx.kind() != Value::Kind::Int && idx.kind() != Value::Kind::Uint) {
            return fail_calling(c.text, "index", base::errorf("cannot index list with type %s", idx.kind_name()));
          }
          const auto items = item.items();
          const bool neg = idx.kind() == Value::Kind::Int && idx.as_int() < 0;
          // The sign is tested first so that as_uint() is not reached for a negative index. For 3
          // elements, 0 to 2 pass and 3 is refused.
          if (neg || idx.as_uint() >= items.size()) {
            return fail_calling(c.text, "index", base::errorf("index out of range: %s", idx.text()));
          }
          out.narrow(items[idx.as_uint()]);
          break;
        }
        case Value::Kind::Map: {
          if (!idx.is_string()) {
            return fail_calling(c.text, "index", base::errorf("value has type %s; should be string", idx.kind_name()));
          }
          bool is_record = false;
          const Value* p = ValueAccess::find(item, idx.as_string(), field_hash(idx.as_string()), is_record);
          // A missing key gives nil, not an error; one more index after it then fails as an index
          // of nil.
          out.narrow(p != nullptr ? *p : nil());
          break;
        }
        case Value::Kind::Nil:
          return fail_calling(c.text, "index", Error("index of untyped nil"));
        default:
          if (item.is_string() && (idx.kind() == Value::Kind::Int || idx.kind() == Value::Kind::Uint)) {
            const std::string_view s = item.as_string();
            const bool neg = idx.kind() == Value::Kind::Int && idx.as_int() < 0;
            if (neg || idx.as_uint() >= s.size()) {
              return fail_calling(c.text, "index", base::errorf("index out of range: %s", idx.text()));
            }
            // The result is the byte as a number, not a character. Going through unsigned char
            // keeps byte 0xC3 at 195 where a signed char would give -61.
            out.hold(Value(static_cast<int64_t>(static_cast<unsigned char>(s[idx.as_uint()]))), false);
            break;
          }
          return fail_calling(c.text, "index", base::errorf("can't index item of type %s", item.kind_name()));
      }
    }
    return true;
  }

  // Sets out to the operand's base value. Literals, nil and functions are finished at that point;
  // the other kinds go on to the field chain below.
  bool operand(const Operand& o, const Value& dot, bool ds, Ref& out) {
    switch (o.kind) {
      case Operand::Kind::Literal:
        out.borrow(o.literal, true);
        return true;
      case Operand::Kind::Nil:
        out.borrow(nil(), true);
        return true;
      case Operand::Kind::Dot:
        out.borrow(dot, ds);
        break;
      case Operand::Kind::Field:
        out.borrow(dot, ds);
        break;
      case Operand::Kind::Var: {
        const size_t i = base_ + static_cast<size_t>(o.slot);
        // Never a pointer into the slots: they move when a call adds a frame.
        if (s_.stable[i]) {
          out.hold(ValueAccess::view(s_.slots[i]), true);
        } else {
          // The copy shares ownership, so the value survives even if the slot is reassigned while
          // out is in use.
          out.hold(s_.slots[i], false);
        }
        break;
      }
      case Operand::Kind::Func: {
        Args none(0);
        // As a bare operand a function gets no arguments, and these three need at least one.
        if (o.func == nullptr &&
            (o.builtin == Builtin::And || o.builtin == Builtin::Or || o.builtin == Builtin::Index)) {
          return fail(o.text,
                      base::strf("wrong number of args for %s: want at least 1 got 0", builtin_name(o.builtin)));
        }
        Result<Value> res = o.func != nullptr ? (*o.func)(none.values()) : call_builtin(o.builtin, none.values());
        if (!res.ok()) return fail_calling(o.text, o.name, res.error());
        out.hold(std::move(*res), false);
        return true;
      }
      case Operand::Kind::Pipe:
        if (!pipe(*o.pipe, dot, ds, out, false)) return false;
        break;
    }
    // Each step moves out from a value to one of its parts without copying; for .A.B it goes from
    // dot to A, then to B. A field missing from a record is an error, a key missing from a map
    // reads as nil.
    for (const FieldRef& f : o.chain) {
      const Value& v = out.get();
      switch (v.kind()) {
        case Value::Kind::Record: {
          const Value* p = ValueAccess::find_field(v, f.name, f.hash);
          if (p == nullptr) return fail(o.text, base::strf("can't evaluate field %s in type record", f.name));
          out.narrow(*p);
          break;
        }
        case Value::Kind::Map: {
          bool is_record = false;
          const Value* p = ValueAccess::find(v, f.name, f.hash, is_record);
          out.narrow(p != nullptr ? *p : nil());
          break;
        }
        case Value::Kind::Nil:
          break;  // a missing map key reads as nil all the way down
        default:
          return fail(o.text, base::strf("can't evaluate field %s in type %s", f.name, v.kind_name()));
      }
    }
    return true;
  }

  // The last step appends directly to the page; earlier ones go through the scratch buffers. With
  // three steps, the first fills a, the second turns a into b and the swap makes that a again, and
  // the third writes a to out_.
  void write(const Value& v, const EscChain& esc) {
    if (esc.n == 1) {
      escape_value(esc.steps[0], v, out_);
      return;
    }
    std::string& a = s_.a;
    std::string& b = s_.b;
    a.clear();
    escape_value(esc.steps[0], v, a);
    for (uint8_t i = 1; i < esc.n; ++i) {
      if (i + 1 == esc.n) {
        escape_text(esc.steps[i], a, Value::Kind::String, out_);
      } else {
        b.clear();
        escape_text(esc.steps[i], a, Value::Kind::String, b);
        a.swap(b);
      }
    }
  }

  std::string& out_;
  Scratch& s_;
  // Index in s_.slots where the current template's frame begins.
  size_t base_ = 0;
  const CTemplate* cur_ = nullptr;
  int depth_ = 0;
  // Set by pipe() and by template calls, and read only for error messages.
  int line_ = 0;
  // Filled by fail() and fail_calling(); run_entry() reads it only on Flow::Error, so each path to
  // that flow must have set it.
  std::optional<Error> err_;
};

}  // namespace

// Appends the rendered page to out. The check on the end context comes first, so a template
// refused for it writes nothing.
Status execute_compiled(const CTemplate& t, const Value& data, std::string& out) {
  if (!(t.out == Context{})) {
    return base::errorf("template: %s: %s ends in a non-text context: %s", t.ast->file, base::quote(t.ast->name),
                        t.out.describe());
  }
  // A function that renders another template from inside an execution gets
  // buffers of its own.
  if (t_scratch.busy) {
    Scratch own;
    own.busy = true;
    return Exec(out, own).run_entry(t, data);
  }
  // Must be set before the run: a nested execution on the same buffers would clear the outer one's
  // variables when it finished.
  t_scratch.busy = true;
  Status st = Exec(out, t_scratch).run_entry(t, data);
  t_scratch.busy = false;
  return st;
}

}  // namespace pellomar::platform::tmpl
