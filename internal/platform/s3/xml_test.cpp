/*
 * Checks the XML reader on literal documents: what it extracts from a well-formed answer, which
 * input it refuses, and how repeated elements and escaping behave. Each refusal must carry
 * ErrBadXML, whichever stage of parse_xml raised it.
 */
#include "internal/platform/s3/xml.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellomar::platform::s3 {
namespace {

using ::testing::HasSubstr;

// The message joins character data and a CDATA section into one string, with the space between
// them kept, and the default namespace leaves the element names bare.
TEST(Xml, ReadsAnErrorAnswerWithNamespacesAndEscapes) {
  auto doc = parse_xml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>NoSuchKey</Code>"
      "<Message>Key &quot;a&amp;b&quot; <![CDATA[is <gone>]]></Message><RequestId>R1</RequestId></Error>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->name, "Error");
  EXPECT_EQ(doc->child_text("Code"), "NoSuchKey");
  EXPECT_EQ(doc->child_text("Message"), "Key \"a&b\" is <gone>");
  EXPECT_EQ(doc->child_text("Missing"), "");
}

TEST(Xml, RefusesDangerousAndBrokenDocuments) {
  const char* cases[] = {
      // Entity expansion and external entities need a document type.
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
      "<Error><Code>&lol2;</Code></Error>",
      "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file:///etc/passwd\"><Error/>",
      "<Error><Code>x</Error>",
      "<Error><Code>&undeclared;</Code></Error>",
      "",
  };
  // The first two cases stop at the search for declarations; the mismatched tag, the undeclared
  // entity and the empty document get as far as libxml2.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto doc = parse_xml(c);
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(is(doc.error(), ErrBadXML));
  }
  // 104 bytes against a limit of 50.
  EXPECT_THAT(parse_xml(std::string(100, ' ') + "<a/>", 50).error().message(), HasSubstr("too large"));
}

TEST(Xml, RepeatedChildrenAndEscaping) {
  auto doc = parse_xml("<L><C><K>a</K></C><C><K>b</K></C><P/></L>");
  ASSERT_TRUE(doc.ok());
  // The pointers refer into doc, which must outlive them; P is not among them.
  auto all = doc->all("C");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->child_text("K"), "b");
  EXPECT_EQ(xml_escape("<a href='x'>&\"</a>"), "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
}

}  // namespace
}  // namespace pellomar::platform::s3
