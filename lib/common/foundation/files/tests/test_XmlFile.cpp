/*
 * Pins down what the XML reader accepts and what it hands back. One test feeds in texts that must
 * each raise XmlParseError; the other writes a document below a temporary install root and reads
 * it back, first through XmlFile and then through CommonMethods::parseXmlFile. A bare DOCTYPE is
 * accepted, while one that declares entities is refused.
 */
#include "lib/common/foundation/files/XmlFile.h"

#include "lib/common/foundation/files/CommonMethods.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(XmlFile, RefusesEntitiesAndExternalReferences) {
    const char* refused[] = {
        // billion laughs
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>",
        // external entity
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><r>&xxe;</r>",
        // parameter entity
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://example.invalid/x.dtd\"> %p;]><r/>",
        // external DTD
        "<!DOCTYPE r SYSTEM \"http://example.invalid/r.dtd\"><r>&undeclared;</r>",
        // reference without declaration
        "<r>&undeclared;</r>",
        // not well formed
        "<r><a></r>",
    };
    for (const char* text : refused) EXPECT_THROW(XmlFile::parseString(text), XmlParseError) << text;
}

TEST(XmlFile, ReadsPlainDocuments) {
    test::TempInstallRoot root(false);
    root.write("cards.xml",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE Cards>\n<Cards>\n"
               "  <Card><Name>A &amp; B</Name><Id>1</Id><Empty/><Nested><x>y</x></Nested></Card>\n"
               "  <Group><Card><Name>C</Name><Id>2</Id></Card></Group>\n"
               "</Cards>\n");
    // The search goes to any depth and keeps document order: the second Card sits inside Group and
    // still comes back as cards[1].
    const auto cards = XmlFile::getRootList(root.file("cards.xml"), "Card");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(XmlFile::getNodeValueByName(*cards[0], "Name"), "A & B");
    EXPECT_EQ(XmlFile::getNodeValueByName(*cards[0], "Empty"), "");
    // An empty element and an absent one both read as "", so callers cannot tell them apart; only
    // an element with child elements gives nullopt.
    EXPECT_EQ(XmlFile::getNodeValueByName(*cards[0], "Missing"), "");
    EXPECT_EQ(XmlFile::getNodeValueByName(*cards[0], "Nested"), std::nullopt);
    EXPECT_EQ(XmlFile::getNodeValueByName(*cards[1], "Id"), "2");
    EXPECT_TRUE(XmlFile::getRootList(root.file("cards.xml"), "Cards").empty());  // the document element itself
    // A missing file is an empty list, not an exception, unlike the malformed file below.
    EXPECT_TRUE(XmlFile::getRootList(root.file("missing.xml"), "Card").empty());

    const auto records = CommonMethods::parseXmlFile(root.file("cards.xml"), "Card", {"Name", "Id", "Nested"});
    ASSERT_EQ(records.size(), 2u);
    // The nullopt of Nested turns into a JSON null.
    EXPECT_EQ(toJsonText(records[0]), R"({"Name": "A & B", "Id": "1", "Nested": null})");

    // Even a small internal entity is refused, and reading from a file must refuse it just as
    // parseString does.
    root.write("bad.xml", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>");
    EXPECT_THROW(XmlFile::getRootList(root.file("bad.xml"), "r"), XmlParseError);
}

}  // namespace
}  // namespace kelo
