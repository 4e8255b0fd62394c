/*
 * Utilities that turn pugixml trees into markup, read text and token streams back into trees, and
 * read typed values from elements. Text output is driven by the 256-entry class table
 * kEncodeClass, which appendEncoded, appendCDATA, appendCommentText and appendRawMarkup all
 * consult. simpleXmlPrinter walks a tree, writing on enter and closing elements on leave, and
 * keeps the nesting depth for indentation. readXMLTokenStream replays a qfNetReader token stream
 * through a qfXMLTinyWriter, and ReplayRollback puts the target back as it was if anything throws.
 * loadText parses with pugixml's reference expansion off and then expands references itself,
 * allowing only character references up to 0xFF.
 */
#include "lattix/xml/qfXMLUtil.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/util/qfTextDecoding.h"
#include "lattix/xml/qfXMLWriter.h"

namespace qfXMLUtil {
namespace {

bool isTextNode(pugi::xml_node inNode) {
  return inNode.type() == pugi::node_pcdata || inNode.type() == pugi::node_cdata;
}

// Only direct children are searched, and the first element whose name matches exactly is returned;
// when none matches, the result is a null node.
pugi::xml_node firstChildElement(pugi::xml_node inParent, std::string_view inName) {
  for (pugi::xml_node theChild = inParent.first_child(); theChild;
       theChild = theChild.next_sibling())
    if (theChild.type() == pugi::node_element && inName == theChild.name())
      return theChild;
  return {};
}

// True when at least one direct child is an element; text, comments and other node kinds do not
// count.
bool hasChildElement(pugi::xml_node inNode) {
  for (pugi::xml_node theChild = inNode.first_child(); theChild; theChild = theChild.next_sibling())
    if (theChild.type() == pugi::node_element)
      return true;
  return false;
}

// An absent attribute gives null rather than an empty string, so a caller can tell missing from
// empty.
const char* attributeOrNull(pugi::xml_node inNode, const char* inName) {
  pugi::xml_attribute theAttribute = inNode.attribute(inName);
  return theAttribute ? theAttribute.value() : nullptr;
}

// ---- Encoding ----

enum EncodeClass : uint8_t {
  enc_copy,
  enc_amp,
  enc_lt,
  enc_gt,
  enc_quot,
  enc_apos,
  enc_control, // a C0 control XML 1.0 cannot carry, not even as a reference: always "?"
  enc_hex,     // always a character reference
};

// Built at compile time. C0 controls other than tab, line feed and carriage return become "?",
// while those three, backslash and every byte from 0x7F up become character references.
constexpr std::array<uint8_t, 256> kEncodeClass = [] {
  std::array<uint8_t, 256> theTable{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20)
      theTable[c] = (c == '\t' || c == '\n' || c == '\r') ? enc_hex : enc_control;
    else if (c >= 0x7F || c == '\\')
      theTable[c] = enc_hex;
    else
      theTable[c] = enc_copy;
  }
  // These overrides follow the loop because the loop classed all five characters as enc_copy.
  theTable['&'] = enc_amp;
  theTable['<'] = enc_lt;
  theTable['>'] = enc_gt;
  theTable['"'] = enc_quot;
  theTable['\''] = enc_apos;
  return theTable;
}();

bool isHexDigit(char inChar) {
  return (inChar >= '0' && inChar <= '9') || (inChar >= 'a' && inChar <= 'f') ||
         (inChar >= 'A' && inChar <= 'F');
}

// A character reference passed through holds at most this many hexadecimal digits
// (0x10FFFF, the largest code point, has six).
constexpr size_t kMaxReferenceDigits = 6;

// The length of a character reference "&#x<hex digits>;" at inPos, with its code point in
// outCode, or 0 when there is none.
size_t characterReferenceLength(std::string_view inText, size_t inPos, uint32_t& outCode) {
  // inPos always points at an '&', so compare never starts past the end.
  if (inText.compare(inPos, 3, "&#x") != 0)
    return 0;
  size_t theEnd = inPos + 3;
  uint32_t theCode = 0;
  while (theEnd < inText.size() && isHexDigit(inText[theEnd])) {
    // Checked before each digit is consumed, so exactly six digits are accepted and a seventh
    // rejects the whole reference; six digits cannot overflow 32 bits.
    if (theEnd - (inPos + 3) == kMaxReferenceDigits)
      return 0;
    const char c = inText[theEnd];
    // OR-ing 0x20 lowercases 'A' to 'F', so both cases share one subtraction.
    theCode = theCode * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    ++theEnd;
  }
  // Rejects "&#x;" with no digits, a reference cut off by the end of the text, and any character
  // other than ';' after the digits.
  if (theEnd == inPos + 3 || theEnd >= inText.size() || inText[theEnd] != ';')
    return 0;
  outCode = theCode;
  // For "&#x41;" at 0, the digits end at 5, where ';' stands; theCode is 0x41 and the length is 6.
  return theEnd + 1 - inPos;
}

// A character XML allows in a document.
bool isXMLChar(uint32_t inCode) {
  return inCode == 0x9 || inCode == 0xA || inCode == 0xD || (inCode >= 0x20 && inCode <= 0xD7FF) ||
         (inCode >= 0xE000 && inCode <= 0xFFFD) || (inCode >= 0x10000 && inCode <= 0x10FFFF);
}

// A control character that replacing control characters does away with: C0 other than tab,
// line feed and carriage return, DEL, and C1.
bool isReplacedControl(uint32_t inCode) {
  return (inCode < 0x20 && inCode != 0x9 && inCode != 0xA && inCode != 0xD) ||
         (inCode >= 0x7F && inCode <= 0x9F);
}

bool isNameStartChar(uint32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(uint32_t c) {
  return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Decodes one well-formed UTF-8 sequence at ioPos (shortest form, no surrogates); false for
// anything else.
bool nextCodePoint(std::string_view inText, size_t& ioPos, uint32_t& outCode) {
  // The caller must keep ioPos below inText.size(), since the lead byte is read unchecked.
  const auto theLead = static_cast<unsigned char>(inText[ioPos]);
  int theExtra = 0;
  uint32_t theMinimum = 0;
  if (theLead < 0x80) {
    outCode = theLead;
    ++ioPos;
    return true;
  }
  if ((theLead & 0xE0) == 0xC0) {
    theExtra = 1;
    outCode = theLead & 0x1F;
    theMinimum = 0x80;
  } else if ((theLead & 0xF0) == 0xE0) {
    theExtra = 2;
    outCode = theLead & 0x0F;
    theMinimum = 0x800;
  } else if ((theLead & 0xF8) == 0xF0) {
    theExtra = 3;
    outCode = theLead & 0x07;
    theMinimum = 0x10000;
  } else {
    return false;
  }
  // A lead byte needs theExtra continuation bytes after it. If they are not all present, the
  // sequence is rejected before any of them is read.
  if (inText.size() - ioPos <= static_cast<size_t>(theExtra))
    return false;
  for (int i = 1; i <= theExtra; ++i) {
    const auto theByte = static_cast<unsigned char>(inText[ioPos + static_cast<size_t>(i)]);
    if ((theByte & 0xC0) != 0x80)
      return false;
    outCode = (outCode << 6) | (theByte & 0x3F);
  }
  // Rejects overlong forms, values past 0x10FFFF and surrogates. For example, C3 A9 decodes to
  // 0xE9 and passes, while C0 80 decodes to 0, which is below the minimum 0x80.
  if (outCode < theMinimum || outCode > 0x10FFFF || (outCode >= 0xD800 && outCode <= 0xDFFF))
    return false;
  ioPos += static_cast<size_t>(theExtra) + 1;
  return true;
}

// Appends a comment's text so that it cannot end the comment early or make it malformed: a
// blank goes between two hyphens and after a final one.
// True for a byte that a comment cannot hold in a well-formed UTF-8 document: a C0 control
// other than tab, line feed and carriage return, and every byte of 0x80 and above (our text is
// Latin-1, the document UTF-8).
bool isUnwritableRaw(char inChar) {
  const auto theByte = static_cast<unsigned char>(inChar);
  return theByte >= 0x80 || kEncodeClass[theByte] == enc_control;
}

// The test uses the previous input character, not the blank just inserted, so "---" becomes "- - -
// ". A lone "-" at the end gains a blank so the text cannot run into the closing "-->".
void appendCommentText(std::string_view inText, std::string& outText) {
  char thePrevious = '\0';
  for (const char c : inText) {
    if (c == '-' && thePrevious == '-')
      outText += ' ';
    outText += isUnwritableRaw(c) ? '?' : c;
    thePrevious = c;
  }
  if (thePrevious == '-')
    outText += ' ';
}

// Appends an element or attribute name, refused (2049) unless it is an XML name.
void appendName(const char* inName, std::string& outText) {
  // Throws qfErr_invalidXML naming the rejected name, so no malformed tag or attribute is ever
  // written.
  if (!isXMLName(inName))
    throw qfException(qfErr_invalidXML, kTextInvalidXML, 'x', std::string(inName));
  outText += inName;
}

// Always two uppercase digits: 0xE9 gives "&#xE9;", and '\n' gives "&#x0A;".
void appendHexReference(unsigned char inByte, std::string& outText) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const char theReference[6] = {'&', '#', 'x', kHexDigits[inByte >> 4], kHexDigits[inByte & 0xF],
                                ';'};
  outText.append(theReference, sizeof(theReference));
}

void appendCDATA(std::string_view inText, std::string& outText) {
  // "]]>" inside the text would close the section: close it after "]]" and reopen it. A byte
  // of 0x80 and above cannot stand raw in the UTF-8 document: the section is closed for its
  // character reference. A control character XML cannot carry becomes "?".
  outText += "<![CDATA[";
  for (size_t i = 0; i < inText.size(); ++i) {
    const char c = inText[i];
    // Each high byte closes the section, writes its reference and reopens it, so "a\xE9" becomes
    // "<![CDATA[a]]>&#xE9;<![CDATA[]]>".
    if (static_cast<unsigned char>(c) >= 0x80) {
      outText += "]]>";
      appendHexReference(static_cast<unsigned char>(c), outText);
      outText += "<![CDATA[";
    } else if (isUnwritableRaw(c)) {
      outText += '?';
    } else {
      outText += c;
      // The test looks at the input bytes. For "a]]>b", the text "]]><![CDATA[" is inserted before
      // the '>', giving "<![CDATA[a]]]]><![CDATA[>b]]>", which reads back as "a]]>b".
      if (c == '>' && i >= 2 && inText[i - 1] == ']' && inText[i - 2] == ']')
        outText.insert(outText.size() - 1, "]]><![CDATA[");
    }
  }
  outText += "]]>";
}

// Raw markup (a processing instruction, a document type) is written as it stands, except for
// the C0 controls XML cannot carry: a blank takes their place, since a "?" could end a
// processing instruction early ("a\x01>" would read "a?>") and a name cannot hold either.
void appendRawMarkup(std::string_view inText, std::string& outText) {
  // Only enc_control bytes change; bytes of 0x80 and above are copied unchanged.
  for (const char c : inText)
    outText += kEncodeClass[static_cast<unsigned char>(c)] == enc_control ? ' ' : c;
}

// ---- Token stream replay ----

// Undoes what a failed replay did to its target: removes the appended nodes and restores
// the target's attributes when the stream changed them.
class ReplayRollback {
public:
  // The last child at construction marks where replayed nodes begin, so the rollback must be built
  // before anything is appended.
  explicit ReplayRollback(pugi::xml_node inTarget)
      : itsTarget(inTarget), itsLastChild(inTarget.last_child()) {}

  // Only the first call copies the attributes, so the snapshot holds them as they were before the
  // stream touched them.
  void saveAttributesOnce() {
    if (itsSavedAttributes)
      return;
    itsSavedAttributes.emplace();
    for (pugi::xml_attribute theAttribute = itsTarget.first_attribute(); theAttribute;
         theAttribute = theAttribute.next_attribute())
      itsSavedAttributes->emplace_back(theAttribute.name(), theAttribute.value());
  }

  void undo() {
    // Removes every sibling after the remembered last child, or all children when the target had
    // none at construction.
    pugi::xml_node theNode = itsLastChild ? itsLastChild.next_sibling() : itsTarget.first_child();
    while (theNode) {
      pugi::xml_node theNext = theNode.next_sibling();
      itsTarget.remove_child(theNode);
      theNode = theNext;
    }
    // The attributes are all dropped and then re-added in their saved order, which also removes
    // any the stream added.
    if (itsSavedAttributes) {
      itsTarget.remove_attributes();
      for (const auto& [theName, theValue] : *itsSavedAttributes)
        itsTarget.append_attribute(theName.c_str()).set_value(theValue.c_str());
    }
  }

private:
  pugi::xml_node itsTarget;
  pugi::xml_node itsLastChild;
  std::optional<std::vector<std::pair<std::string, std::string>>> itsSavedAttributes;
};

// Reads one token byte at a time and forwards each token's fields to the writer. It returns only
// on xtok_end; anything thrown passes up to readXMLTokenStream.
void replay(qfNetReader& ioReader, qfXMLTinyWriter& ioWriter, ReplayRollback& ioRollback) {
  int theDepth = 0;
  for (;;) {
    switch (ioReader.getUInt8()) {
    case xtok_end:
      return;
    case xtok_document:
      ioWriter.documentNode(ioReader.getConstString());
      break;
    case xtok_declaration: {
      // The fields are read into locals first because the order in which function arguments are
      // evaluated is unspecified, and the stream must be read in this order.
      const char* theVersion = ioReader.getConstString();
      const char* theEncoding = ioReader.getConstString();
      const char* theStandalone = ioReader.getConstString();
      ioWriter.declaration(theVersion, theEncoding, theStandalone);
      break;
    }
    case xtok_comment:
      ioWriter.comment(ioReader.getConstString());
      break;
    case xtok_startElement: {
      const char* theName = ioReader.getConstString();
      // Nesting beyond kMaxTokenStreamDepth is refused with qfErr_invalidXML, naming the element.
      if (theDepth >= kMaxTokenStreamDepth)
        throw qfException(qfErr_invalidXML, kTextInvalidXML, 'x', theName);
      ++theDepth;
      ioWriter.startElement(theName);
      break;
    }
    case xtok_endElement:
      // The counter never drops below zero, but an unmatched end is still passed to the writer.
      if (theDepth > 0)
        --theDepth;
      ioWriter.endElement();
      break;
    case xtok_attribute: {
      const char* theName = ioReader.getConstString();
      const char* theValue = ioReader.getConstString();
      // An attribute at depth 0 changes a node that already existed, so the target's attributes
      // are snapshotted before the first such change.
      if (ioWriter.currentNode() && theDepth == 0)
        ioRollback.saveAttributesOnce();
      ioWriter.attribute(theName, theValue);
      break;
    }
    case xtok_text: {
      // The CDATA flag comes before the text on the wire, so it is read first, for the same reason
      // as the declaration fields.
      const bool theCDATA = ioReader.getBool();
      ioWriter.text(ioReader.getConstString(), theCDATA);
      break;
    }
    case xtok_unknown:
      ioWriter.unknown(ioReader.getConstString());
      break;
    default:
      // A token of a newer peer: skipped without fields.
      break;
    }
  }
}

} // namespace

// ---- Token stream ----

void readXMLTokenStream(qfNetReader& ioReader, pugi::xml_node ioTarget) {
  // The rollback is built before the writer so its snapshot comes before any node is appended.
  ReplayRollback theRollback(ioTarget);
  qfXMLTinyWriter theWriter(ioTarget);
  try {
    replay(ioReader, theWriter, theRollback);
  } catch (...) {
    // The target is restored and the same exception is rethrown, so the caller sees the original
    // failure.
    theRollback.undo();
    throw;
  }
}

// The enter callback returns true only for documents and elements, the node kinds whose children
// are written. The leave callback closes elements.
void writeXMLNode(pugi::xml_node inNode, qfXMLWriter& ioWriter) {
  walkTree(
      inNode,
      [&ioWriter](pugi::xml_node theNode) {
        switch (theNode.type()) {
        case pugi::node_document:
          return true;
        case pugi::node_element:
          ioWriter.startElement(theNode.name());
          for (pugi::xml_attribute theAttribute = theNode.first_attribute(); theAttribute;
               theAttribute = theAttribute.next_attribute())
            ioWriter.attribute(theAttribute.name(), theAttribute.value());
          return true;
        case pugi::node_pcdata:
          ioWriter.text(theNode.value(), false);
          break;
        case pugi::node_cdata:
          ioWriter.text(theNode.value(), true);
          break;
        case pugi::node_comment:
          ioWriter.comment(theNode.value());
          break;
        case pugi::node_declaration:
          // Absent declaration attributes reach the writer as null, not as empty strings.
          ioWriter.declaration(attributeOrNull(theNode, "version"),
                               attributeOrNull(theNode, "encoding"),
                               attributeOrNull(theNode, "standalone"));
          break;
        case pugi::node_pi:
        case pugi::node_doctype:
          // Processing instructions and document types are passed on as the text unknownText
          // builds, without angle brackets.
          ioWriter.unknown(unknownText(theNode).c_str());
          break;
        case pugi::node_null:
          break;
        }
        return false;
      },
      [&ioWriter](pugi::xml_node theNode) {
        if (theNode.type() == pugi::node_element)
          ioWriter.endElement();
      });
}

// The node itself is not written, only each of its children in order.
void writeXMLChildren(pugi::xml_node inNode, qfXMLWriter& ioWriter) {
  for (pugi::xml_node theChild = inNode.first_child(); theChild; theChild = theChild.next_sibling())
    writeXMLNode(theChild, ioWriter);
}

// Builds the text between '<' and '>'. A doctype with value "html" gives "!DOCTYPE html", and a
// processing instruction with name "pi" and value "x" gives "?pi x?". Any other node kind gives an
// empty string.
std::string unknownText(pugi::xml_node inNode) {
  std::string theText;
  if (inNode.type() == pugi::node_doctype) {
    theText = "!DOCTYPE ";
    theText += inNode.value();
  } else if (inNode.type() == pugi::node_pi) {
    const std::string_view theName = inNode.name();
    const std::string_view theValue = inNode.value();
    // A processing instruction without a name is returned as its bare value, without '?' marks.
    if (theName.empty())
      return std::string(theValue);
    theText = "?";
    theText += theName;
    if (!theValue.empty()) {
      theText += ' ';
      theText += theValue;
    }
    theText += '?';
  }
  return theText;
}

// ---- XML text ----

namespace {

// Expands the references of a text read without the parser's expansion (loadText) into
// outText; false when there is nothing to expand.
bool expandReferences(std::string_view inText, std::string& outText) {
  // When there is no '&', the result is false and outText is left untouched, so the caller keeps
  // the value as it is.
  size_t theAmpersand = inText.find('&');
  if (theAmpersand == std::string_view::npos)
    return false;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  outText.assign(inText.substr(0, theAmpersand));
  for (size_t thePos = theAmpersand; thePos < inText.size();) {
    if (inText[thePos] != '&') {
      outText += inText[thePos++];
      continue;
    }
    uint32_t theCode = 0;
    if (const size_t theLength = qfTextDecoding::characterReference(inText, thePos, theCode)) {
      // Only code points 1 to 0xFF fit in one byte of the Latin-1 text. Any other value throws
      // qfErr_invalidArgument built from uncarriedText's message, with its first character set to
      // 'T'.
      if (theCode == 0 || theCode > 0xFF) {
        std::string theText = qfTextDecoding::uncarriedText(theCode);
        theText[0] = 'T';
        throw qfException(qfErr_invalidArgument, theText);
      }
      outText += static_cast<char>(theCode);
      thePos += theLength;
      continue;
    }
    // The five predefined entities are matched at the current '&'. The text is scanned once, so
    // "&amp;lt;" becomes "&lt;", not "<".
    const auto theEntity =
        std::find_if(std::begin(kEntities), std::end(kEntities), [&](const auto& inEntity) {
          return inText.substr(thePos).starts_with(inEntity.first);
        });
    if (theEntity != std::end(kEntities)) {
      outText += theEntity->second;
      thePos += theEntity->first.size();
    } else {
      // An '&' that starts neither a known entity nor a character reference is copied as it
      // stands, as "&nbsp;" would be.
      outText += inText[thePos++];
    }
  }
  return true;
}

} // namespace

pugi::xml_parse_result loadText(pugi::xml_document& outDocument, std::string_view inText) {
  // parse_escapes is cleared so pugixml leaves references untouched, and expandReferences applies
  // its own rules to them afterwards.
  const pugi::xml_parse_result theResult =
      outDocument.load_buffer(inText.data(), inText.size(),
                              pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_utf8);
  if (!theResult)
    return theResult;
  // The buffer is shared by every node; expandReferences overwrites it on each call that returns
  // true.
  std::string theExpanded;
  walkTree(
      outDocument,
      [&](pugi::xml_node inNode) {
        // Only pcdata and attribute values are expanded; CDATA content is kept literal.
        if (inNode.type() == pugi::node_pcdata) {
          if (expandReferences(inNode.value(), theExpanded))
            inNode.set_value(theExpanded.c_str());
        } else if (inNode.type() == pugi::node_element) {
          for (pugi::xml_attribute theAttribute : inNode.attributes())
            if (expandReferences(theAttribute.value(), theExpanded))
              theAttribute.set_value(theExpanded.c_str());
        }
        return true;
      },
      [](pugi::xml_node) {});
  return theResult;
}

// The first code point must be a name start character and every later one a name character. "a:b"
// passes; "1a", an empty name and invalid UTF-8 fail.
bool isXMLName(std::string_view inName) {
  if (inName.empty())
    return false;
  size_t thePos = 0;
  uint32_t theCode = 0;
  if (!nextCodePoint(inName, thePos, theCode) || !isNameStartChar(theCode))
    return false;
  while (thePos < inName.size())
    if (!nextCodePoint(inName, thePos, theCode) || !isNameChar(theCode))
      return false;
  return true;
}

// Bytes of class enc_copy are not appended one by one. They collect in a run from theRun, and the
// run is flushed when a byte needing a change is reached, and once more at the end.
void appendEncoded(std::string_view inText, std::string& outText, bool inReplaceControls) {
  size_t theRun = 0; // start of the bytes not yet copied
  size_t thePos = 0;
  while (thePos < inText.size()) {
    const auto theByte = static_cast<unsigned char>(inText[thePos]);
    const uint8_t theClass = kEncodeClass[theByte];
    if (theClass == enc_copy) {
      ++thePos;
      continue;
    }
    outText.append(inText.data() + theRun, thePos - theRun);
    size_t theLength = 1;
    switch (theClass) {
    case enc_amp: {
      uint32_t theCode = 0;
      theLength = characterReferenceLength(inText, thePos, theCode);
      // With inReplaceControls, "&#x1;" and "&#x85;" become "?", while "&#x9;" is kept because tab
      // is not a replaced control.
      if (theLength > 0 && inReplaceControls && isReplacedControl(theCode)) {
        outText += '?';
      } else if (theLength > 0 && isXMLChar(theCode)) {
        outText.append(inText.data() + thePos, theLength);
      } else {
        // Anything else escapes only the '&' itself. Without inReplaceControls, "&#x1;" becomes
        // "&amp;#x1;", since 0x1 is not an XML character.
        outText += "&amp;";
        theLength = 1;
      }
      break;
    }
    case enc_lt:
      outText += "&lt;";
      break;
    case enc_gt:
      outText += "&gt;";
      break;
    case enc_quot:
      outText += "&quot;";
      break;
    case enc_apos:
      outText += "&apos;";
      break;
    case enc_control:
      outText += '?';
      break;
    // Reached only for enc_hex bytes: tab, line feed, carriage return, backslash and bytes of 0x7F
    // and above.
    default:
      appendHexReference(theByte, outText);
      break;
    }
    thePos += theLength;
    theRun = thePos;
  }
  outText.append(inText.data() + theRun, inText.size() - theRun);
}

void simpleXmlPrinter::print(pugi::xml_node inNode, std::string& outText) {
  walkTree(
      inNode,
      [this, &outText](pugi::xml_node theNode) {
        enter(theNode, outText);
        // Only documents and elements have their children visited; other nodes are written whole
        // by enter.
        return theNode.type() == pugi::node_document || theNode.type() == pugi::node_element;
      },
      [this, &outText](pugi::xml_node theNode) { leave(theNode, outText); });
}

void simpleXmlPrinter::newLine(std::string& outText) const {
  outText += '\n';
  // Two blanks per level, with a negative depth treated as zero.
  outText.append(2 * static_cast<size_t>(itsDepth > 0 ? itsDepth : 0), ' ');
}

void simpleXmlPrinter::enter(pugi::xml_node inNode, std::string& outText) {
  switch (inNode.type()) {
  case pugi::node_element:
    // With indentation on, every element starts on its own line, the first one included.
    if (itsIndent)
      newLine(outText);
    outText += '<';
    appendName(inNode.name(), outText);
    if (!itsSkipAttributes) {
      for (pugi::xml_attribute theAttribute = inNode.first_attribute(); theAttribute;
           theAttribute = theAttribute.next_attribute()) {
        outText += ' ';
        appendName(theAttribute.name(), outText);
        outText += "=\"";
        appendEncoded(theAttribute.value(), outText, itsReplaceControls);
        outText += '"';
      }
    }
    // A childless element closes itself at once. leave still lowers the depth but writes no end
    // tag.
    outText += inNode.first_child() ? ">" : " />";
    // Raised for each element, including self-closed ones, so that leave's decrement always
    // balances it.
    ++itsDepth;
    break;
  case pugi::node_pcdata:
    appendEncoded(inNode.value(), outText, itsReplaceControls);
    break;
  case pugi::node_cdata:
    appendCDATA(inNode.value(), outText);
    break;
  case pugi::node_comment:
    outText += "<!--";
    appendCommentText(inNode.value(), outText);
    outText += "-->";
    break;
  case pugi::node_pi:
  case pugi::node_doctype:
    outText += '<';
    appendRawMarkup(unknownText(inNode), outText);
    outText += '>';
    break;
  case pugi::node_declaration:
    // Only non-empty attributes are written, each followed by a blank, so version "1.0" alone
    // gives <?xml version="1.0" ?>.
    outText += "<?xml ";
    for (const char* theName : {"version", "encoding", "standalone"}) {
      const std::string_view theValue = inNode.attribute(theName).value();
      if (theValue.empty())
        continue;
      outText += theName;
      outText += "=\"";
      appendEncoded(theValue, outText, itsReplaceControls);
      outText += "\" ";
    }
    outText += "?>";
    break;
  case pugi::node_document:
  case pugi::node_null:
    break;
  }
}

void simpleXmlPrinter::leave(pugi::xml_node inNode, std::string& outText) {
  if (inNode.type() != pugi::node_element)
    return;
  --itsDepth;
  // The " />" written in enter already closed this element.
  if (!inNode.first_child())
    return; // closed by " />"
  // An element holding only text keeps its end tag on the same line, as in "<a>text</a>".
  if (itsIndent && hasChildElement(inNode))
    newLine(outText);
  outText += "</";
  // The name was checked by appendName when the start tag was written.
  outText += inNode.name();
  outText += '>';
}

void printXML(pugi::xml_node inNode, std::string& outText, bool inReplaceControls,
              bool inSkipAttributes, bool inIndent) {
  // A new printer for each call starts at depth zero.
  simpleXmlPrinter(inReplaceControls, inSkipAttributes, inIndent).print(inNode, outText);
}

// ---- Element helpers ----

pugi::xml_node findPath(pugi::xml_node inElement, std::string_view inPath) {
  // A path must be relative: an empty path or a leading '/' fails the assertion and returns a null
  // node.
  if (inPath.empty() || inPath[0] == '/') {
    qfAssert(!inPath.empty() && inPath[0] != '/');
    return {};
  }
  std::vector<std::string_view> thePieces;
  for (size_t theStart = 0;;) {
    const size_t theSlash = inPath.find('/', theStart);
    // When no '/' follows, npos minus theStart reaches past the end, so substr takes the rest of
    // the path.
    thePieces.push_back(inPath.substr(theStart, theSlash - theStart));
    if (theSlash == std::string_view::npos)
      break;
    theStart = theSlash + 1;
  }
  pugi::xml_node theNode = inElement;
  for (auto iter = thePieces.begin(); iter != thePieces.end(); ++iter) {
    // An empty piece, from "a//b" or a trailing '/', fails the assertion and returns a null node.
    if (iter->empty()) {
      qfAssert(!iter->empty());
      return {};
    }
    // Each step takes the first child element with that name, and does not try its same-named
    // siblings. For "a/b", only b elements under the first a are searched.
    theNode = firstChildElement(theNode, *iter);
    if (!theNode)
      return {};
  }
  return theNode;
}

void setText(pugi::xml_node inNode, const char* inText) {
  if (!inNode) {
    qfAssert(inNode);
    return;
  }
  const char* theText = inText ? inText : "";
  pugi::xml_node theFirst = inNode.first_child();
  // An existing text first child, pcdata or CDATA, keeps its kind and gets the new value.
  // Otherwise a new pcdata node is appended after any existing children.
  if (isTextNode(theFirst))
    theFirst.set_value(theText);
  else
    inNode.append_child(pugi::node_pcdata).set_value(theText);
}

bool getText(pugi::xml_node inElement, std::string& outText, size_t inMaxLength) {
  pugi::xml_node theFirst = inElement.first_child();
  if (!isTextNode(theFirst))
    return false;
  const std::string_view theText = theFirst.value();
  // An inMaxLength of 0 means no limit. A longer text throws InvalidArgument naming the element.
  if (inMaxLength != 0 && theText.size() > inMaxLength)
    throw qf::ex::InvalidArgument(
        fmt::format("'{}' must not exceed {} characters", inElement.name(), inMaxLength));
  outText.assign(theText);
  return true;
}

std::string childText(pugi::xml_node inElement, std::string_view inDefault, size_t inMaxLength) {
  std::string theText;
  // Only inElement's own first child is read; on false, getText has left theText empty, and the
  // default is used.
  if (!getText(inElement, theText, inMaxLength))
    theText.assign(inDefault);
  return theText;
}

pugi::xml_node addTextChild(pugi::xml_node ioElement, const char* inName, const char* inText) {
  pugi::xml_node theChild = ioElement.append_child(pugi::node_element);
  // append_child fails on a node that cannot take an element child, and the null node is returned
  // as it is.
  if (!theChild)
    return theChild;
  theChild.set_name(inName ? inName : "");
  theChild.append_child(pugi::node_pcdata).set_value(inText ? inText : "");
  return theChild;
}

bool boolValue(pugi::xml_node inElement, bool inDefault) {
  if (!inElement)
    return inDefault;
  pugi::xml_node theFirst = inElement.first_child();
  // An empty element such as <flag/> counts as true.
  if (!theFirst)
    return true;
  // The value must be the element's only child. "1", "t" and "true", or "0", "f" and "false", are
  // compared as written, the letter forms with qfEqualsNoCase.
  if (isTextNode(theFirst) && !theFirst.next_sibling()) {
    const std::string_view theText = theFirst.value();
    if (theText == "1" || qfEqualsNoCase(theText, "t") || qfEqualsNoCase(theText, "true"))
      return true;
    if (theText == "0" || qfEqualsNoCase(theText, "f") || qfEqualsNoCase(theText, "false"))
      return false;
  }
  // Anything else throws qfErr_invalidXML naming the element, including surrounding blanks, an
  // element child or several children.
  throw qfException(qfErr_invalidXML, kTextInvalidXML, 'x', inElement.name());
}

std::string attributeOr(pugi::xml_node inElement, const char* inName, std::string_view inDefault) {
  // A null name is looked up as an empty name. A present but empty attribute yields "", not the
  // default.
  pugi::xml_attribute theAttribute = inElement.attribute(inName ? inName : "");
  return theAttribute ? std::string(theAttribute.value()) : std::string(inDefault);
}

int intAttribute(pugi::xml_node inElement, const char* inName, int inDefault) {
  pugi::xml_attribute theAttribute = inElement.attribute(inName ? inName : "");
  if (!theAttribute)
    return inDefault;
  std::string_view theText = theAttribute.value();
  // from_chars does not accept leading whitespace, so blanks, tabs and line breaks are skipped
  // first.
  while (!theText.empty() && (theText.front() == ' ' || theText.front() == '\t' ||
                              theText.front() == '\n' || theText.front() == '\r'))
    theText.remove_prefix(1);
  // from_chars does not accept a '+', so one is dropped. "+-5" keeps its '+' and falls back to the
  // default, as does a lone "+".
  if (theText.size() > 1 && theText.front() == '+' && theText[1] != '-')
    theText.remove_prefix(1);
  int theValue = 0;
  const auto [thePtr, theError] =
      std::from_chars(theText.data(), theText.data() + theText.size(), theValue);
  // from_chars stops at the first non-digit, so "12abc" gives 12. No digits at all, or a value out
  // of int range, gives the default.
  return theError == std::errc() ? theValue : inDefault;
}

} // namespace qfXMLUtil
