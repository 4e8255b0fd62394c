/*
 * Implements the helper events shared by every qfXMLWriter, plus its two writers: qfXMLTinyWriter
 * builds pugixml nodes, and qfXMLNetWriter serializes the same events as tokens. The tree writer
 * moves a cursor (itsCurrent) down on startElement and up on endElement. It keeps itsIndexes in
 * step as a stack with one optional attribute index per open level, the starting node's first.
 * Every tree-writer method returns early on a null cursor, so a writer placed on a null node, or
 * one that has closed its starting node, ignores all further calls. The net writer emits a
 * one-byte code and then the fields for each call; once the end token is out, every call returns
 * at once.
 */
#include "lattix/xml/qfXMLWriter.h"

#include <cstring>
#include <exception>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetWriter.h"

namespace {

// nullptr becomes the empty text, the interface's rule for absent values outside the declaration
// defaults.
const char* orEmpty(const char* inText) {
  return inText ? inText : "";
}

constexpr std::string_view kDoctypePrefix = "!DOCTYPE ";

} // namespace

// ---- qfXMLWriter ----

void qfXMLWriter::elementWithText(const char* inName, const char* inText, bool inCDATA) {
  startElement(inName);
  text(inText, inCDATA);
  endElement();
}

void qfXMLWriter::elementWithBool(const char* inName, bool inValue) {
  startElement(inName);
  attribute("type", "boolean");
  text(inValue ? "1" : "0", false);
  endElement();
}

void qfXMLWriter::elementWithKind(const char* inName, const char* inKind) {
  startElement(inName);
  attribute("type", inKind);
}

// ---- qfXMLTinyWriter ----

qfXMLTinyWriter::qfXMLTinyWriter(pugi::xml_node ioNode) : itsRoot(ioNode), itsCurrent(ioNode) {
  // The entry is pushed only when there is a starting node, so the stack holds one entry per open
  // level whenever the cursor is non-null. pop_back and back() below run only then and never see
  // an empty stack.
  if (itsCurrent)
    itsIndexes.emplace_back();
}

qfXMLTinyWriter::~qfXMLTinyWriter() = default;

void qfXMLTinyWriter::declaration(const char* inVersion, const char* inEncoding,
                                  const char* inStandalone) {
  if (!itsCurrent)
    return;
  // pugixml keeps declarations only directly below the document.
  pugi::xml_node theDeclaration = itsCurrent.append_child(pugi::node_declaration);
  // A null handle means pugixml refused the node; the whole declaration is then dropped and the
  // cursor is untouched.
  if (!theDeclaration)
    return;
  // Only nullptr takes a default; an empty text suppresses its attribute below, so declaration("",
  // nullptr, nullptr) gives encoding="utf-8" with no version.
  const char* theVersion = inVersion ? inVersion : "1.0";
  const char* theEncoding = inEncoding ? inEncoding : "utf-8";
  const char* theStandalone = orEmpty(inStandalone);
  if (*theVersion)
    theDeclaration.append_attribute("version").set_value(theVersion);
  if (*theEncoding)
    theDeclaration.append_attribute("encoding").set_value(theEncoding);
  if (*theStandalone)
    theDeclaration.append_attribute("standalone").set_value(theStandalone);
}

void qfXMLTinyWriter::startElement(const char* inName) {
  if (!itsCurrent)
    return;
  pugi::xml_node theElement = itsCurrent.append_child(pugi::node_element);
  if (!theElement)
    return;
  theElement.set_name(orEmpty(inName));
  // The new element becomes the cursor and gets its own, still empty, index slot; a refused child
  // above leaves both untouched.
  itsCurrent = theElement;
  itsIndexes.emplace_back();
}

void qfXMLTinyWriter::endElement() {
  if (!itsCurrent)
    return;
  itsIndexes.pop_back();
  // Comparing with itsRoot, rather than testing for a parent, stops at the starting node even when
  // it has a parent, as the body element in the tests does.
  itsCurrent = (itsCurrent == itsRoot) ? pugi::xml_node() : itsCurrent.parent();
}

void qfXMLTinyWriter::text(const char* inText, bool inCDATA) {
  // Null and empty texts add no node, so elementWithText(name, "") yields an empty element.
  if (!itsCurrent || !inText || !*inText)
    return;
  itsCurrent.append_child(inCDATA ? pugi::node_cdata : pugi::node_pcdata).set_value(inText);
}

void qfXMLTinyWriter::attribute(const char* inName, const char* inValue) {
  // Only elements take attributes; with the cursor on a document node the call is ignored.
  if (!itsCurrent || itsCurrent.type() != pugi::node_element)
    return;
  const char* theName = orEmpty(inName);
  const char* theValue = orEmpty(inValue);
  // The back entry belongs to the cursor's level because pushes and pops follow startElement and
  // endElement. It is a reference so that the block below can install a new index in place.
  std::unique_ptr<AttributeIndex>& theIndex = itsIndexes.back();
  if (theIndex) {
    const auto theFound = theIndex->find(theName);
    if (theFound != theIndex->end()) {
      theFound->second.set_value(theValue);
      return;
    }
    pugi::xml_attribute theAttribute = itsCurrent.append_attribute(theName);
    theAttribute.set_value(theValue);
    // The key views the name pugixml stored for the attribute, not inName, whose buffer the caller
    // may release after the call.
    theIndex->emplace(theAttribute.name(), theAttribute);
    return;
  }

  // Without an index this is a linear scan. When the name is absent the loop visits every
  // attribute, so theCount ends as the count before appending, including attributes the element
  // had before the writer. From one existing attribute, adding a0, a1, ... makes adding a14 find
  // 15, and 15 + 1 reaches kIndexThreshold 16. The index is then built over all 16, and later
  // calls take the lookup above.
  int theCount = 0;
  for (pugi::xml_attribute theAttribute = itsCurrent.first_attribute(); theAttribute;
       theAttribute = theAttribute.next_attribute(), ++theCount) {
    if (std::strcmp(theAttribute.name(), theName) == 0) {
      theAttribute.set_value(theValue);
      return;
    }
  }
  itsCurrent.append_attribute(theName).set_value(theValue);
  if (theCount + 1 >= kIndexThreshold) {
    theIndex = std::make_unique<AttributeIndex>();
    // The first of equal names wins, as it does for the scan above.
    for (pugi::xml_attribute theAttribute = itsCurrent.first_attribute(); theAttribute;
         theAttribute = theAttribute.next_attribute())
      theIndex->emplace(theAttribute.name(), theAttribute);
  }
}

void qfXMLTinyWriter::comment(const char* inText) {
  if (!itsCurrent)
    return;
  // Unlike text(), a null or empty comment still adds a node, with an empty value.
  itsCurrent.append_child(pugi::node_comment).set_value(orEmpty(inText));
}

void qfXMLTinyWriter::documentNode(const char*) {
  // pugixml has no nested document nodes. A nested document is a leaf (it never becomes the
  // current node), so leaving it out loses no content below it.
}

void qfXMLTinyWriter::unknown(const char* inText) {
  if (!itsCurrent)
    return;
  const std::string_view theText = orEmpty(inText);
  // Only at the document level does a "!DOCTYPE " prefix make a doctype node, stored without the
  // prefix: "!DOCTYPE html" gives the value "html". Any other raw markup, or a doctype below an
  // element, keeps its full text as the value of a nameless processing-instruction node.
  if (itsCurrent.type() == pugi::node_document && theText.starts_with(kDoctypePrefix)) {
    itsCurrent.append_child(pugi::node_doctype).set_value(theText.data() + kDoctypePrefix.size());
    return;
  }
  itsCurrent.append_child(pugi::node_pi).set_value(theText.data());
}

// ---- qfXMLNetWriter ----

qfXMLNetWriter::~qfXMLNetWriter() {
  // An ended stream needs nothing more. Otherwise the end token is written here, and a failure is
  // only logged, because an exception leaving a destructor would terminate the program.
  if (itsEnded)
    return;
  try {
    endDocument();
  } catch (const std::exception& theException) {
    qfLog().logFormat(2, "qfXMLNetWriter: the end of the XML token stream was not written: %s",
                      theException.what());
  }
}

void qfXMLNetWriter::declaration(const char* inVersion, const char* inEncoding,
                                 const char* inStandalone) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_declaration);
  itsWriter.putString(inVersion);
  itsWriter.putString(inEncoding);
  itsWriter.putString(inStandalone);
}

void qfXMLNetWriter::endDocument() {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_end);
  // The flag is set only after the byte went out. When putUInt8 throws, the writer stays open and
  // the destructor tries the end token once more.
  itsEnded = true;
}

void qfXMLNetWriter::startElement(const char* inName) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_startElement);
  itsWriter.putString(inName);
}

void qfXMLNetWriter::endElement() {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_endElement);
}

void qfXMLNetWriter::text(const char* inText, bool inCDATA) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_text);
  // The CDATA flag precedes the text, as in the token table.
  itsWriter.putBool(inCDATA);
  itsWriter.putString(inText);
}

void qfXMLNetWriter::attribute(const char* inName, const char* inValue) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_attribute);
  itsWriter.putString(inName);
  itsWriter.putString(inValue);
}

void qfXMLNetWriter::comment(const char* inText) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_comment);
  itsWriter.putString(inText);
}

void qfXMLNetWriter::documentNode(const char* inName) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_document);
  itsWriter.putString(inName);
}

void qfXMLNetWriter::unknown(const char* inText) {
  if (itsEnded)
    return;
  itsWriter.putUInt8(xtok_unknown);
  itsWriter.putString(inText);
}
