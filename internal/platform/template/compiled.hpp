// Compiled templates (engine-internal): what the escaper makes of a parse
// tree for one starting context, and what execution runs.
//
// Every action carries its escaping chain, every text node the text the page
// receives, every {{template}} call a pointer to the compiled callee for the
// context of the call. A template called in several contexts is compiled once
// for each. Nothing here changes after the set is parsed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/template/ast.hpp"
#include "internal/platform/template/context.hpp"

namespace pellomar::platform::tmpl {

struct CTemplate;

struct CNode {
  enum class Op : uint8_t { Text, Action, If, With, Range, Call, Break, Continue };
  Op op = Op::Text;
  int line = 0;
  std::string text;                   // Text: what is written; Call: the callee's name
  const Pipe* pipe = nullptr;         // Action, If, With, Range, Call (may be null)
  EscChain esc;                       // Action
  std::vector<CNode> body;            // If, With, Range
  std::vector<CNode> else_body;       // If, With, Range
  const CTemplate* target = nullptr;  // Call; null when no template has that name
};

struct CTemplate {
  const AstTemplate* ast = nullptr;
  Context in;
  Context out;
  std::vector<CNode> body;
  size_t size_hint = 0;  // bytes of literal text, to reserve output
  bool in_progress = false;
  bool assumed = false;  // a recursive call used `out` before it was known
};

// Every template of a set, compiled. The parse trees are owned by the set.
struct Program {
  std::map<std::string, const AstTemplate*, std::less<>> by_name;
  std::vector<std::unique_ptr<CTemplate>> compiled;
  std::map<std::string, const CTemplate*, std::less<>> entry;  // compiled for HTML text
};

// Compiles every template of `p` for the HTML text context (and whatever
// contexts their calls need). Errors read "template: FILE:LINE: ...".
Status compile(Program& p);

// Runs `t` with `data` as dot and $, appending to `out`. Safe to call from
// any number of threads at once.
Status execute_compiled(const CTemplate& t, const Value& data, std::string& out);

}  // namespace pellomar::platform::tmpl
