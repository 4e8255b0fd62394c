/*
 * Reads and shapes SOAP XML for the gateway. It parses a request body under a nesting-depth limit
 * and inlines multi-reference elements (an element with href="#id" receives copies of the children
 * of the element carrying that id) within node and byte budgets, then removes the referenced
 * originals. It also finds the envelope prefix and the command element, and strips namespace
 * prefixes from element names. For replies, createEnvelope resets the reply document and returns
 * its Body, so it must come before writeFault or writeErrorElement add content. replyBody and
 * commandElement find the Body again by that same prefix.
 */
#include "qfws/styles/xmlSoap.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfXMLUtil.h"

namespace {

// XML parse failures are numbered 6000 plus pugixml's status, as REST bodies' syntax errors are.
constexpr int32_t kParseErrorBase = 6000;
constexpr char kEnvelopeSuffix[] = ":Envelope";
// sizeof counts the terminating NUL, so subtracting one gives the length of ":Envelope".
constexpr size_t kEnvelopeSuffixLength = sizeof(kEnvelopeSuffix) - 1;

// The error text names the offending element.
[[noreturn]] void throwInvalidXML(pugi::xml_node inElement) {
  throw qfException(qfErr_invalidXML, kTextInvalidXML, 'x', inElement.name());
}

// Walks up through the parents of inNode, so the result is true when inCandidate is inNode itself
// or encloses it. The walk ends past the document node, whose parent is null.
bool isAncestorOrSelf(pugi::xml_node inCandidate, pugi::xml_node inNode) {
  for (pugi::xml_node node = inNode; node; node = node.parent())
    if (node == inCandidate)
      return true;
  return false;
}

// What copying a subtree costs: its nodes, and the bytes of its names, values and attributes.
struct CopyCost {
  size_t nodes = 0;
  size_t bytes = 0;
};

// Counts the node and every descendant. Text nodes count with an empty name and their text as
// value; for example, <a x="1">hi</a> costs 2 nodes and 5 bytes.
CopyCost copyCost(pugi::xml_node inNode) {
  CopyCost cost;
  qfXMLUtil::walkTree(
      inNode,
      [&](pugi::xml_node inVisited) {
        ++cost.nodes;
        cost.bytes += std::strlen(inVisited.name()) + std::strlen(inVisited.value());
        for (pugi::xml_attribute attribute : inVisited.attributes())
          cost.bytes += std::strlen(attribute.name()) + std::strlen(attribute.value());
        return true;
      },
      [](pugi::xml_node) {});
  return cost;
}

} // namespace

namespace xmlSoap {

// Drops a trailing "?" suffix made only of digits, tabs and blanks: "<x/>?12" becomes "<x/>", and
// a lone trailing "?" is cut too. Any other character after the last "?" leaves the body as it is.
void cutQuerySuffix(std::string& ioBody) {
  const size_t mark = ioBody.rfind('?');
  if (mark == std::string::npos)
    return;
  for (size_t i = mark + 1; i < ioBody.size(); ++i) {
    const char character = ioBody[i];
    if (!(character >= '0' && character <= '9') && character != '\t' && character != ' ')
      return;
  }
  ioBody.resize(mark);
}

void parseRequest(const std::string& inBody, pugi::xml_document& outDocument) {
  const pugi::xml_parse_result result = qfXMLUtil::loadText(outDocument, inBody);
  if (!result)
    throw qfException(kParseErrorBase + static_cast<int32_t>(result.status), result.description());
  // depth counts the open elements on the current branch. The first element past kMaxDepth is
  // kept, and the enter callback returns false once one is found.
  int depth = 0;
  pugi::xml_node tooDeep;
  qfXMLUtil::walkTree(
      outDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() != pugi::node_element)
          return true;
        if (++depth > kMaxDepth && !tooDeep)
          tooDeep = inNode;
        return !tooDeep;
      },
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element)
          --depth;
      });
  if (tooDeep)
    throwInvalidXML(tooDeep);
}

// Four times the body length, capped at kMaxReferenceBytes and never below kMinReferenceBytes. The
// comparison against a quarter of the cap keeps 4 * inBodyLength from overflowing.
size_t referenceByteBudget(size_t inBodyLength) {
  const size_t proportional =
      inBodyLength > kMaxReferenceBytes / 4 ? kMaxReferenceBytes : 4 * inBodyLength;
  return std::max(kMinReferenceBytes, proportional);
}

void resolveMultiReferences(pugi::xml_document& ioDocument, size_t inByteBudget) {
  // The first walk maps each id value to its element and records the elements in document order
  // for the removal pass.
  std::map<std::string, pugi::xml_node> cache;
  std::vector<pugi::xml_node> registered; // document order
  qfXMLUtil::walkTree(
      ioDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element) {
          if (pugi::xml_attribute id = inNode.attribute("id")) {
            qfAssert(cache.find(id.value()) == cache.end());
            cache[id.value()] = inNode;
            registered.push_back(inNode);
          }
        }
        return true;
      },
      [](pugi::xml_node) {});
  if (cache.empty())
    return;

  // The totals run over all references in the document, so the budgets bound the whole expansion,
  // not each reference.
  CopyCost added;
  qfXMLUtil::walkTree(
      ioDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() != pugi::node_element)
          return true;
        pugi::xml_attribute href = inNode.attribute("href");
        if (!href)
          return true;
        // An href that does not start with "#", or names no registered id, is left as it is.
        const char* value = href.value();
        qfAssert(value[0] == '#');
        if (value[0] != '#')
          return true;
        auto target = cache.find(value + 1);
        qfAssert(target != cache.end());
        if (target == cache.end())
          return true;
        // A reference to itself or to an enclosing element would copy itself without end.
        if (isAncestorOrSelf(target->second, inNode))
          throwInvalidXML(inNode);
        // The cost is counted before each copy, so nothing past the budget is ever made.
        for (pugi::xml_node child : target->second.children()) {
          const CopyCost cost = copyCost(child);
          added.nodes += cost.nodes;
          added.bytes += cost.bytes;
          if (added.nodes > kMaxReferenceNodes || added.bytes > inByteBudget)
            throw ReferencesTooLarge(qfErr_invalidXML, kTextInvalidXML, 'x', inNode.name());
          inNode.append_copy(child);
        }
        return true;
      },
      [](pugi::xml_node) {});

  // Only the element an id was registered under last is removed; later (inner) elements go
  // first, so no removal touches a node that an earlier removal already freed.
  for (auto element = registered.rbegin(); element != registered.rend(); ++element) {
    auto entry = cache.find(element->attribute("id").value());
    if (entry != cache.end() && entry->second == *element)
      element->parent().remove_child(*element);
  }
}

// Takes the prefix from a root element name ending in ":Envelope", ignoring case; for example,
// "S:Envelope" gives "S". An empty document, or any other root, gives "soap".
std::string envelopePrefix(const pugi::xml_document& inRequest) {
  const std::string_view name = inRequest.document_element().name();
  if (name.size() >= kEnvelopeSuffixLength &&
      qfEqualsNoCase(name.substr(name.size() - kEnvelopeSuffixLength), kEnvelopeSuffix))
    return std::string(name.substr(0, name.size() - kEnvelopeSuffixLength));
  return "soap";
}

// Resetting discards everything the reply held. The namespace declarations are added only for SOAP
// replies, and xmlRestStyle passes false. Returns the new Body element.
pugi::xml_node createEnvelope(pugi::xml_document& ioReply, const std::string& inPrefix,
                              bool inSoap) {
  ioReply.reset();
  pugi::xml_node declaration = ioReply.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node envelope = ioReply.append_child((inPrefix + kEnvelopeSuffix).c_str());
  if (inSoap) {
    envelope.append_attribute(("xmlns:" + inPrefix).c_str()) = kEnvelopeNamespace;
    envelope.append_attribute("xmlns:xsi") = kSchemaInstanceNamespace;
    envelope.append_attribute("xmlns:xsd") = kSchemaNamespace;
  }
  return envelope.append_child((inPrefix + ":Body").c_str());
}

// Gives a null node when the reply has no Envelope or Body under this prefix.
pugi::xml_node replyBody(const pugi::xml_document& inReply, const std::string& inPrefix) {
  return inReply.child((inPrefix + kEnvelopeSuffix).c_str()).child((inPrefix + ":Body").c_str());
}

pugi::xml_node commandElement(const pugi::xml_document& inRequest, const std::string& inPrefix) {
  pugi::xml_node body =
      inRequest.child((inPrefix + kEnvelopeSuffix).c_str()).child((inPrefix + ":Body").c_str());
  // Whitespace, comments and other non-element children of Body are skipped.
  return body.find_child([](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; });
}

// Keeps the part of each element name after its last colon, so "a:b:c" becomes "c". Attribute
// names are not changed.
void stripPrefixes(pugi::xml_node ioElement) {
  qfXMLUtil::walkTree(
      ioElement,
      [](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element) {
          const char* name = inNode.name();
          if (const char* colon = std::strrchr(name, ':'))
            inNode.set_name(std::string(colon + 1).c_str());
        }
        return true;
      },
      [](pugi::xml_node) {});
}

// faultcode is always the prefix with ":Client". The message appears both in faultstring and in
// the details next to the numeric error code.
void writeFault(pugi::xml_node ioBody, const std::string& inPrefix, const qfErrorMessage& inError) {
  const std::string text = inError.getText();
  const std::string code = std::to_string(inError.errorValue());
  pugi::xml_node fault = ioBody.append_child((inPrefix + ":Fault").c_str());
  qfXMLUtil::addTextChild(fault, "faultcode", (inPrefix + ":Client").c_str());
  qfXMLUtil::addTextChild(fault, "faultstring", text.c_str());
  pugi::xml_node details = fault.append_child("detail").append_child("qffaultdetails");
  qfXMLUtil::addTextChild(details, "message", text.c_str());
  qfXMLUtil::addTextChild(details, "errorcode", code.c_str());
}

void writeErrorElement(pugi::xml_node ioBody, const qfErrorMessage& inError) {
  const std::string text = inError.getText();
  const std::string code = std::to_string(inError.errorValue());
  pugi::xml_node error = ioBody.append_child("error");
  pugi::xml_node codeElement = qfXMLUtil::addTextChild(error, "code", code.c_str());
  // The type attribute lets the JSON writer emit the code as a number; XML output drops it.
  codeElement.append_attribute("type") = "int";
  qfXMLUtil::addTextChild(error, "message", text.c_str());
}

} // namespace xmlSoap
