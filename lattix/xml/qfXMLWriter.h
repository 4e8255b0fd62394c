// XML writers: one interface, two destinations.
//
// qfXMLWriter is the event interface every producer of XML in the system writes to
// (start element, attribute, text, end element, ...). qfXMLTinyWriter turns the events into
// nodes of a pugixml tree; qfXMLNetWriter turns them into the XML token stream that carries
// trees inside net-object payloads. qfXMLUtil::readXMLTokenStream replays such a stream into
// a tree, and qfXMLUtil::writeXMLNode feeds a tree to any writer.
//
// The XML token stream: a sequence of tokens, each a one-byte code followed by its fields.
// Strings are NUL-terminated; a flag is one byte (0 or 1; any non-zero byte reads as 1).
//
//   code  token                             fields
//   0     end of stream                     -
//   1     document node                     name
//   2     declaration                       version, encoding, standalone
//   3     comment                           text
//   4     start element                     name
//   5     end element                       -
//   6     attribute of the current element  name, value
//   7     text                              CDATA flag, text
//   8     unknown node (raw markup)         text (the markup between "<" and ">")
//
// How pugixml node kinds map onto tokens:
//
//   pugixml node       token written (writeXMLNode)       node built on replay (tiny writer)
//   node_document      its children only, no token         token 1 builds nothing: pugixml has
//                                                          no nested documents
//   node_element       4, 6 per attribute, children, 5     node_element
//   node_pcdata        7 with flag 0                       node_pcdata (empty texts are dropped)
//   node_cdata         7 with flag 1                       node_cdata (empty texts are dropped)
//   node_comment       3                                   node_comment
//   node_declaration   2 (attributes version, encoding,    node_declaration holding the non-empty
//                      standalone; absent ones empty)      values; dropped below an element,
//                                                          where pugixml allows none
//   node_doctype       8 "!DOCTYPE " + value               node_doctype when the text starts with
//                                                          "!DOCTYPE " and the current node is
//                                                          the document
//   node_pi            8 "?" + name [+ " " + value] + "?", any other token 8: node_pi without a
//                      or the value alone when the name    name whose value is the raw markup
//                      is empty (raw markup from a replay)
//
// Replaying a stream written from a tree therefore rebuilds the same tree, and writing that
// tree again gives the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

class qfNetWriter;

// Token codes of the XML token stream.
enum qfXMLToken : uint8_t {
  xtok_end = 0,
  xtok_document = 1,
  xtok_declaration = 2,
  xtok_comment = 3,
  xtok_startElement = 4,
  xtok_endElement = 5,
  xtok_attribute = 6,
  xtok_text = 7,
  xtok_unknown = 8,
};

// The event interface. Texts are NUL-terminated; nullptr stands for an absent value and is
// otherwise treated as the empty text.
class qfXMLWriter {
public:
  qfXMLWriter() = default;
  qfXMLWriter(const qfXMLWriter&) = delete;
  qfXMLWriter& operator=(const qfXMLWriter&) = delete;
  virtual ~qfXMLWriter() = default;

  // An XML declaration. Absent values: the tree writer uses "1.0", "utf-8" and no standalone;
  // the net writer writes empty texts.
  virtual void declaration(const char* inVersion, const char* inEncoding,
                           const char* inStandalone) = 0;
  // The end of the document (the net writer's end token).
  virtual void endDocument() = 0;
  // A new element below the current node; it becomes the current node.
  virtual void startElement(const char* inName) = 0;
  // Closes the current element; its parent becomes the current node.
  virtual void endElement() = 0;
  // A text node (a CDATA section when inCDATA). The tree writer drops empty texts.
  virtual void text(const char* inText, bool inCDATA) = 0;
  // Sets an attribute of the current element, replacing a value it already has.
  virtual void attribute(const char* inName, const char* inValue) = 0;
  virtual void comment(const char* inText) = 0;
  // A nested document node (see the mapping above).
  virtual void documentNode(const char* inName) = 0;
  // Raw markup, the text between "<" and ">" (document type declarations, processing
  // instructions and anything else that is not an element).
  virtual void unknown(const char* inText) = 0;

  // Start, text, end.
  void elementWithText(const char* inName, const char* inText, bool inCDATA = false);
  // Start, attribute type="boolean", text "1" or "0", end.
  void elementWithBool(const char* inName, bool inValue);
  // Start and attribute type=inKind; the element stays open for its content.
  void elementWithKind(const char* inName, const char* inKind);
  // declaration() with every value absent.
  void declarationWithDefaults() { declaration(nullptr, nullptr, nullptr); }
};

// Builds nodes below a pugixml node. The writer holds node handles only: the tree must
// outlive it. A writer placed on a null node does nothing. Closing the node the writer was
// placed on (one end element too many) leaves the writer without a current node, so an
// unbalanced stream can never write outside the subtree it was given.
class qfXMLTinyWriter : public qfXMLWriter {
public:
  explicit qfXMLTinyWriter(pugi::xml_node ioNode);
  ~qfXMLTinyWriter() override;

  void declaration(const char* inVersion, const char* inEncoding,
                   const char* inStandalone) override;
  void endDocument() override {}
  void startElement(const char* inName) override;
  void endElement() override;
  void text(const char* inText, bool inCDATA) override;
  void attribute(const char* inName, const char* inValue) override;
  void comment(const char* inText) override;
  void documentNode(const char* inName) override;
  void unknown(const char* inText) override;

  // The node new content goes to; null when there is none.
  pugi::xml_node currentNode() const { return itsCurrent; }

private:
  // Finding an attribute to replace is a scan of the element's attributes; an element that
  // collects many attributes gets a hash index so that a long stream stays linear.
  using AttributeIndex = std::unordered_map<std::string_view, pugi::xml_attribute>;
  static constexpr int kIndexThreshold = 16;

  pugi::xml_node itsRoot;
  pugi::xml_node itsCurrent;
  // One entry per open element (the root first); null until the element needs an index.
  std::vector<std::unique_ptr<AttributeIndex>> itsIndexes;
};

// Writes the token stream into a net writer it does not own. The end token is written
// exactly once: by endDocument(), or by the destructor when nobody called it. After the end
// token every call is ignored. Write failures of the net writer (a full fixed buffer, no
// memory) propagate from the calls; the destructor logs them instead.
class qfXMLNetWriter : public qfXMLWriter {
public:
  explicit qfXMLNetWriter(qfNetWriter& ioWriter) : itsWriter(ioWriter) {}
  ~qfXMLNetWriter() override;

  void declaration(const char* inVersion, const char* inEncoding,
                   const char* inStandalone) override;
  void endDocument() override;
  void startElement(const char* inName) override;
  void endElement() override;
  void text(const char* inText, bool inCDATA) override;
  void attribute(const char* inName, const char* inValue) override;
  void comment(const char* inText) override;
  void documentNode(const char* inName) override;
  void unknown(const char* inText) override;

  bool isEnded() const { return itsEnded; }

private:
  qfNetWriter& itsWriter;
  bool itsEnded = false;
};
