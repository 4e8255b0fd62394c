// The XML toolkit around pugixml trees: the token stream in both directions, the XML text
// printer with the system's own encoding, and the small element helpers (path lookup, text,
// boolean and attribute values).
//
// Every operation works on a tree owned by one caller; nothing here is shared or locked.
// Nothing here recurses over the tree, so deep trees cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

class qfNetReader;
class qfXMLWriter;

namespace qfXMLUtil {

// Elements nested deeper than this in a token stream are refused (error 2049). No reply of
// the central server comes near it; the bound keeps trees built from outside input shallow
// enough for code that does recurse (pugixml's own node removal among it).
inline constexpr int kMaxTokenStreamDepth = 512;

// Visits inNode and every node below it in document order without recursion: inEnter(node)
// before a node's children, inLeave(node) after them. inEnter returns false to skip the
// node's children (inLeave is still called).
template <typename Enter, typename Leave>
void walkTree(pugi::xml_node inNode, Enter&& inEnter, Leave&& inLeave) {
  if (!inNode)
    return;
  pugi::xml_node theNode = inNode;
  for (;;) {
    if (inEnter(theNode)) {
      if (pugi::xml_node theChild = theNode.first_child()) {
        theNode = theChild;
        continue;
      }
    }
    for (;;) {
      inLeave(theNode);
      if (theNode == inNode)
        return;
      if (pugi::xml_node theNext = theNode.next_sibling()) {
        theNode = theNext;
        break;
      }
      theNode = theNode.parent();
    }
  }
}

// ---- Token stream ----

// Replays an XML token stream from the reader into ioTarget (appending below it) until the
// end token. Unknown token codes are skipped without fields. A truncated stream throws the
// reader's std::out_of_range; elements nested deeper than kMaxTokenStreamDepth throw
// qfException 2049 "Invalid XML in element <$x>". On any failure the nodes this call
// appended are removed again and attributes it set on ioTarget are restored, so the caller
// never sees half a stream.
void readXMLTokenStream(qfNetReader& ioReader, pugi::xml_node ioTarget);

// Feeds inNode and everything below it to the writer (see qfXMLWriter.h for the mapping of
// node kinds). A document node contributes its children. Does not end the document.
void writeXMLNode(pugi::xml_node inNode, qfXMLWriter& ioWriter);
// Feeds the children of inNode, in order.
void writeXMLChildren(pugi::xml_node inNode, qfXMLWriter& ioWriter);

// The raw markup of a doctype or processing-instruction node, as token 8 carries it and the
// printer writes it between "<" and ">".
std::string unknownText(pugi::xml_node inNode);

// ---- XML text ----

// Parses an XML text received from outside (a request body, already brought into our text by
// qfTextDecoding) into outDocument, keeping texts one byte per character. The parser's own
// expansion of references is not used, since it writes every character reference as UTF-8;
// the references are expanded here instead, in texts and attribute values: "&lt;", "&gt;",
// "&amp;", "&quot;", "&apos;" and a character reference to U+0001..U+00FF each become that one
// character, and anything else beginning with "&" is kept as it stands. A character reference
// to NUL or above U+00FF throws qfException 293 (invalid argument) with the text "The character
// U+4E2D cannot be carried; texts hold the characters U+0001 to U+00FF only.", the refusal of
// the raw character. White space is kept, CDATA sections are read, comments dropped. Returns
// the parser's result; a syntax error is the caller's to report.
pugi::xml_parse_result loadText(pugi::xml_document& outDocument, std::string_view inText);

// True when inName (UTF-8) is an XML name: a name start character (letter, "_", ":" and the
// other ranges of the XML rules) followed by name characters (also digits, "-", ".", ...).
// Texts that become element or attribute names (JSON keys, say) are checked with it.
bool isXMLName(std::string_view inName);

// Appends inText encoded for XML text and attribute values:
//  - "&#x" + one to six hexadecimal digits + ";" (a character reference) naming a character
//    XML allows is copied unchanged; with inReplaceControls, one naming a control character
//    (C0 other than tab, line feed and carriage return, DEL, C1) becomes "?"; any other "&"
//    becomes "&amp;";
//  - "<", ">", double quote and apostrophe become "&lt;", "&gt;", "&quot;", "&apos;";
//  - printable ASCII other than the backslash is copied;
//  - with inReplaceControls, control characters other than tab, line feed and carriage
//    return become "?";
//  - every other byte (tab, line feed, carriage return, the other control characters,
//    backslash, DEL, every byte of 0x80 and above) becomes "&#x" + two upper-case
//    hexadecimal digits + ";". UTF-8 text is thus written byte by byte: "é" is "&#xC3;&#xA9;".
void appendEncoded(std::string_view inText, std::string& outText, bool inReplaceControls);

// Prints trees as XML text. Element and attribute names are written as they stand once they
// pass isXMLName; a name that does not is refused with qfException 2049 "Invalid XML in
// element <$x>" naming it. Comments get a blank between two hyphens and after a final one, so
// that they cannot end early; raw markup is written as it stands; attribute values and texts
// are encoded with appendEncoded. An element
// without children is closed with " />". When indenting, every element start (the first
// one too) and every end tag of an element that holds child elements begins a new line
// indented by two spaces per depth. A CDATA text containing "]]>" is split into two sections
// so that it cannot end the section early.
class simpleXmlPrinter {
public:
  simpleXmlPrinter(bool inReplaceControls, bool inSkipAttributes, bool inIndent)
      : itsReplaceControls(inReplaceControls), itsSkipAttributes(inSkipAttributes),
        itsIndent(inIndent) {}

  // Appends the XML text of inNode and everything below it to outText. A document node
  // prints its children.
  void print(pugi::xml_node inNode, std::string& outText);

  int depth() const { return itsDepth; }

private:
  void enter(pugi::xml_node inNode, std::string& outText);
  void leave(pugi::xml_node inNode, std::string& outText);
  void newLine(std::string& outText) const;

  bool itsReplaceControls;
  bool itsSkipAttributes;
  bool itsIndent;
  int itsDepth = 0;
};

// Shorthand for one simpleXmlPrinter run.
void printXML(pugi::xml_node inNode, std::string& outText, bool inReplaceControls = false,
              bool inSkipAttributes = false, bool inIndent = false);

// ---- Element helpers ----

// The element reached from inElement by following a slash-separated path of child element
// names ("a/b/c"), taking the first child of each name; null when a step has no match. A
// path that is empty, begins with "/" or holds an empty piece finds nothing and is reported
// as a failed invariant.
pugi::xml_node findPath(pugi::xml_node inElement, std::string_view inPath);

// Replaces the text of the element's first child when that is a text node (plain or CDATA),
// else appends a text node.
void setText(pugi::xml_node ioElement, const char* inText);

// The text of the element's first child; false when the element is null or its first child
// is not a text node. With a non-zero inMaxLength a longer text throws
// qf::ex::InvalidArgument "'<name>' must not exceed <max> characters" (lengths in bytes).
bool getText(pugi::xml_node inElement, std::string& outText, size_t inMaxLength = 0);

// getText, or inDefault when the element has no text (the length check still throws).
std::string childText(pugi::xml_node inElement, std::string_view inDefault, size_t inMaxLength = 0);

// Appends an element named inName holding a text node, also when the text is empty (so the
// element prints as <name></name>). Returns the new element.
pugi::xml_node addTextChild(pugi::xml_node ioElement, const char* inName, const char* inText);

// The boolean an element stands for: inDefault for a null element; true for an element
// without children; for an element whose only child is a text, true for "1", "t", "true"
// and false for "0", "f", "false" (ASCII case ignored). Anything else throws qfException
// 2049 "Invalid XML in element <$x>".
bool boolValue(pugi::xml_node inElement, bool inDefault);

// The attribute's value, or inDefault when the element has no such attribute.
std::string attributeOr(pugi::xml_node inElement, const char* inName, std::string_view inDefault);

// The attribute read as a decimal integer (leading blanks and a sign allowed, reading stops
// at the first non-digit), or inDefault when it is absent, has no digits or does not fit.
int intAttribute(pugi::xml_node inElement, const char* inName, int inDefault);

} // namespace qfXMLUtil
