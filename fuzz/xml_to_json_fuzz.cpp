// Replies of the central server become JSON through the element-to-JSON writer, whatever the
// tree holds: it must never crash, and what it writes must be JSON that the reader takes back
// and that writes again to the same text (when every element name is an ASCII XML name, since
// names are written escaped but read without escape processing). The first byte chooses the
// kind mark given to the root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"

namespace {

bool namesAreAsciiXMLNames(pugi::xml_node inRoot) {
  bool theResult = true;
  qfXMLUtil::walkTree(
      inRoot,
      [&](pugi::xml_node inNode) {
        if (inNode.type() != pugi::node_element)
          return true;
        const std::string_view theName = inNode.name();
        for (const char c : theName)
          if (static_cast<unsigned char>(c) >= 0x80)
            theResult = false;
        if (!qfXMLUtil::isXMLName(theName))
          theResult = false;
        return theResult;
      },
      [](pugi::xml_node) {});
  return theResult;
}

// Element levels from inRoot down (inRoot alone is 1).
int depth(pugi::xml_node inRoot) {
  int theDepth = 0;
  int theMax = 0;
  qfXMLUtil::walkTree(
      inRoot,
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element && ++theDepth > theMax)
          theMax = theDepth;
        return true;
      },
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element)
          --theDepth;
      });
  return theMax;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  pugi::xml_document theDocument;
  if (!theDocument.load_buffer(inData + 1, inSize - 1))
    return 0;
  pugi::xml_node theRoot = theDocument.document_element();
  if (!theRoot)
    return 0;
  static constexpr qfJSON::Kind kKinds[] = {qfJSON::kind_unmarked, qfJSON::kind_object,
                                            qfJSON::kind_array, qfJSON::kind_int,
                                            qfJSON::kind_boolean};
  const qfJSON::Kind theKind = kKinds[inData[0] % 5];
  if (theKind != qfJSON::kind_unmarked)
    qfJSON::setKind(theRoot, theKind);

  std::string theText;
  qfJSON::toJSON(theRoot, theText, -1);
  std::string theIndented;
  qfJSON::toJSON(theRoot, theIndented, 0);
  if (!namesAreAsciiXMLNames(theRoot))
    return 0;

  const std::string theWrapped = "{\"v\":" + theText + "}";
  pugi::xml_document theSecond;
  pugi::xml_node theAgain = theSecond.append_child("r");
  if (!qfJSON::fromJSON(theWrapped, theAgain, true, true)) {
    // Only nesting beyond the reader's bound may be refused.
    if (depth(theRoot) < qfJSON::kMaxDepth - 1)
      __builtin_trap();
    return 0;
  }
  qfFuzzAccepted();
  std::string theRewritten;
  qfJSON::toJSON(theAgain, theRewritten, -1);
  if (theRewritten != theWrapped)
    __builtin_trap();
  pugi::xml_document theThird;
  if (!qfJSON::fromJSON("{\"v\":" + theIndented + "}", theThird.append_child("r"), true, true))
    __builtin_trap();
  return 0;
}
