/*
 * Checks both writers and the token stream end to end. The net-writer tests cover the exact bytes
 * qfXMLNetWriter emits, its single end token and the logged destructor failure. The replay tests
 * cover streams read through qfXMLUtil into pugixml trees, including a tree-to-stream-to-tree
 * round trip, unknown codes, truncated input and the depth limit. The tree-writer tests cover
 * confinement to the starting node, dropped texts and declarations, and attribute replacement
 * below and above the index threshold. Helpers turn writers and literals into byte vectors so that
 * expectations compare whole streams.
 */
#include "lattix/xml/qfXMLWriter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"

namespace {

std::vector<uint8_t> bytesOf(const qfNetWriter& inWriter) {
  return std::vector<uint8_t>(inWriter.data(), inWriter.data() + inWriter.count());
}

// The bytes of a string literal without its final NUL (embedded NULs included).
template <size_t N> std::vector<uint8_t> bytes(const char (&inLiteral)[N]) {
  // N - 1 drops only the terminator the compiler appends; NULs written inside the literal stay,
  // since they end strings in the stream.
  return std::vector<uint8_t>(inLiteral, inLiteral + N - 1);
}

std::string printed(pugi::xml_node inNode) {
  std::string theText;
  qfXMLUtil::printXML(inNode, theText);
  return theText;
}

std::vector<uint8_t> streamOf(pugi::xml_node inNode) {
  qfDynamicNetWriter theStream;
  {
    // The inner scope destroys the writer before the bytes are copied, so its destructor has
    // already appended the end token.
    qfXMLNetWriter theWriter(theStream);
    qfXMLUtil::writeXMLChildren(inNode, theWriter);
  }
  return bytesOf(theStream);
}

void replay(const std::vector<uint8_t>& inStream, pugi::xml_node ioTarget) {
  qfNetReader theReader(inStream.data(), static_cast<uint32_t>(inStream.size()));
  qfXMLUtil::readXMLTokenStream(theReader, ioTarget);
  // Reading must stop exactly at the last byte, the end token, with nothing left over.
  EXPECT_TRUE(theReader.isFullyConsumed());
}

// A tree with every node kind the token stream carries.
void buildEveryKind(pugi::xml_document& ioDocument) {
  // The writer sits on the document, so the declaration and doctype below are accepted at the top
  // level; the two unknowns inside inner become processing-instruction nodes.
  qfXMLTinyWriter theWriter(ioDocument);
  theWriter.declaration("1.0", "utf-8", "yes");
  theWriter.unknown("!DOCTYPE html");
  theWriter.comment(" generated ");
  theWriter.startElement("root");
  theWriter.attribute("xmlns", "urn:test");
  theWriter.attribute("id", "7");
  theWriter.text("lead & <text>", false);
  theWriter.startElement("inner");
  // A CDATA text containing the CDATA terminator, which the printer has to split.
  theWriter.text("raw ]]> data", true);
  theWriter.unknown("?target some data?");
  theWriter.unknown("!ELEMENT x ANY");
  theWriter.endElement();
  theWriter.elementWithBool("flag", true);
  // elementWithKind leaves list open; the endElement after the two items closes it.
  theWriter.elementWithKind("list", "array");
  theWriter.elementWithText("item", "caf\xC3\xA9");
  // An empty text adds no node, so this item prints as <item />.
  theWriter.elementWithText("item", "");
  theWriter.endElement();
  // A nameless element, the last child of root, which the round-trip test removes before printing.
  theWriter.startElement("");
  theWriter.endElement();
  theWriter.endElement();
}

TEST(qfXMLNetWriterTest, WritesTheEndTokenExactlyOnce) {
  qfDynamicNetWriter theStream;
  {
    qfXMLNetWriter theWriter(theStream);
    theWriter.startElement("a");
    theWriter.endElement();
  }
  // Adjacent literals keep the escape to one byte: written as one literal, \x04 followed by a
  // would be read as the single escape \x4a. The bytes are start element a, end element, then the
  // end token from the destructor.
  EXPECT_EQ(bytesOf(theStream), bytes("\x04"
                                      "a\0\x05\0"));

  // The expectation below shows that nothing from the first block remains after rewind.
  theStream.rewind();
  {
    qfXMLNetWriter theWriter(theStream);
    theWriter.elementWithText("a", "hi");
    theWriter.endDocument();
    // A second endDocument writes no second end token.
    theWriter.endDocument();
    EXPECT_TRUE(theWriter.isEnded());
    // Everything after the end token is ignored, the destructor adds nothing.
    theWriter.startElement("late");
    theWriter.text("late", false);
    theWriter.attribute("x", "y");
    theWriter.comment("c");
    theWriter.declarationWithDefaults();
    theWriter.unknown("u");
    theWriter.documentNode("d");
    theWriter.endElement();
  }
  EXPECT_EQ(bytesOf(theStream), bytes("\x04"
                                      "a\0\x07\0hi\0\x05\0"));
}

TEST(qfXMLNetWriterTest, TokenLayout) {
  qfDynamicNetWriter theStream;
  {
    qfXMLNetWriter theWriter(theStream);
    theWriter.documentNode("doc");
    theWriter.declarationWithDefaults(); // absent values are empty texts
    theWriter.declaration("1.0", "utf-8", nullptr);
    theWriter.comment("c");
    theWriter.startElement("a");
    theWriter.attribute("x", "1");
    theWriter.text("t", true);
    // A null text becomes the flag byte 0 followed by an empty string, the \x07\0\0 below.
    theWriter.text(nullptr, false);
    theWriter.unknown("!X");
    theWriter.endElement();
  }
  // Each line is one token, a code followed by its NUL-terminated fields; the final \0 is the end
  // token from the destructor.
  constexpr char theExpected[] = "\x01"
                                 "doc\0"
                                 "\x02\0\0\0"
                                 "\x02"
                                 "1.0\0utf-8\0\0"
                                 "\x03"
                                 "c\0"
                                 "\x04"
                                 "a\0"
                                 "\x06"
                                 "x\0"
                                 "1\0"
                                 "\x07\x01t\0"
                                 "\x07\0\0"
                                 "\x08!X\0"
                                 "\x05\0";
  EXPECT_EQ(bytesOf(theStream), bytes(theExpected));
}

TEST(qfXMLNetWriterTest, DestructorSwallowsAFullBuffer) {
  std::vector<std::string> theLogged;
  const int theSink = qfLog().addSink(
      [&theLogged](int, const std::string& inText) {
        theLogged.push_back(inText);
        return true;
      },
      2);
  // A writer over a fixed three-byte array; the throw and the resizeIfNeeded message below show
  // that it does not grow.
  uint8_t theBuffer[3];
  qfNetWriter theStream(theBuffer, sizeof(theBuffer));
  {
    qfXMLNetWriter theWriter(theStream);
    theWriter.startElement("a"); // 3 bytes: the buffer is full
    // endElement throws before itsEnded changes, so the destructor still tries the end token and
    // fails once more.
    EXPECT_THROW(theWriter.endElement(), std::out_of_range);
  } // the end token does not fit either: logged, not thrown
  // The sink captures theLogged by reference, so it must be removed before that vector goes out of
  // scope.
  qfLog().removeSink(theSink);
  EXPECT_FALSE(theStream.good());
  ASSERT_EQ(theLogged.size(), 1u);
  EXPECT_EQ(theLogged[0], "qfXMLNetWriter: the end of the XML token stream was not written: "
                          "qfNetWriter::resizeIfNeeded");
}

TEST(qfXMLTokenStreamTest, ReplaysTheStreamIntoAnEmptyNode) {
  // Start element a, attribute x=1, text "hi" with flag 0, end element, end token.
  constexpr char theStream[] = "\x04"
                               "a\0"
                               "\x06"
                               "x\0"
                               "1\0"
                               "\x07\0hi\0"
                               "\x05\0";
  pugi::xml_document theDocument;
  replay(bytes(theStream), theDocument);
  pugi::xml_node theA = theDocument.first_child();
  ASSERT_EQ(std::string(theA.name()), "a");
  EXPECT_FALSE(theA.next_sibling());
  EXPECT_EQ(std::string(theA.attribute("x").value()), "1");
  EXPECT_EQ(std::string(theA.child_value()), "hi");
  EXPECT_EQ(printed(theDocument), "<a x=\"1\">hi</a>");
}

TEST(qfXMLTokenStreamTest, TreeToStreamToTreeIsByteIdentical) {
  pugi::xml_document theOriginal;
  buildEveryKind(theOriginal);
  const std::vector<uint8_t> theStream = streamOf(theOriginal);

  pugi::xml_document theCopy;
  replay(theStream, theCopy);
  // Writing the replayed tree gives the same bytes, so every node kind and the attribute order
  // survive the trip.
  EXPECT_EQ(streamOf(theCopy), theStream);
  // An element without a name travels in the stream, but it is no XML to print.
  EXPECT_THROW(printed(theCopy), qfException);
  // Removing the nameless element from both trees makes them printable for the comparison below.
  for (pugi::xml_document* theTree : {&theCopy, &theOriginal}) {
    pugi::xml_node theRoot = theTree->child("root");
    ASSERT_STREQ("", theRoot.last_child().name());
    theRoot.remove_child(theRoot.last_child());
  }
  EXPECT_EQ(printed(theCopy), printed(theOriginal));
  // The output shows the escaped text, the CDATA holding ]]> printed as two sections, the empty
  // item self-closed, and the raw markup restored inside inner.
  EXPECT_EQ(printed(theCopy),
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?><!DOCTYPE html>"
            "<!-- generated --><root xmlns=\"urn:test\" id=\"7\">lead &amp; &lt;text&gt;"
            "<inner><![CDATA[raw ]]]]><![CDATA[> data]]><?target some data?><!ELEMENT x ANY>"
            "</inner><flag type=\"boolean\">1</flag><list type=\"array\"><item>caf&#xC3;&#xA9;"
            "</item><item /></list></root>");
  // The node kinds pugixml knows them by.
  EXPECT_EQ(theCopy.first_child().type(), pugi::node_declaration);
  EXPECT_EQ(theCopy.first_child().next_sibling().type(), pugi::node_doctype);
  EXPECT_EQ(theCopy.child("root").child("inner").first_child().type(), pugi::node_cdata);

  // Replaying below an element appends to what is there.
  pugi::xml_document theTarget;
  pugi::xml_node theBody = theTarget.append_child("body");
  theBody.append_child("existing");
  constexpr char theElement[] = "\x04"
                                "b\0\x05\0";
  // The existing child stays first and b is appended after it.
  replay(bytes(theElement), theBody);
  EXPECT_EQ(printed(theTarget), "<body><existing /><b /></body>");
}

TEST(qfXMLTokenStreamTest, UnknownTokenCodesAreSkippedWithoutFields) {
  // Code 9 is unknown and carries no fields, so \xFF is read as the next code and skipped the same
  // way; \x05 then closes a and \0 ends the stream.
  constexpr char theStream[] = "\x04"
                               "a\0"
                               "\x09\xFF"
                               "\x05\0";
  pugi::xml_document theDocument;
  replay(bytes(theStream), theDocument);
  EXPECT_EQ(printed(theDocument), "<a />");
}

TEST(qfXMLTokenStreamTest, EveryTruncationThrowsAndLeavesTheTargetAsItWas) {
  pugi::xml_document theSource;
  buildEveryKind(theSource);
  std::vector<uint8_t> theStream;
  {
    // Attributes at the top level land on the target element itself.
    qfDynamicNetWriter theWriter;
    qfXMLNetWriter theXMLWriter(theWriter);
    // Attributes sent before any start element apply to the replay target, so keep replaces the
    // value the target already has.
    theXMLWriter.attribute("keep", "changed");
    theXMLWriter.attribute("added", "1");
    qfXMLUtil::writeXMLChildren(theSource.child("root"), theXMLWriter);
    theXMLWriter.endDocument();
    theStream = bytesOf(theWriter);
  }

  pugi::xml_document theDocument;
  pugi::xml_node theTarget = theDocument.append_child("target");
  theTarget.append_attribute("keep").set_value("original");
  theTarget.append_child("old").text().set("x");
  const std::string theBefore = printed(theDocument);

  // Every proper prefix, from zero bytes up to one short of the end token, must throw out_of_range
  // and leave the document printing exactly as before, so a partial stream never changes the
  // target.
  for (size_t theLength = 0; theLength < theStream.size(); ++theLength) {
    qfNetReader theReader(theStream.data(), static_cast<uint32_t>(theLength));
    EXPECT_THROW(qfXMLUtil::readXMLTokenStream(theReader, theTarget), std::out_of_range)
        << "prefix of " << theLength << " bytes";
    EXPECT_FALSE(theReader.good());
    ASSERT_EQ(printed(theDocument), theBefore) << "prefix of " << theLength << " bytes";
  }
  // Only the complete stream applies, replacing keep and adding added.
  replay(theStream, theTarget);
  EXPECT_EQ(std::string(theTarget.attribute("keep").value()), "changed");
  EXPECT_EQ(std::string(theTarget.attribute("added").value()), "1");
}

TEST(qfXMLTokenStreamTest, DepthIsBounded) {
  // For depth d: d start tokens for element e, then d end-element tokens and the end token.
  const auto nested = [](int inDepth) {
    std::vector<uint8_t> theStream;
    for (int i = 0; i < inDepth; ++i)
      theStream.insert(theStream.end(), {xtok_startElement, 'e', 0});
    for (int i = 0; i < inDepth; ++i)
      theStream.push_back(xtok_endElement);
    theStream.push_back(xtok_end);
    return theStream;
  };

  pugi::xml_document theDocument;
  // Exactly kMaxTokenStreamDepth levels are accepted.
  replay(nested(qfXMLUtil::kMaxTokenStreamDepth), theDocument);
  EXPECT_TRUE(theDocument.first_child());

  pugi::xml_document theDeep;
  // One level more fails with qfErr_invalidXML naming the element.
  const std::vector<uint8_t> theStream = nested(qfXMLUtil::kMaxTokenStreamDepth + 1);
  qfNetReader theReader(theStream.data(), static_cast<uint32_t>(theStream.size()));
  try {
    qfXMLUtil::readXMLTokenStream(theReader, theDeep);
    FAIL() << "no exception";
  } catch (const qfException& theException) {
    EXPECT_EQ(theException.errorValue(), qfErr_invalidXML);
    EXPECT_STREQ(theException.what(), "Invalid XML in element <e>.");
  }
  // The rejected stream adds no node at all.
  EXPECT_FALSE(theDeep.first_child());
}

TEST(qfXMLTinyWriterTest, StaysInsideTheNodeItWasPlacedOn) {
  pugi::xml_document theDocument;
  pugi::xml_node theBody = theDocument.append_child("body");
  {
    qfXMLTinyWriter theWriter(theBody);
    // elementWithText is balanced, so the writer is back on body before the endElement below.
    theWriter.elementWithText("a", "1");
    theWriter.endElement(); // closes body: no current node any more
    EXPECT_FALSE(theWriter.currentNode());
    // With no current node, both the element and the attribute are dropped.
    theWriter.elementWithText("escaped", "2");
    theWriter.attribute("x", "y");
  }
  EXPECT_EQ(printed(theDocument), "<body><a>1</a></body>");

  // Braces keep this from being read as a function declaration.
  qfXMLTinyWriter theNowhere{pugi::xml_node()};
  theNowhere.elementWithText("a", "1"); // does nothing, does not crash
  EXPECT_FALSE(theNowhere.currentNode());
}

TEST(qfXMLTinyWriterTest, TextsDeclarationsAndDocumentNodes) {
  pugi::xml_document theDocument;
  qfXMLTinyWriter theWriter(theDocument);
  theWriter.declarationWithDefaults();
  theWriter.documentNode("nested"); // pugixml has no nested documents
  theWriter.startElement("a");
  theWriter.declaration("1.0", nullptr, nullptr); // not allowed below an element: dropped
  theWriter.text("", false);
  theWriter.text(nullptr, true);
  theWriter.endElement();
  // The defaults give version 1.0 and utf-8 with no standalone; the nested document, the inner
  // declaration and both texts leave no trace.
  EXPECT_EQ(printed(theDocument), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a />");
}

TEST(qfXMLTinyWriterTest, AttributesAreReplacedNotRepeated) {
  // With 40, the index is built while a14 is added: pre plus a0 to a13 make 15 attributes, and 15
  // + 1 reaches the threshold of 16. pre counts although it existed before the writer.
  for (const int theCount : {3, 40}) { // below and above the index threshold
    pugi::xml_document theDocument;
    pugi::xml_node theElement = theDocument.append_child("e");
    theElement.append_attribute("pre").set_value("0");
    qfXMLTinyWriter theWriter(theElement);
    for (int i = 0; i < theCount; ++i)
      theWriter.attribute(("a" + std::to_string(i)).c_str(), "old");
    theWriter.attribute("pre", "new");
    theWriter.attribute("a1", "new");
    theWriter.attribute(("a" + std::to_string(theCount - 1)).c_str(), "new");
    theWriter.startElement("child");
    // The child has its own index slot, so this adds a1 to child instead of changing the parent's
    // a1.
    theWriter.attribute("a1", "own"); // the child's own attribute
    theWriter.endElement();
    // After endElement the parent's slot is back on top, and a0 is replaced, not appended.
    theWriter.attribute("a0", "new");

    int theTotal = 0;
    for (pugi::xml_attribute theAttribute = theElement.first_attribute(); theAttribute;
         theAttribute = theAttribute.next_attribute())
      ++theTotal;
    // theCount attributes plus pre: no replacement appended a duplicate.
    EXPECT_EQ(theTotal, theCount + 1);
    EXPECT_STREQ(theElement.first_attribute().name(), "pre");
    EXPECT_STREQ(theElement.attribute("pre").value(), "new");
    EXPECT_STREQ(theElement.attribute("a0").value(), "new");
    EXPECT_STREQ(theElement.attribute("a1").value(), "new");
    EXPECT_STREQ(theElement.attribute(("a" + std::to_string(theCount - 1)).c_str()).value(), "new");
    // With 3, a2 is the last attribute and was set to new above, so old is checked only with 40.
    if (theCount > 3) {
      EXPECT_STREQ(theElement.attribute("a2").value(), "old");
    }
    EXPECT_STREQ(theElement.child("child").attribute("a1").value(), "own");
  }
}

} // namespace
