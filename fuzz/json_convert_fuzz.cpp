// JSON bodies come from any client. They are first brought into our text by the decoding rule
// (qfTextDecoding, under the charset the third and fourth bits of the first byte choose), which
// either refuses them as they came or gives a text no longer than they were. The reader must
// then either build a tree or refuse the text (leaving no children), never crash or recurse
// without bound; what it reads with nested arrays and kind marks writes back as JSON that
// reads again into the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/util/qfTextDecoding.h"
#include "lattix/xml/qfJSON.h"

namespace {

bool isAscii(std::string_view inText) {
  for (const char c : inText)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  const bool theNest = (inData[0] & 1) != 0;
  const bool theMark = (inData[0] & 2) != 0;
  static constexpr std::string_view kTypes[] = {"", "application/json; charset=utf-8",
                                                "application/json; charset=latin1",
                                                "application/json; charset=koi8-r"};
  const std::string theReceived(reinterpret_cast<const char*>(inData + 1), inSize - 1);
  std::string theBody = theReceived;
  const qfTextDecoding::Refusal theRefusal =
      qfTextDecoding::decodeBody(theBody, kTypes[(inData[0] >> 2) & 3]);
  if (theRefusal) {
    if (theBody != theReceived || theRefusal.text().empty() ||
        (theRefusal.status() != 400 && theRefusal.status() != 415))
      __builtin_trap();
    return 0;
  }
  if (theBody.size() > theReceived.size())
    __builtin_trap();
  const std::string_view theText(theBody);

  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("r");
  if (!qfJSON::fromJSON(theText, theRoot, theNest, theMark)) {
    if (theRoot.first_child())
      __builtin_trap();
    return 0;
  }
  qfFuzzAccepted();
  std::string theCompact;
  qfJSON::toJSON(theRoot, theCompact, -1);
  std::string theIndented;
  qfJSON::toJSON(theRoot, theIndented, 0);
  // "@type" sets the kind mark itself and may turn the top level into something that is not
  // an object; such texts take no part in the round trip.
  if (!theNest || !theMark || theText.find('@') != std::string_view::npos)
    return 0;

  // Written JSON reads back and writes the same text again. Member names that are not ASCII
  // are written escaped, and names are read without escape processing, so those texts are
  // refused on the second reading instead.
  pugi::xml_document theSecond;
  pugi::xml_node theAgain = theSecond.append_child("r");
  if (!qfJSON::fromJSON(theCompact, theAgain, true, true)) {
    if (isAscii(theText))
      __builtin_trap();
    return 0;
  }
  std::string theRewritten;
  qfJSON::toJSON(theAgain, theRewritten, -1);
  if (theRewritten != theCompact)
    __builtin_trap();
  pugi::xml_document theThird;
  if (!qfJSON::fromJSON(theIndented, theThird.append_child("r"), true, true))
    __builtin_trap();
  return 0;
}
