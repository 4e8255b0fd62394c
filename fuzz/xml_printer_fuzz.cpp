// Feeds arbitrary bytes as XML text: pugixml parses it with every node kind kept, and the
// XML text printer writes the tree with the settings taken from the first byte. The printed
// text must parse again and hold the same elements in the same order (so no value, text or
// CDATA section can break out of its place) and no control character that XML 1.0 cannot
// carry, and printing the tree as a token stream and replaying it must print the same text.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

void check(bool inCondition) {
  if (!inCondition)
    __builtin_trap();
}

// The element names in document order.
std::vector<std::string> elementNames(pugi::xml_node inNode) {
  std::vector<std::string> theNames;
  qfXMLUtil::walkTree(
      inNode,
      [&theNames](pugi::xml_node theNode) {
        if (theNode.type() == pugi::node_element)
          theNames.emplace_back(theNode.name());
        return true;
      },
      [](pugi::xml_node) {});
  return theNames;
}

// True when every element and attribute name is an XML name, which the printer requires.
bool hasOnlyXmlNames(pugi::xml_node inNode) {
  bool theValid = true;
  qfXMLUtil::walkTree(
      inNode,
      [&theValid](pugi::xml_node theNode) {
        if (theNode.type() == pugi::node_element && !qfXMLUtil::isXMLName(theNode.name()))
          theValid = false;
        for (pugi::xml_attribute theAttribute = theNode.first_attribute(); theAttribute;
             theAttribute = theAttribute.next_attribute())
          if (!qfXMLUtil::isXMLName(theAttribute.name()))
            theValid = false;
        return theValid;
      },
      [](pugi::xml_node) {});
  return theValid;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize < 1)
    return 0;
  const uint8_t theSettings = inData[0];
  const bool theReplaceControls = theSettings & 1;
  const bool theSkipAttributes = theSettings & 2;
  const bool theIndent = theSettings & 4;

  pugi::xml_document theDocument;
  if (!theDocument.load_buffer(inData + 1, inSize - 1, pugi::parse_full))
    return 0;

  std::string theText;
  try {
    qfXMLUtil::printXML(theDocument, theText, theReplaceControls, theSkipAttributes, theIndent);
    qfFuzzAccepted();
  } catch (const qfException&) {
    // Only a name outside the XML rules is refused.
    check(!hasOnlyXmlNames(theDocument));
    return 0;
  }

  for (const char c : theText)
    check(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r');

  {
    pugi::xml_document theReparsed;
    const pugi::xml_parse_result theResult =
        theReparsed.load_buffer(theText.data(), theText.size(), pugi::parse_full);
    check(theResult.status == pugi::status_ok);
    check(elementNames(theReparsed) == elementNames(theDocument));
  }

  // The same tree through the token stream prints the same, unless it holds what a replay
  // leaves out on purpose (empty texts, a repeated attribute name, which the writer sets
  // once, nesting beyond the replay's bound).
  qfDynamicNetWriter theStream;
  {
    qfXMLNetWriter theWriter(theStream);
    qfXMLUtil::writeXMLChildren(theDocument, theWriter);
  }
  pugi::xml_document theReplayed;
  qfNetReader theReader(theStream.data(), theStream.count());
  try {
    qfXMLUtil::readXMLTokenStream(theReader, theReplayed);
  } catch (const qfException&) {
    return 0; // deeper than the replay accepts
  }
  check(theReader.isFullyConsumed());
  bool theReplayKeepsAll = true;
  qfXMLUtil::walkTree(
      theDocument,
      [&theReplayKeepsAll](pugi::xml_node theNode) {
        if ((theNode.type() == pugi::node_pcdata || theNode.type() == pugi::node_cdata) &&
            !*theNode.value())
          theReplayKeepsAll = false;
        std::set<std::string_view> theNames;
        for (pugi::xml_attribute theAttribute = theNode.first_attribute(); theAttribute;
             theAttribute = theAttribute.next_attribute())
          if (!theNames.insert(theAttribute.name()).second)
            theReplayKeepsAll = false;
        return true;
      },
      [](pugi::xml_node) {});
  if (theReplayKeepsAll) {
    std::string theReplayedText;
    qfXMLUtil::printXML(theReplayed, theReplayedText, theReplaceControls, theSkipAttributes,
                        theIndent);
    check(theReplayedText == theText);
  }
  return 0;
}
