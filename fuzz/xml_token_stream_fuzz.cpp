// Feeds arbitrary bytes as an XML token stream (the form in which net objects carry XML
// trees): replays them below an element and into a whole document, checks that a failed
// replay leaves its target exactly as it was, and that a tree built by a replay writes back
// as a stream that replays to the same tree and the same bytes. The same bytes are also read
// as a WSDL-instance payload, which must leave the model empty when it fails.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

void check(bool inCondition) {
  if (!inCondition)
    __builtin_trap();
}

// The printed text, or a marker when the printer refuses a name that is not an XML name.
std::string printed(pugi::xml_node inNode) {
  std::string theText;
  try {
    qfXMLUtil::printXML(inNode, theText);
  } catch (const qfException&) {
    return "<refused>";
  }
  return theText;
}

// The target's attributes and children as a token stream, in the order a replay built them.
std::vector<uint8_t> streamOf(pugi::xml_node inTarget) {
  qfDynamicNetWriter theStream;
  {
    qfXMLNetWriter theWriter(theStream);
    for (pugi::xml_attribute theAttribute = inTarget.first_attribute(); theAttribute;
         theAttribute = theAttribute.next_attribute())
      theWriter.attribute(theAttribute.name(), theAttribute.value());
    qfXMLUtil::writeXMLChildren(inTarget, theWriter);
  }
  return std::vector<uint8_t>(theStream.data(), theStream.data() + theStream.count());
}

// A fresh target: a whole document, or an element (with an attribute and a child that the
// replay must keep, unless inEmpty).
pugi::xml_node makeTarget(pugi::xml_document& ioDocument, bool inElement, bool inEmpty) {
  if (!inElement)
    return ioDocument;
  pugi::xml_node theTarget = ioDocument.append_child("target");
  if (!inEmpty) {
    theTarget.append_attribute("a").set_value("1");
    theTarget.append_child("old");
  }
  return theTarget;
}

// Replays the bytes; true when the replay succeeded. A failure must be one of the two
// documented errors and must leave the target as it was.
bool replay(const uint8_t* inData, size_t inSize, pugi::xml_node ioTarget) {
  const std::string theBefore = printed(ioTarget);
  qfNetReader theReader(inData, static_cast<uint32_t>(inSize));
  try {
    qfXMLUtil::readXMLTokenStream(theReader, ioTarget);
    qfFuzzAccepted();
    return true;
  } catch (const std::out_of_range&) {
    check(!theReader.good());
  } catch (const qfException& theException) {
    check(theException.errorValue() == qfErr_invalidXML);
  }
  check(printed(ioTarget) == theBefore);
  return false;
}

void roundTrip(const uint8_t* inData, size_t inSize, bool inElement) {
  pugi::xml_document theFirst;
  pugi::xml_node theTarget = makeTarget(theFirst, inElement, false);
  if (!replay(inData, inSize, theTarget))
    return;
  const std::vector<uint8_t> theStream = streamOf(theTarget);

  pugi::xml_document theSecond;
  pugi::xml_node theCopy = makeTarget(theSecond, inElement, true);
  check(replay(theStream.data(), theStream.size(), theCopy));
  check(streamOf(theCopy) == theStream);
  check(printed(theCopy) == printed(theTarget));

  std::string theIndented;
  try {
    qfXMLUtil::printXML(theTarget, theIndented, true, false, true);
  } catch (const qfException&) {
  }
}

void readWSDL(const uint8_t* inData, size_t inSize) {
  qfWSDL theWSDL;
  const std::string theSkeleton = printed(theWSDL.document());
  qfNetReader theReader(inData, static_cast<uint32_t>(inSize));
  try {
    theWSDL.readFrom(theReader);
    qfFuzzAccepted();
  } catch (const std::out_of_range&) {
    check(printed(theWSDL.document()) == theSkeleton);
    return;
  } catch (const qfException& theException) {
    check(theException.errorValue() == qfErr_invalidXML);
    check(printed(theWSDL.document()) == theSkeleton);
    return;
  }
  // Ask the model what the gateway asks of it.
  for (const auto& [theName, theCommand] : theWSDL.commands()) {
    std::string theCanonical;
    check(theWSDL.canonicalName(theName, theCanonical));
    qfWSDL::ChildDeclarations theChildren;
    theWSDL.elementType(theCommand.itsInput, theChildren);
    for (const auto& [theChildName, theDecl] : theChildren) {
      qfWSDL::ChildDeclarations theGrandChildren;
      theWSDL.elementType(theDecl, theGrandChildren);
    }
    theWSDL.elementType(theCommand.itsOutput, theChildren);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize > UINT32_MAX)
    return 0;
  roundTrip(inData, inSize, true);
  roundTrip(inData, inSize, false);
  readWSDL(inData, inSize);
  return 0;
}
