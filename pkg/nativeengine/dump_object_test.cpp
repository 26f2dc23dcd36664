/*
 * Checks quoting, comment names and the section of each kind against exact results. Each table row
 * names its case, which is printed when a comparison fails.
 */
#include "pkg/nativeengine/dump_object.hpp"

#include <gtest/gtest.h>

namespace pellomar::pkg::nativeengine {
namespace {

TEST(DumpQuoting, IdentifiersLiteralsAndCommentNames) {
  struct Case {
    const char* name;
    // The functions share one signature, so a single table can hold cases for identifiers,
    // literals and comment names.
    std::string (*quote)(std::string_view);
    std::string_view in;
    const char* want;
  } cases[] = {
      {"empty identifier", quotePGIdentifier, "", R"("")"},
      {"capitals and blank kept", quotePGIdentifier, "Order Items", R"("Order Items")"},
      {"inner double quote doubled", quotePGIdentifier, R"(a"b)", R"("a""b")"},
      {"keyword still quoted", quotePGIdentifier, "select", R"("select")"},
      {"single quote untouched in identifier", quotePGIdentifier, "o'neil", R"("o'neil")"},
      {"literal quote doubled", quotePGLiteral, "it's", "'it''s'"},
      {"literal backslash single", quotePGLiteral, R"(C:\tmp)", R"('C:\tmp')"},
      {"literal double quote untouched", quotePGLiteral, R"(a"b)", R"('a"b')"},
      {"comment LF", commentSafeName, "x\n\\! touch pwned", "x \\! touch pwned"},
      {"comment CR LF", commentSafeName, "a\r\nb", "a  b"},
      {"comment plain", commentSafeName, "orders", "orders"},
  };
  // CR and LF are replaced one for one, so "a\r\nb" becomes "a", two blanks, "b".
  for (const auto& c : cases) {
    EXPECT_EQ(c.quote(c.in), c.want) << c.name;
  }
  EXPECT_EQ(quotePGQualifiedName("public", "orders"), R"("public"."orders")");
  // The dot inside "a.b" stays within its quotes, distinct from the dot that joins schema and
  // name.
  EXPECT_EQ(quotePGQualifiedName("a.b", R"(c"d)"), R"("a.b"."c""d")");
}

// Kinds compare by exact bytes: "Table_Data" is not "table_data" and so falls to pre-data like any
// unknown kind.
TEST(DumpSections, OnlyRowsAndPostDataLeavePreData) {
  struct Case {
    std::string_view type;
    DumpSection want;
  } cases[] = {
      {kObjectSchema, DumpSection::PreData},    {kObjectTable, DumpSection::PreData},
      {kObjectView, DumpSection::PreData},      {kObjectTableData, DumpSection::Data},
      {kObjectPostData, DumpSection::PostData}, {"Table_Data", DumpSection::PreData},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpSectionOf(c.type), c.want) << c.type;
  }
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
