// Parse trees of templates (engine-internal).
//
// The parser resolves what can be resolved once: function names to the
// function they call, variables to slots in the template's frame, field
// names to their hash. Trees are immutable after parsing; the escaper
// compiles them into the programs that execution runs (compiled.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/template/funcs.hpp"
#include "internal/platform/template/value.hpp"

namespace pellomar::platform::tmpl {

enum class Builtin : uint8_t {
  None,
  And,
  Or,
  Not,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery,
};

struct FieldRef {
  std::string name;
  uint32_t hash = 0;
};

struct Pipe;

struct Operand {
  enum class Kind : uint8_t { Literal, Nil, Dot, Field, Var, Func, Pipe };
  Kind kind = Kind::Nil;
  Value literal;                         // Literal; strings refer to `storage`
  std::unique_ptr<std::string> storage;  // owns the chars of a long string literal
  int slot = -1;                         // Var
  const Function* func = nullptr;        // Func (from the FuncMap)
  Builtin builtin = Builtin::None;       // Func (built in)
  std::string name;                      // Func: its name; Var: "$x"
  std::unique_ptr<Pipe> pipe;            // Pipe: ( ... )
  std::vector<FieldRef> chain;           // fields after a dot, variable or ( ... )
  std::string text;                      // the operand as written, for messages
};

struct Command {
  std::vector<Operand> args;
  std::string text;
};

struct Pipe {
  int line = 0;
  std::vector<int> decl;  // slots declared (:=) or assigned (=)
  bool assign = false;    // "=" rather than ":="
  std::vector<Command> cmds;
  std::string text;  // the pipeline as written, for messages
};

struct Node {
  enum class Type : uint8_t { Text, Action, If, With, Range, Template, Break, Continue };
  Type type = Type::Text;
  int line = 0;
  std::string text;             // Text: the literal text; Template: the called name
  std::unique_ptr<Pipe> pipe;   // Action, If, With, Range; Template (optional)
  std::vector<Node> list;       // If, With, Range: the body
  std::vector<Node> else_list;  // If, With, Range: after {{else}}
};

struct AstTemplate {
  std::string name;
  std::string file;
  std::vector<Node> root;
  int slots = 1;            // variable slots of one frame; slot 0 is $
  bool from_block = false;  // defined by {{block}}: a {{define}} may replace it
  bool empty = true;        // only blanks and comments
};

// The built-in functions other than and, or and index (which execution
// evaluates itself, lazily or without copying).
Result<Value> call_builtin(Builtin b, std::span<const Value> args);

// Parses one file: its top-level template (named `file`) and every template
// it defines with {{define}} or {{block}}. Unknown functions and undefined
// variables are errors. Messages read "template: FILE:LINE: ...".
Status parse_file(std::string_view file, std::string_view text, const FuncMap& funcs,
                  std::vector<std::unique_ptr<AstTemplate>>& out);

}  // namespace pellomar::platform::tmpl
