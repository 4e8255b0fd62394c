/*
 * Converts between JSON text and a pugixml element tree, and reshapes such trees against a WSDL
 * model. The Reader tokenizes the text with qfStreamLexer and builds one element per member or
 * array item, optionally marking each with a kind attribute; fromJSON drives it and clears the
 * target's children on failure. toJSON walks a tree without recursion and writes JSON, taking each
 * element's kind from its mark or guessing it from its children. adjustRequest reshapes a tree
 * read from a request to fit the WSDL declarations, and annotateReply marks and reshapes a reply
 * tree before it is written; the two convert property lists, object references and object types in
 * opposite directions.
 */
#include "lattix/xml/qfJSON.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/util/qfStreamLexer.h"
#include "lattix/util/qfTextDecoding.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"

namespace qfJSON {
namespace {

// Only element nodes count as members; the sibling helpers below pass over text, comments and
// other node types.
bool isElement(pugi::xml_node inNode) {
  return inNode.type() == pugi::node_element;
}

// Plain and CDATA text both count, so a "#cdata" member is written back as ordinary text.
bool isTextNode(pugi::xml_node inNode) {
  return inNode.type() == pugi::node_pcdata || inNode.type() == pugi::node_cdata;
}

// Returns the null node when there is no element child; the null node tests false, which ends the
// sibling loops used throughout.
pugi::xml_node firstChildElement(pugi::xml_node inNode) {
  for (pugi::xml_node theChild = inNode.first_child(); theChild; theChild = theChild.next_sibling())
    if (isElement(theChild))
      return theChild;
  return {};
}

pugi::xml_node nextSiblingElement(pugi::xml_node inNode) {
  for (pugi::xml_node theNext = inNode.next_sibling(); theNext; theNext = theNext.next_sibling())
    if (isElement(theNext))
      return theNext;
  return {};
}

// The name match ignores case, so a property's "Name" or "name" child is found either way; returns
// the null node when none matches.
pugi::xml_node childElementNoCase(pugi::xml_node inNode, std::string_view inName) {
  for (pugi::xml_node theChild = firstChildElement(inNode); theChild;
       theChild = nextSiblingElement(theChild))
    if (qfEqualsNoCase(theChild.name(), inName))
      return theChild;
  return {};
}

// The text of the element's first text node, empty when it has none.
std::string_view firstText(pugi::xml_node inElement) {
  // Only the first text node is used: for <a>x<b/>y</a> the result is "x".
  for (pugi::xml_node theChild = inElement.first_child(); theChild;
       theChild = theChild.next_sibling())
    if (isTextNode(theChild))
      return theChild.value();
  return {};
}

// The text of the element when its first child is a text node (qfXMLUtil::getText).
bool ownText(pugi::xml_node inElement, std::string& outText) {
  return qfXMLUtil::getText(inElement, outText);
}

// Only child nodes are removed, last first; the element's own attributes, including a kind mark,
// stay.
void removeChildren(pugi::xml_node ioElement) {
  while (pugi::xml_node theChild = ioElement.last_child())
    ioElement.remove_child(theChild);
}

// ---- Reader ----

class Reader {
public:
  Reader(std::string_view inText, bool inNestArrays, bool inMarkKinds, const Limits& inLimits)
      : itsLexer(std::string(inText)), itsNestArrays(inNestArrays), itsMarkKinds(inMarkKinds),
        itsLimits(inLimits) {
    // Escapes are left in place, so quoted tokens keep their quotes and backslashes; isQuoted
    // tells strings from bare words, and decode turns the escapes into bytes.
    itsLexer.setUnescape(false);
    // Each of these punctuation characters becomes its own token, whose code is compared below
    // against the character itself, e.g. '{'.
    itsLexer.setSingleCharTokens("{}[]:,", true);
  }

  ParseResult read(pugi::xml_node ioElement) {
    // The whole text must be one object: a leading array or scalar, or any token after the closing
    // brace, is a syntax error. fail keeps the first failure, so a more specific one set inside
    // readObject is not replaced here.
    if (next() != '{' || !readObject(ioElement) || next() != qfStreamLexer::tokenEndOfFile)
      fail(ParseFailure::syntax, {});
    return std::move(itsResult);
  }

private:
  // The next token; a lexer error (unterminated quotes, say) ends the text as a syntax error.
  int next() {
    // Once a failure is recorded, every later call yields tokenNone, which no caller accepts, so
    // the reading unwinds at the next token it asks for.
    if (itsResult.failure != ParseFailure::none)
      return qfStreamLexer::tokenNone;
    try {
      return itsLexer.nextToken();
    } catch (const std::exception&) {
      fail(ParseFailure::syntax, {});
      return qfStreamLexer::tokenNone;
    }
  }

  // Always returns false so callers can write return fail(...); only the first failure and its
  // detail are kept.
  bool fail(ParseFailure inFailure, std::string inDetail) {
    if (itsResult.failure == ParseFailure::none) {
      itsResult.failure = inFailure;
      itsResult.detail = std::move(inDetail);
    }
    return false;
  }

  // Objects and arrays are counted together; each caller lowers itsDepth again when its closing
  // token is read.
  bool enterLevel() {
    if (++itsDepth > kMaxDepth)
      return fail(ParseFailure::tooDeep,
                  fmt::format("objects and arrays are nested deeper than {} levels.", kMaxDepth));
    return true;
  }

  // Whether values read now are kept (see Limits::keepDepth); itsDepth counts the objects
  // and arrays open around them.
  bool keeps() const {
    // Example with keepDepth 1: the root object is at depth 1, so its members are kept, and an
    // object member's element is appended while the depth is still 1. That object's own members
    // are read at depth 2 and dropped, so it stays empty. Items of any array are dropped, though a
    // nested array's wrapper element is kept.
    return itsLimits.keepDepth < 0 || (itsArrays == 0 && itsDepth <= itsLimits.keepDepth);
  }

  // Appends an element, or, for a value that is not kept, returns the null node: pugixml
  // ignores whatever is done to it, so the reading goes on unchanged and builds nothing.
  pugi::xml_node appendElement(pugi::xml_node ioParent, const std::string& inName) {
    // A null parent means the enclosing value is itself not kept, so its contents are dropped too.
    // Only kept values count toward maxElements.
    if (!ioParent || !keeps())
      return {};
    if (++itsElements > itsLimits.maxElements) {
      fail(ParseFailure::tooLarge,
           fmt::format("the text holds more than {} values.", itsLimits.maxElements));
      return {};
    }
    return ioParent.append_child(inName.c_str());
  }

  static bool isQuoted(std::string_view inText) {
    // A lone quote has size 1 and is not taken as a quoted string.
    return inText.size() >= 2 && inText.front() == '"' && inText.back() == '"';
  }

  void mark(pugi::xml_node ioElement, Kind inKind) const {
    if (itsMarkKinds)
      setKind(ioElement, inKind);
  }

  bool checkName(std::string_view inName, const char* inWhat) {
    if (qfXMLUtil::isXMLName(inName))
      return true;
    // Keys become element or attribute names, so a key that qfXMLUtil::isXMLName rejects stops the
    // parse with invalidName and the key in the detail.
    return fail(ParseFailure::invalidName,
                fmt::format("the member name \"{}\" is not a valid {} name.", inName, inWhat));
  }

  // Decodes the escapes of a quoted token's content into outText.
  bool decode(std::string_view inText, std::string& outText) {
    outText.clear();
    outText.reserve(inText.size());
    for (size_t i = 0; i < inText.size(); ++i) {
      const char c = inText[i];
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (c != '\\' || i + 1 == inText.size()) {
        outText += c;
        continue;
      }
      const char theEscaped = inText[++i];
      switch (theEscaped) {
      case 'b':
        outText += '\b';
        break;
      case 'f':
        outText += '\f';
        break;
      case 'n':
        outText += '\n';
        break;
      case 'r':
        outText += '\r';
        break;
      case 't':
        outText += '\t';
        break;
      case 'u': {
        unsigned theCode = 0;
        for (size_t k = 1; k <= 4; ++k) {
          // If fewer than four hex digits remain before the end of the content, the escape is a
          // syntax error.
          const int theDigit = i + k < inText.size() ? qfHexValue(inText[i + k]) : -1;
          if (theDigit < 0)
            return fail(ParseFailure::syntax, {});
          theCode = theCode * 16 + static_cast<unsigned>(theDigit);
        }
        if (theCode == 0 || theCode > 0xFF)
          return fail(ParseFailure::unsupportedCharacter, uncarriedCharacterText(theCode));
        outText += static_cast<char>(theCode);
        // The four digits sit at i+1 to i+4; adding 4 here and the loop's ++i move past them.
        i += 4;
        break;
      }
      default:
        outText += theEscaped;
        break;
      }
    }
    return true;
  }

  // After "{": the members into ioElement, up to and including "}".
  bool readObject(pugi::xml_node ioElement) {
    if (!enterLevel())
      return false;
    mark(ioElement, kind_object);
    // The element's attributes by name, so that many "@" members cost one look-up each.
    AttributeIndex attributes;
    // An object whose first token is not a member name must be empty, so "{}" closes at once.
    int theToken = next();
    if (theToken != qfStreamLexer::tokenWord) {
      --itsDepth;
      return theToken == '}' || fail(ParseFailure::syntax, {});
    }
    for (;;) {
      if (theToken == '}')
        break;
      // A comma is skipped; one directly before "}" is a syntax error, so a trailing comma stops
      // the parse.
      if (theToken == ',') {
        theToken = next();
        if (theToken == '}')
          return fail(ParseFailure::syntax, {});
        continue;
      }
      if (theToken != qfStreamLexer::tokenWord)
        return fail(ParseFailure::syntax, {});
      // Keys may be quoted strings or bare words; the quotes are stripped, but escapes inside a
      // key are not decoded here.
      std::string theKey = itsLexer.tokenString();
      if (isQuoted(theKey))
        theKey = theKey.substr(1, theKey.size() - 2);
      // An empty key ("") is a syntax error, as is a key that is not followed by ':'.
      if (theKey.empty() || next() != ':')
        return fail(ParseFailure::syntax, {});
      if (!readMember(theKey, ioElement, attributes))
        return false;
      theToken = next();
    }
    --itsDepth;
    return true;
  }

  // The attributes an object's "@" members made, keyed by the name pugixml keeps.
  using AttributeIndex = std::unordered_map<std::string_view, pugi::xml_attribute>;

  bool readMember(const std::string& inKey, pugi::xml_node ioElement,
                  AttributeIndex& ioAttributes) {
    // Keys starting with "@" become attributes of ioElement, and "#text" or "#cdata" become text
    // or CDATA children; each needs a quoted string value. Any other key becomes a child element
    // through readValue.
    if (inKey.front() == '@' || inKey == "#text" || inKey == "#cdata") {
      if (next() != qfStreamLexer::tokenWord || !isQuoted(itsLexer.tokenText()))
        return fail(ParseFailure::syntax, {});
      const std::string_view theToken = itsLexer.tokenText();
      std::string theValue;
      if (!decode(theToken.substr(1, theToken.size() - 2), theValue))
        return false;
      if (inKey.front() == '@') {
        const std::string theName = inKey.substr(1);
        if (!checkName(theName, "attribute"))
          return false;
        if (!ioElement)
          return true;            // a value that is not kept
        if (ioAttributes.empty()) // the kind mark, added before the members
          for (pugi::xml_attribute theOld : ioElement.attributes())
            ioAttributes.emplace(theOld.name(), theOld);
        // A repeated "@" key overwrites the earlier value instead of adding a second attribute.
        auto theFound = ioAttributes.find(theName);
        if (theFound == ioAttributes.end()) {
          // The attributes already present, such as the kind mark, count toward kMaxAttributes.
          if (ioAttributes.size() >= kMaxAttributes)
            return fail(
                ParseFailure::tooManyAttributes,
                fmt::format("an object has more than {} attribute members.", kMaxAttributes));
          pugi::xml_attribute theNew = ioElement.append_attribute(theName.c_str());
          theFound = ioAttributes.emplace(theNew.name(), theNew).first;
        }
        theFound->second.set_value(theValue.c_str());
      } else {
        // On the null node of a value that is not kept, this builds nothing.
        ioElement.append_child(inKey == "#text" ? pugi::node_pcdata : pugi::node_cdata)
            .set_value(theValue.c_str());
      }
      return true;
    }
    if (!checkName(inKey, "element"))
      return false;
    return readValue(next(), inKey, ioElement);
  }

  // A value named inName, starting with the token inToken, into ioParent.
  bool readValue(int inToken, const std::string& inName, pugi::xml_node ioParent) {
    // A word token is a scalar: null, a quoted string, or a bare word.
    if (inToken == qfStreamLexer::tokenWord) {
      pugi::xml_node theElement = appendElement(ioParent, inName);
      // appendElement may have failed with tooLarge; a null element for a value that is not kept
      // is no failure, and reading goes on.
      if (itsResult.failure != ParseFailure::none)
        return false;
      const std::string_view theToken = itsLexer.tokenText();
      // null gives an element with no text, which is written as null only through its kind mark;
      // unmarked, writtenKind treats it as a string and it is written as "".
      if (theToken == "null") {
        mark(theElement, kind_null);
        return true;
      }
      std::string theText;
      if (isQuoted(theToken)) {
        if (!decode(theToken.substr(1, theToken.size() - 2), theText))
          return false;
        mark(theElement, kind_string);
      } else {
        theText = theToken;
        // Bare words other than true and false, in any case, are marked int without checking that
        // they are numbers; on output, isJSONNumber writes text that is no number as a string.
        const bool theBoolean = qfEqualsNoCase(theText, "true") || qfEqualsNoCase(theText, "false");
        mark(theElement, theBoolean ? kind_boolean : kind_int);
      }
      theElement.append_child(pugi::node_pcdata).set_value(theText.c_str());
      return true;
    }
    if (inToken == '{') {
      pugi::xml_node theElement = appendElement(ioParent, inName);
      return itsResult.failure == ParseFailure::none && readObject(theElement);
    }
    if (inToken == '[') {
      pugi::xml_node theTarget = ioParent;
      std::string theItemName = inName;
      // Example: "a":[1,2] gives <a><item>1</item><item>2</item></a> when nesting, and two
      // siblings <a>1</a><a>2</a> otherwise; without nesting, a one-item array looks like a plain
      // member.
      if (itsNestArrays) {
        theTarget = appendElement(ioParent, inName);
        if (itsResult.failure != ParseFailure::none)
          return false;
        mark(theTarget, kind_array);
        theItemName = "item";
      }
      if (!enterLevel())
        return false;
      // Raising itsArrays makes keeps() drop the items whenever keepDepth applies; a nested
      // wrapper was appended before this and so is kept.
      ++itsArrays;
      for (int theToken = next();; theToken = next()) {
        if (theToken == ']')
          break;
        if (theToken == ',')
          continue;
        // An end of text before ']' reaches readValue and fails there as a syntax error.
        if (!readValue(theToken, theItemName, theTarget))
          return false;
      }
      --itsArrays;
      --itsDepth;
      return true;
    }
    // Reached for ':', ',', '}', ']' or the end of text where a value should start.
    return fail(ParseFailure::syntax, {});
  }

  qfStreamLexer itsLexer;
  bool itsNestArrays;
  bool itsMarkKinds;
  Limits itsLimits;
  int itsDepth = 0;
  int itsArrays = 0; // arrays open around the value being read
  size_t itsElements = 0;
  ParseResult itsResult;
};

// ---- Writer ----

void appendString(std::string_view inText, std::string& ioText) {
  static constexpr char kHex[] = "0123456789abcdef";
  ioText += '"';
  for (const char c : inText) {
    // The byte is taken as unsigned so that bytes from 0x80 compare above 0x7F instead of being
    // negative.
    const auto theByte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      ioText += "\\\"";
      break;
    case '\\':
      ioText += "\\\\";
      break;
    case '\b':
      ioText += "\\b";
      break;
    case '\t':
      ioText += "\\t";
      break;
    case '\n':
      ioText += "\\n";
      break;
    case '\f':
      ioText += "\\f";
      break;
    case '\r':
      ioText += "\\r";
      break;
    default:
      if (theByte >= 0x20 && theByte < 0x7F) {
        ioText += c;
      } else {
        ioText += "\\u00";
        ioText += kHex[theByte >> 4];
        ioText += kHex[theByte & 0x0F];
      }
    }
  }
  ioText += '"';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True for a number in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view inText) {
  // Examples: "-0.5e3" passes; "01" stops after the '0' with text left over and fails; "1.", ".5"
  // and "+1" fail.
  size_t i = 0;
  const size_t n = inText.size();
  if (i < n && inText[i] == '-')
    ++i;
  if (i == n || !isDigit(inText[i]))
    return false;
  if (inText[i] == '0')
    ++i;
  else
    while (i < n && isDigit(inText[i]))
      ++i;
  if (i < n && inText[i] == '.') {
    if (++i == n || !isDigit(inText[i]))
      return false;
    while (i < n && isDigit(inText[i]))
      ++i;
  }
  if (i < n && (inText[i] == 'e' || inText[i] == 'E')) {
    ++i;
    if (i < n && (inText[i] == '+' || inText[i] == '-'))
      ++i;
    if (i == n || !isDigit(inText[i]))
      return false;
    while (i < n && isDigit(inText[i]))
      ++i;
  }
  return i == n;
}

// Text that parses whole as a number is true unless it is zero: "2.5" is true, "0" and "0.0" are
// false. Any other text is true only for y, yes, t or true in any case, and empty text is false.
bool readsAsTrue(std::string_view inText) {
  if (inText.empty())
    return false;
  const std::string theCopy(inText);
  char* theEnd = nullptr;
  errno = 0;
  const double theNumber = std::strtod(theCopy.c_str(), &theEnd);
  if (theEnd != theCopy.c_str() && *theEnd == '\0')
    return theNumber != 0;
  return qfEqualsNoCase(inText, "y") || qfEqualsNoCase(inText, "yes") ||
         qfEqualsNoCase(inText, "t") || qfEqualsNoCase(inText, "true");
}

void writeScalar(Kind inKind, pugi::xml_node inElement, std::string& ioText) {
  // Only the element's first text node is written; its child elements are ignored.
  const std::string_view theText = firstText(inElement);
  switch (inKind) {
  case kind_null:
    ioText += "null";
    break;
  case kind_int:
  case kind_uint:
  case kind_real:
    // An empty number is written as null, a text that is no number as a string: the reply
    // stays valid JSON whatever the central server or a client put there.
    if (theText.empty())
      ioText += "null";
    else if (isJSONNumber(theText))
      ioText += theText;
    else
      appendString(theText, ioText);
    break;
  case kind_boolean:
    ioText += readsAsTrue(theText) ? "true" : "false";
    break;
  // kind_string and kind_unmarked are written as strings.
  default:
    appendString(theText, ioText);
    break;
  }
}

// The kind the writer uses for an element: its mark, or a guess from its children.
Kind writtenKind(pugi::xml_node inElement) {
  // Examples for unmarked elements: <a/> or <a>x</a> is a string, <a><x/><y/></a> an object, and
  // <a><x/><y/><x/></a> an array because a later child repeats the first child's name. A single
  // child makes an object, so an unmarked one-item list is written as an object.
  const Kind theKind = markedKind(inElement);
  if (theKind != kind_unmarked)
    return theKind;
  const pugi::xml_node theFirst = firstChildElement(inElement);
  if (!theFirst)
    return kind_string;
  for (pugi::xml_node theOther = nextSiblingElement(theFirst); theOther;
       theOther = nextSiblingElement(theOther))
    if (std::string_view(theOther.name()) == theFirst.name())
      return kind_array;
  return kind_object;
}

void indent(std::string& ioText, int inLevel) {
  ioText += '\n';
  ioText.append(static_cast<size_t>(2 * inLevel), ' ');
}

// ---- Adjustment and annotation ----

std::string_view declaredType(pugi::xml_node inDecl) {
  // The declaration's "type" attribute, such as "tns:ArrayOfProperty"; empty when the attribute is
  // absent.
  return inDecl.attribute("type").value();
}

// True when every child element is a property or item with at most two children, each named name
// or value, with case ignored; an element without children also counts. adjustRequest leaves such
// lists as they are.
bool isPropertyList(pugi::xml_node inElement) {
  for (pugi::xml_node theChild = firstChildElement(inElement); theChild;
       theChild = nextSiblingElement(theChild)) {
    if (!qfEqualsNoCase(theChild.name(), "property") && !qfEqualsNoCase(theChild.name(), "item"))
      return false;
    int theCount = 0;
    for (pugi::xml_node theField = firstChildElement(theChild); theField;
         theField = nextSiblingElement(theField)) {
      if (++theCount > 2 ||
          (!qfEqualsNoCase(theField.name(), "name") && !qfEqualsNoCase(theField.name(), "value")))
        return false;
    }
  }
  return true;
}

// Gives the null node when no declaration has that name; adjustRequest and annotateReply then
// return at once for that child, leaving its subtree unchanged.
pugi::xml_node declarationFor(const qfWSDL::ChildDeclarations& inDecls, const char* inName) {
  const auto theFound = inDecls.find(std::string_view(inName));
  return theFound == inDecls.end() ? pugi::xml_node() : theFound->second;
}

void replaceText(pugi::xml_node ioElement, const std::string& inText) {
  qfXMLUtil::setText(ioElement, inText.c_str());
}

} // namespace

// ---- Kinds ----

Kind markedKind(pugi::xml_node inElement) {
  // Names are matched without case, with aliases such as "number" and "s:int"; a missing or
  // unknown mark gives kind_unmarked, and the writer then guesses the kind.
  const pugi::xml_attribute theMark = inElement.attribute(kKindAttribute);
  if (!theMark)
    return kind_unmarked;
  static constexpr struct {
    const char* name;
    Kind kind;
  } kNames[] = {
      {"null", kind_null},       {"int", kind_int},         {"number", kind_int},
      {"s:int", kind_int},       {"uint", kind_uint},       {"s:unsignedInt", kind_uint},
      {"real", kind_real},       {"string", kind_string},   {"str", kind_string},
      {"s:string", kind_string}, {"boolean", kind_boolean}, {"s:boolean", kind_boolean},
      {"array", kind_array},     {"object", kind_object},   {"struct", kind_object},
  };
  const std::string_view theValue = theMark.value();
  for (const auto& theEntry : kNames)
    if (qfEqualsNoCase(theValue, theEntry.name))
      return theEntry.kind;
  return kind_unmarked;
}

const char* kindName(Kind inKind) {
  // Each name returned here is in markedKind's table and reads back as the same kind; "unknown" is
  // not, so setting kind_unmarked leaves the writer guessing.
  switch (inKind) {
  case kind_null:
    return "null";
  case kind_int:
    return "int";
  case kind_uint:
    return "uint";
  case kind_real:
    return "real";
  case kind_string:
    return "string";
  case kind_boolean:
    return "boolean";
  case kind_array:
    return "array";
  case kind_object:
    return "object";
  default:
    return "unknown";
  }
}

void setKind(pugi::xml_node ioElement, Kind inKind) {
  // An existing mark is overwritten, so setKind never adds a second kind attribute.
  pugi::xml_attribute theMark = ioElement.attribute(kKindAttribute);
  if (!theMark)
    theMark = ioElement.append_attribute(kKindAttribute);
  theMark.set_value(kindName(inKind));
}

// ---- Reading ----

ParseResult fromJSON(std::string_view inText, pugi::xml_node ioElement, bool inNestArrays,
                     bool inMarkKinds, const Limits& inLimits) {
  ParseResult theResult;
  if (inText.find('\0') != std::string_view::npos) {
    // The lexer and the tree both end texts at NUL; a body holding one cannot be read whole.
    theResult.failure = ParseFailure::syntax;
  } else {
    Reader theReader(inText, inNestArrays, inMarkKinds, inLimits);
    theResult = theReader.read(ioElement);
  }
  // On failure the partly built children are removed; attributes the reader set on ioElement
  // itself remain.
  if (!theResult)
    removeChildren(ioElement);
  return theResult;
}

std::string uncarriedCharacterText(uint32_t inCharacter) {
  return qfTextDecoding::uncarriedText(inCharacter);
}

std::string parseErrorMessage(const ParseResult& inResult) {
  // Syntax failures get the bare message even when they carry a detail; other failures have their
  // detail appended.
  if (inResult.failure == ParseFailure::syntax || inResult.detail.empty())
    return "Parse error";
  return "Parse error: " + inResult.detail;
}

// ---- Writing ----

void toJSON(pugi::xml_node inElement, std::string& ioText, int inIndentLevel) {
  // One open object or array: whether it is an object, its indent level (-1 for compact output),
  // the next child element to write, and how many children have been written. The stack stands in
  // for recursion, so deep trees do not deepen the call stack.
  struct Frame {
    bool object;
    int level;
    pugi::xml_node next;
    int count;
  };
  std::vector<Frame> theStack;

  // Writes a scalar, or opens a container and pushes its frame.
  auto theBegin = [&](pugi::xml_node inNode, int inLevel) {
    const Kind theKind = writtenKind(inNode);
    if (theKind != kind_array && theKind != kind_object) {
      writeScalar(theKind, inNode, ioText);
      return;
    }
    ioText += theKind == kind_object ? '{' : '[';
    theStack.push_back({theKind == kind_object, inLevel, firstChildElement(inNode), 0});
  };

  // A negative inIndentLevel selects compact output with no newlines or spaces; otherwise each
  // member goes on its own line, indented two spaces per level.
  theBegin(inElement, inIndentLevel < 0 ? -1 : inIndentLevel);
  while (!theStack.empty()) {
    Frame& theFrame = theStack.back();
    // Once all children are written, the closer goes on its own line only if something was
    // written, so empty containers come out as "{}" or "[]".
    if (!theFrame.next) {
      if (theFrame.level >= 0 && theFrame.count > 0)
        indent(ioText, theFrame.level);
      ioText += theFrame.object ? '}' : ']';
      theStack.pop_back();
      continue;
    }
    const pugi::xml_node theChild = theFrame.next;
    // next is advanced before theBegin because theBegin may push a frame and reallocate theStack,
    // after which theFrame must not be used.
    theFrame.next = nextSiblingElement(theChild);
    if (theFrame.count++ > 0)
      ioText += ',';
    // Example at level 0: an object with one int member a holding 1 is written as "{", a newline,
    // two spaces, "a": 1, a newline and "}".
    if (theFrame.level >= 0)
      indent(ioText, theFrame.level + 1);
    // Only objects write names; array items are written without their element names, and a
    // container's own text and attributes are not written.
    if (theFrame.object) {
      appendString(theChild.name(), ioText);
      ioText += theFrame.level >= 0 ? ": " : ":";
    }
    theBegin(theChild, theFrame.level < 0 ? -1 : theFrame.level + 1); // may grow theStack
  }
}

// ---- Adjustment ----

void adjustRequest(pugi::xml_node ioElement, const qfWSDL* inModel, pugi::xml_node inDecl,
                   RequestKind inKind) {
  // A missing model or declaration stops the walk here, so children whose names have no
  // declaration stay as they were read.
  if (!ioElement || !inModel || !inDecl)
    return;
  qfWSDL::ChildDeclarations theChildDecls;
  const qfWSDL::TypeCode theType = inModel->elementType(inDecl, theChildDecls);
  const std::string_view theTypeName = declaredType(inDecl);

  // A property list sent as a plain object is rewritten into the declared form:
  // <opts><color>red</color></opts> becomes
  // <opts><property><name>color</name><value>red</value></property></opts>. Only each child's own
  // text survives; its children and kind mark are dropped, and the rewritten children are not
  // walked further.
  if (theType == qfWSDL::type_array && qfEqualsNoCase(theTypeName, "tns:ArrayOfProperty") &&
      (inKind == request_jsonRpc || inKind == request_restJson) && !isPropertyList(ioElement)) {
    for (pugi::xml_node theChild = firstChildElement(ioElement); theChild;
         theChild = nextSiblingElement(theChild)) {
      const std::string theName = theChild.name();
      std::string theText;
      ownText(theChild, theText);
      theChild.set_name("property");
      removeChildren(theChild);
      theChild.remove_attribute(kKindAttribute);
      qfXMLUtil::addTextChild(theChild, "name", theName.c_str());
      qfXMLUtil::addTextChild(theChild, "value", theText.c_str());
    }
    return;
  }

  // For REST requests, an ObjRef string is turned into qfObjReference's internal form, and an
  // ObjectType given as a collection name is replaced by the type name from its kObjectType row;
  // an unknown collection is left unchanged.
  if ((inKind == request_restJson || inKind == request_restXml) && theType == qfWSDL::type_string) {
    std::string theText;
    if (ownText(ioElement, theText) && !theText.empty()) {
      if (qfEqualsNoCase(theTypeName, "tns:ObjRef")) {
        replaceText(ioElement, qfObjReference::internalForm(theText));
      } else if (qfEqualsNoCase(theTypeName, "tns:ObjectType")) {
        if (const auto theRow = qfObjReference::findTypeOfCollection(theText))
          replaceText(ioElement, std::string(kObjectType[*theRow][col_typeName]));
      }
    }
  }

  if (theChildDecls.empty())
    return;
  // Array items arrive named "item" or after the array member; they are renamed to the single
  // declared item name so that the recursion below finds their declaration.
  if (theType == qfWSDL::type_array && inKind != request_restXml) {
    qfAssert(theChildDecls.size() == 1);
    const std::string theItemName = theChildDecls.begin()->second.attribute("name").value();
    if (theChildDecls.size() == 1 && !theItemName.empty())
      for (pugi::xml_node theChild = firstChildElement(ioElement); theChild;
           theChild = nextSiblingElement(theChild))
        theChild.set_name(theItemName.c_str());
  }
  // This must follow the renaming, because each child's declaration is looked up by the child's
  // current name.
  for (pugi::xml_node theChild = firstChildElement(ioElement); theChild;
       theChild = nextSiblingElement(theChild))
    adjustRequest(theChild, inModel, declarationFor(theChildDecls, theChild.name()), inKind);
}

// ---- Annotation ----

void annotateReply(pugi::xml_node ioElement, const qfWSDL* inModel, pugi::xml_node inDecl,
                   RequestKind inKind) {
  if (!ioElement || !inModel || !inDecl)
    return;
  qfWSDL::ChildDeclarations theChildDecls;
  const qfWSDL::TypeCode theType = inModel->elementType(inDecl, theChildDecls);
  const std::string_view theTypeName = declaredType(inDecl);

  // When xsi:type names a derived type, the members of that type's extension sequence are added to
  // the child declarations, so members the base type lacks are annotated too.
  if (const pugi::xml_attribute theDerived = ioElement.attribute("xsi:type")) {
    const pugi::xml_node theBase = inModel->lookUpType(std::string_view(theDerived.value()), true);
    const pugi::xml_node theSequence =
        theBase ? qfXMLUtil::findPath(theBase, "s:complexContent/s:extension/s:sequence")
                : pugi::xml_node();
    if (theSequence) {
      qfWSDL::ChildDeclarations theExtra;
      inModel->elementType(theSequence, theExtra);
      theChildDecls.insert(theExtra.begin(), theExtra.end());
    }
  }

  // Only these types get a mark; strings and other types stay unmarked, and the writer then
  // guesses, which gives a string for an element without child elements.
  switch (theType) {
  case qfWSDL::type_int:
    setKind(ioElement, kind_int);
    break;
  case qfWSDL::type_uint:
    setKind(ioElement, kind_uint);
    break;
  case qfWSDL::type_boolean:
    setKind(ioElement, kind_boolean);
    break;
  case qfWSDL::type_array:
    setKind(ioElement, kind_array);
    break;
  case qfWSDL::type_structure:
    setKind(ioElement, kind_object);
    break;
  default:
    break;
  }

  // For REST JSON, each property whose name child has non-empty text and which has a value child
  // becomes an element named by that text and holding the value's text. The list is then marked
  // object, so it is written as {"color": "red"}. Entries lacking either part stay as they are,
  // and the rewritten children are not walked further.
  if (theType == qfWSDL::type_array && qfEqualsNoCase(theTypeName, "tns:ArrayOfProperty") &&
      inKind == request_restJson) {
    for (pugi::xml_node theChild = firstChildElement(ioElement); theChild;
         theChild = nextSiblingElement(theChild)) {
      std::string theName;
      const pugi::xml_node theValue = childElementNoCase(theChild, "value");
      if (!qfXMLUtil::getText(childElementNoCase(theChild, "name"), theName) || theName.empty() ||
          !theValue)
        continue;
      std::string theText;
      ownText(theValue, theText);
      removeChildren(theChild);
      theChild.set_name(theName.c_str());
      theChild.remove_attribute(kKindAttribute);
      theChild.append_child(pugi::node_pcdata).set_value(theText.c_str());
    }
    setKind(ioElement, kind_object);
    return;
  }

  // REST replies get the opposite string conversions: an ObjRef is written in restForm, and an
  // ObjectType type name is replaced by its collection from kObjectType.
  if ((inKind == request_restJson || inKind == request_restXml) && theType == qfWSDL::type_string) {
    std::string theText;
    if (ownText(ioElement, theText) && !theText.empty()) {
      if (qfEqualsNoCase(theTypeName, "tns:ObjRef")) {
        replaceText(ioElement, qfObjReference::restForm(theText));
      } else if (qfEqualsNoCase(theTypeName, "tns:ObjectType")) {
        if (const auto theRow = qfObjReference::findTypeOfTypeName(theText))
          replaceText(ioElement, std::string(kObjectType[*theRow][col_collection]));
      }
    }
  }

  // Children are walked after this element is marked; each looks up its declaration by name, and a
  // child with no declaration is left unmarked.
  for (pugi::xml_node theChild = firstChildElement(ioElement); theChild;
       theChild = nextSiblingElement(theChild))
    annotateReply(theChild, inModel, declarationFor(theChildDecls, theChild.name()), inKind);
}

} // namespace qfJSON
