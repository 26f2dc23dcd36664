// The contextual escaper: compiles parse trees into programs whose every
// action escapes its value for the HTML context it stands in.
#include <algorithm>
#include <map>

#include "internal/platform/base/format.hpp"
#include "internal/platform/template/compiled.hpp"

namespace pellomar::platform::tmpl {

namespace {

// Collects the contexts at each break and continue that belongs to one range body. The list method
// fills it while compiling that body, and the Range case joins the entries afterwards, since those
// paths reach the loop head or the loop exit without passing the end of the body.
struct Loop {
  std::vector<Context> breaks;
  std::vector<Context> continues;
};

// Walks the parse trees and writes the result into the Program it refers to. compile_template and
// list call each other: a template compiles its node list, and a Call node in a list compiles the
// callee for the context of the call. On the first error the walk stops and the Program stays
// partly filled.
class Compiler {
 public:
  explicit Compiler(Program& p) : p_(p) {}

  Status run() {
    for (const auto& [name, ast] : p_.by_name) {
      PLM_ASSIGN_OR_RETURN(const CTemplate* ct, compile_template(ast, Context{}));
      p_.entry[name] = ct;
    }
    // Hints wait until every template is compiled, because hint follows call targets, and a
    // recursive target may still have an unfinished body during the first loop.
    for (auto& ct : p_.compiled) {
      std::vector<const CTemplate*> seen;
      ct->size_hint = hint(ct->body, seen);
    }
    return Status();
  }

 private:
  // Adds up text bytes plus 8 for each action, so 20 bytes of text and two actions give 36. Callee
  // bodies are added through the target pointers; `seen` enters each callee once, which ends
  // recursion, and its limit of 64 bounds the work for large sets.
  static size_t hint(const std::vector<CNode>& body, std::vector<const CTemplate*>& seen) {
    size_t n = 0;
    for (const CNode& c : body) {
      n += c.text.size() + 8 * (c.op == CNode::Op::Action);
      n += hint(c.body, seen) + hint(c.else_body, seen);
      if (c.op == CNode::Op::Call && c.target != nullptr && seen.size() < 64 &&
          std::find(seen.begin(), seen.end(), c.target) == seen.end()) {
        seen.push_back(c.target);
        n += hint(c.target->body, seen);
      }
    }
    return n;
  }

  // Names the calling context only when the template was compiled for something other than the
  // default one, since the same source line may be fine in one context and fail in another.
  Error fail(const CTemplate& cur, int line, std::string_view msg) const {
    std::string s = base::strf("template: %s:%d: %s", cur.ast->file, line, msg);
    if (!(cur.in == Context{})) {
      s += base::strf(" (in template %s called in %s)", base::quote(cur.ast->name), cur.in.describe());
    } else if (cur.ast->name != cur.ast->file) {
      s += base::strf(" (in template %s)", base::quote(cur.ast->name));
    }
    return Error(std::move(s));
  }

  Result<Context> branch_start(const CTemplate& cur, const Node& n, std::string_view what, const Context& c) {
    auto r = enter_branch(c);
    if (!r.ok()) return fail(cur, n.line, base::strf("{{%s}} here: %s", what, r.error().message()));
    return *r;
  }

  // Returns the compiled form of `t` for start context `c`, reusing an earlier one through memo_.
  // A hit that is still in progress is a recursive call: the caller continues with the provisional
  // `out`, and `assumed` records that this guess must be checked.
  Result<const CTemplate*> compile_template(const AstTemplate* t, const Context& c) {
    const auto key = std::make_pair(t, c.key());
    if (auto it = memo_.find(key); it != memo_.end()) {
      CTemplate* ct = it->second;
      if (ct->in_progress) ct->assumed = true;
      return ct;
    }
    auto owned = std::make_unique<CTemplate>();
    CTemplate* ct = owned.get();
    ct->ast = t;
    ct->in = c;
    ct->out = c;  // what a recursive call assumes until the body is compiled
    ct->in_progress = true;
    // Registered before the body is compiled, so that a recursive call finds it instead of
    // descending forever. The vector holds unique_ptrs, so `ct` stays valid when nested calls make
    // the vector grow.
    p_.compiled.push_back(std::move(owned));
    memo_[key] = ct;
    PLM_ASSIGN_OR_RETURN(Context out, list(*ct, t->root, c, ct->body, nullptr));
    // Only a template that was called recursively has to end where it starts. Others may end
    // elsewhere, and their callers continue from `out`.
    if (ct->assumed && !(out == ct->out)) {
      return fail(*ct, t->root.empty() ? 1 : t->root.front().line,
                  base::strf("recursive template %s ends in %s, not in the context it starts in", base::quote(t->name),
                             out.describe()));
    }
    ct->out = out;
    ct->in_progress = false;
    return ct;
  }

  // Compiles sibling nodes in page order, appending to `out`, and returns the context after the
  // last one. `loop` is the innermost enclosing range, or null outside of one.
  Result<Context> list(const CTemplate& cur, const std::vector<Node>& nodes, Context c, std::vector<CNode>& out,
                       Loop* loop) {
    for (const Node& n : nodes) {
      if (c.state == State::Dead) break;  // after {{break}} or {{continue}}
      switch (n.type) {
        case Node::Type::Text: {
          std::string text;
          size_t at = 0;
          Status st = transition(c, n.text, text, &at);
          if (!st.ok()) {
            int line = n.line;
            for (size_t i = 0; i < at && i < n.text.size(); ++i) line += n.text[i] == '\n';
            return fail(cur, line, st.error().message());
          }
          // Text that held nothing but an HTML comment comes back empty and needs no node.
          if (text.empty()) break;
          if (!out.empty() && out.back().op == CNode::Op::Text) {
            out.back().text += text;
          } else {
            CNode cn;
            cn.op = CNode::Op::Text;
            cn.line = n.line;
            cn.text = std::move(text);
            out.push_back(std::move(cn));
          }
          break;
        }
        case Node::Type::Action: {
          CNode cn;
          cn.op = CNode::Op::Action;
          cn.line = n.line;
          cn.pipe = n.pipe.get();
          // A pipeline that declares or assigns writes nothing to the page, so it gets no escapers
          // and leaves the context as it was.
          if (n.pipe->decl.empty()) {
            Context after;
            Status st = escapers_for(c, cn.esc, after);
            if (!st.ok()) {
              return fail(cur, n.line, base::strf("%s: {{%s}}", st.error().message(), n.pipe->text));
            }
            c = after;
          }
          out.push_back(std::move(cn));
          break;
        }
        case Node::Type::If:
        case Node::Type::With: {
          const std::string_view what = n.type == Node::Type::If ? "if" : "with";
          PLM_ASSIGN_OR_RETURN(Context start, branch_start(cur, n, what, c));
          CNode cn;
          cn.op = n.type == Node::Type::If ? CNode::Op::If : CNode::Op::With;
          cn.line = n.line;
          cn.pipe = n.pipe.get();
          // Both branches start from the same context. Without an else, the second list is empty
          // and returns `start`, so the body must then end in a context that joins with the one it
          // began in.
          PLM_ASSIGN_OR_RETURN(Context a, list(cur, n.list, start, cn.body, loop));
          PLM_ASSIGN_OR_RETURN(Context b, list(cur, n.else_list, start, cn.else_body, loop));
          auto j = join(a, b);
          if (!j.ok()) {
            return fail(cur, n.line,
                        base::strf("{{%s}} branches end in different contexts: %s", what, j.error().message()));
          }
          c = *j;
          out.push_back(std::move(cn));
          break;
        }
        case Node::Type::Range: {
          PLM_ASSIGN_OR_RETURN(Context start, branch_start(cur, n, "range", c));
          CNode cn;
          cn.op = CNode::Op::Range;
          cn.line = n.line;
          cn.pipe = n.pipe.get();
          // The body runs again from where it ended (or continued): compile it
          // from the join of those contexts and check that it comes back there.
          Context entry = start;
          Loop body_loop;
          Context end;
          // Two attempts at most. With a URL at PreQuery and the body "?x", the first pass ends in
          // QueryOrFrag, which joins to Unknown; the second pass starts at Unknown and its join is
          // Unknown again, so the loop settles.
          for (int attempt = 0;; ++attempt) {
            // A retry compiles the same nodes again, so the nodes and the recorded jumps of the
            // previous attempt must go first.
            cn.body.clear();
            body_loop = Loop{};
            PLM_ASSIGN_OR_RETURN(end, list(cur, n.list, entry, cn.body, &body_loop));
            Result<Context> again = join(entry, end);
            for (const Context& k : body_loop.continues) {
              if (again.ok()) again = join(*again, k);
            }
            if (!again.ok()) {
              return fail(
                  cur, n.line,
                  base::strf("{{range}} body ends in a different context than it starts: %s", again.error().message()));
            }
            if (*again == entry) break;
            if (attempt == 1) {
              return fail(
                  cur, n.line,
                  base::strf("{{range}} body ends in a different context than it starts: %s", again->describe()));
            }
            entry = *again;
          }
          Result<Context> after = join(end, entry);
          for (const Context& k : body_loop.breaks) {
            if (after.ok()) after = join(*after, k);
          }
          // The else list starts from the context before the loop, not from `entry`. It gets the
          // outer `loop`, because a break written there belongs to the enclosing range.
          PLM_ASSIGN_OR_RETURN(Context e, list(cur, n.else_list, start, cn.else_body, loop));
          if (after.ok()) after = join(*after, e);
          if (!after.ok()) {
            return fail(
                cur, n.line,
                base::strf("{{range}} and its {{else}} end in different contexts: %s", after.error().message()));
          }
          c = *after;
          out.push_back(std::move(cn));
          break;
        }
        case Node::Type::Template: {
          PLM_ASSIGN_OR_RETURN(Context start, branch_start(cur, n, "template", c));
          CNode cn;
          cn.op = CNode::Op::Call;
          cn.line = n.line;
          cn.pipe = n.pipe.get();
          cn.text = n.text;
          c = start;
          // An unknown name is no error here: the node keeps a null target, and the text after it
          // continues from `start`.
          if (auto it = p_.by_name.find(n.text); it != p_.by_name.end()) {
            PLM_ASSIGN_OR_RETURN(const CTemplate* ct, compile_template(it->second, start));
            cn.target = ct;
            c = ct->out;
          }
          out.push_back(std::move(cn));
          break;
        }
        case Node::Type::Break:
        case Node::Type::Continue: {
          CNode cn;
          cn.op = n.type == Node::Type::Break ? CNode::Op::Break : CNode::Op::Continue;
          cn.line = n.line;
          if (loop != nullptr) {
            (n.type == Node::Type::Break ? loop->breaks : loop->continues).push_back(c);
          }
          out.push_back(std::move(cn));
          // Dead ends this list and makes join take the other branch's context, so a branch that
          // jumps away puts no demand on the text that follows.
          c.state = State::Dead;
          break;
        }
      }
    }
    return c;
  }

  Program& p_;
  // One entry for each pair of template and start context. The pointers are borrowed from
  // p_.compiled, which owns the templates.
  std::map<std::pair<const AstTemplate*, uint64_t>, CTemplate*> memo_;
};

}  // namespace

Status compile(Program& p) { return Compiler(p).run(); }

}  // namespace pellomar::platform::tmpl
