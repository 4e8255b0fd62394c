/*
 * Turns a SOAP request into a command and wraps answers back into an envelope. cutQuerySuffix
 * works on the raw text, and parseRequest parses it and refuses element nesting beyond kMaxDepth.
 * The other request helpers work on the parsed document: resolveMultiReferences inlines href="#id"
 * references and removes the id elements, envelopePrefix and commandElement find the caller's
 * prefix and the first element of its body, and stripPrefixes drops element prefixes. For the
 * reply, createEnvelope builds the envelope and returns its body, into which writeFault or
 * writeErrorElement put a failure. Failures leave as qfException.
 */
#include "qfws/xmlSoap.h"

#include <cstring>
#include <map>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfXMLUtil.h"

namespace {

// Parse errors are reported as this base plus pugixml's status, so tests can expect 6000 +
// pugi::status_end_element_mismatch.
constexpr int32_t kParseErrorBase = 6000;
constexpr char kEnvelopeSuffix[] = ":Envelope";
// sizeof counts the terminating zero, so this is the 9 characters of ":Envelope".
constexpr size_t kEnvelopeSuffixLength = sizeof(kEnvelopeSuffix) - 1;

// The offending element's name goes into the message. The tests expect error value 2049 from the
// depth and reference refusals that use this.
[[noreturn]] void throwInvalidXML(pugi::xml_node inElement) {
  throw qfException(qfErr_invalidXML, kTextInvalidXML, 'x', inElement.name());
}

// Follows parents from inNode up to the document and is true when inCandidate is inNode itself or
// encloses it.
bool isAncestorOrSelf(pugi::xml_node inCandidate, pugi::xml_node inNode) {
  for (pugi::xml_node theNode = inNode; theNode; theNode = theNode.parent())
    if (theNode == inCandidate)
      return true;
  return false;
}

// Counts every node walkTree visits from inNode, text nodes included. The enter callback always
// returns true, so the whole subtree is walked.
size_t countNodes(pugi::xml_node inNode) {
  size_t theCount = 0;
  qfXMLUtil::walkTree(
      inNode, [&](pugi::xml_node) { return ++theCount, true; }, [](pugi::xml_node) {});
  return theCount;
}

} // namespace

namespace xmlSoap {

// For "<a/>?12345" the last '?' is at index 4 and only digits follow it, so the body is cut to
// "<a/>". "<a/>?12a" stays as it is, because 'a' is neither a digit, a space nor a tab. A '?' with
// nothing after it is cut as well.
void cutQuerySuffix(std::string& ioBody) {
  const size_t theMark = ioBody.rfind('?');
  if (theMark == std::string::npos)
    return;
  for (size_t i = theMark + 1; i < ioBody.size(); ++i) {
    const char theChar = ioBody[i];
    if (!(theChar >= '0' && theChar <= '9') && theChar != '\t' && theChar != ' ')
      return;
  }
  ioBody.resize(theMark);
}

void parseRequest(const std::string& inBody, pugi::xml_document& outDocument) {
  const pugi::xml_parse_result theResult = qfXMLUtil::loadText(outDocument, inBody);
  // Adding the status to kParseErrorBase keeps parse failures apart from other error values.
  if (!theResult)
    throw qfException(kParseErrorBase + static_cast<int32_t>(theResult.status),
                      theResult.description());
  // The enter callback counts element depth and remembers the first element deeper than kMaxDepth,
  // and returning false from then on stops the walk. The leave callback undoes the count for each
  // element left. Nodes that are not elements are neither counted nor stop the walk.
  int theDepth = 0;
  pugi::xml_node theTooDeep;
  qfXMLUtil::walkTree(
      outDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() != pugi::node_element)
          return true;
        if (++theDepth > kMaxDepth && !theTooDeep)
          theTooDeep = inNode;
        return !theTooDeep;
      },
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element)
          --theDepth;
      });
  if (theTooDeep)
    throwInvalidXML(theTooDeep);
}

// Works in three passes, so that all copying is done before any id element is removed: collect the
// id elements, expand the references, then delete. theAdded counts copied nodes over the whole
// document, so many small references use up the same kMaxReferenceNodes as one large one.
void resolveMultiReferences(pugi::xml_document& ioDocument) {
  std::map<std::string, pugi::xml_node> theCache;
  std::vector<pugi::xml_node> theRegistered; // document order
  qfXMLUtil::walkTree(
      ioDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element) {
          // A later element with the same id replaces the earlier one in theCache, while both stay
          // in theRegistered. Only the later one is ever copied from or removed.
          if (pugi::xml_attribute theId = inNode.attribute("id")) {
            qfAssert(theCache.find(theId.value()) == theCache.end());
            theCache[theId.value()] = inNode;
            theRegistered.push_back(inNode);
          }
        }
        return true;
      },
      [](pugi::xml_node) {});
  // Without any id nothing can be resolved, and every href stays as it is.
  if (theCache.empty())
    return;

  size_t theAdded = 0;
  qfXMLUtil::walkTree(
      ioDocument,
      [&](pugi::xml_node inNode) {
        if (inNode.type() != pugi::node_element)
          return true;
        pugi::xml_attribute theHref = inNode.attribute("href");
        if (!theHref)
          return true;
        const char* theValue = theHref.value();
        qfAssert(theValue[0] == '#');
        // A value without '#', or one naming an id that is not registered, leaves the element
        // unchanged.
        if (theValue[0] != '#')
          return true;
        auto theTarget = theCache.find(theValue + 1);
        qfAssert(theTarget != theCache.end());
        if (theTarget == theCache.end())
          return true;
        // A reference to itself or to an enclosing element would copy itself without end.
        if (isAncestorOrSelf(theTarget->second, inNode))
          throwInvalidXML(inNode);
        // Copies go after the element's existing children. The walk reaches them later, so
        // references inside a copy are resolved as well.
        for (pugi::xml_node theChild : theTarget->second.children()) {
          theAdded += countNodes(theChild);
          // The limit is checked before append_copy, so the copy that would pass
          // kMaxReferenceNodes is never made.
          if (theAdded > kMaxReferenceNodes)
            throwInvalidXML(inNode);
          inNode.append_copy(theChild);
        }
        return true;
      },
      [](pugi::xml_node) {});

  // Only the element an id was registered under last is removed; later (inner) elements go
  // first, so no removal touches a node that an earlier removal already freed.
  for (auto theElement = theRegistered.rbegin(); theElement != theRegistered.rend(); ++theElement) {
    auto theEntry = theCache.find(theElement->attribute("id").value());
    if (theEntry != theCache.end() && theEntry->second == *theElement)
      theElement->parent().remove_child(*theElement);
  }
}

// For "SOAP-ENV:Envelope" the last 9 characters match ":Envelope", so "SOAP-ENV" is returned, and
// "SOAP:ENVELOPE" gives "SOAP" because case is ignored. A root of exactly ":Envelope" gives an
// empty prefix, and a root without the suffix, such as "Envelope" with only 8 characters, falls
// back to "soap".
std::string envelopePrefix(const pugi::xml_document& inRequest) {
  const std::string_view theName = inRequest.document_element().name();
  if (theName.size() >= kEnvelopeSuffixLength &&
      qfEqualsNoCase(theName.substr(theName.size() - kEnvelopeSuffixLength), kEnvelopeSuffix))
    return std::string(theName.substr(0, theName.size() - kEnvelopeSuffixLength));
  return "soap";
}

pugi::xml_node createEnvelope(pugi::xml_document& ioReply, const std::string& inPrefix,
                              bool inSoap) {
  // reset discards everything ioReply held, so nodes taken from it earlier no longer refer to
  // anything.
  ioReply.reset();
  pugi::xml_node theDeclaration = ioReply.append_child(pugi::node_declaration);
  theDeclaration.append_attribute("version") = "1.0";
  theDeclaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node theEnvelope = ioReply.append_child((inPrefix + kEnvelopeSuffix).c_str());
  // Without inSoap only the declaration, the envelope and the body are written, with no namespace
  // declarations.
  if (inSoap) {
    theEnvelope.append_attribute(("xmlns:" + inPrefix).c_str()) = kEnvelopeNamespace;
    theEnvelope.append_attribute("xmlns:xsi") = kSchemaInstanceNamespace;
    theEnvelope.append_attribute("xmlns:xsd") = kSchemaNamespace;
  }
  return theEnvelope.append_child((inPrefix + ":Body").c_str());
}

// Names are matched exactly, so a prefix or case other than the one the envelope was built with
// gives a null node.
pugi::xml_node replyBody(const pugi::xml_document& inReply, const std::string& inPrefix) {
  return inReply.child((inPrefix + kEnvelopeSuffix).c_str()).child((inPrefix + ":Body").c_str());
}

// Text, comments and other nodes that are not elements are skipped. A missing envelope or body, or
// a body without elements, gives a null node.
pugi::xml_node commandElement(const pugi::xml_document& inRequest, const std::string& inPrefix) {
  pugi::xml_node theBody =
      inRequest.child((inPrefix + kEnvelopeSuffix).c_str()).child((inPrefix + ":Body").c_str());
  return theBody.find_child(
      [](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; });
}

// Only element names change; attributes, xmlns:prefix declarations included, keep their names.
// Everything up to the last colon goes, so "a:b:c" becomes "c". The rest of the name is copied
// into a std::string first because theColon points into the node's current name, which set_name
// replaces.
void stripPrefixes(pugi::xml_node ioElement) {
  qfXMLUtil::walkTree(
      ioElement,
      [](pugi::xml_node inNode) {
        if (inNode.type() == pugi::node_element) {
          const char* theName = inNode.name();
          if (const char* theColon = std::strrchr(theName, ':'))
            inNode.set_name(std::string(theColon + 1).c_str());
        }
        return true;
      },
      [](pugi::xml_node) {});
}

// faultcode is always Client under the reply's prefix. The error text goes both into faultstring
// and into detail/qffaultdetails/message, and the error value into errorcode.
void writeFault(pugi::xml_node ioBody, const std::string& inPrefix, const qfErrorMessage& inError) {
  const std::string theText = inError.getText();
  const std::string theCode = std::to_string(inError.errorValue());
  pugi::xml_node theFault = ioBody.append_child((inPrefix + ":Fault").c_str());
  qfXMLUtil::addTextChild(theFault, "faultcode", (inPrefix + ":Client").c_str());
  qfXMLUtil::addTextChild(theFault, "faultstring", theText.c_str());
  pugi::xml_node theDetails = theFault.append_child("detail").append_child("qffaultdetails");
  qfXMLUtil::addTextChild(theDetails, "message", theText.c_str());
  qfXMLUtil::addTextChild(theDetails, "errorcode", theCode.c_str());
}

// Puts the error into a plain error element, with a code typed int and a message, and no SOAP
// fault around it.
void writeErrorElement(pugi::xml_node ioBody, const qfErrorMessage& inError) {
  const std::string theText = inError.getText();
  const std::string theCode = std::to_string(inError.errorValue());
  pugi::xml_node theError = ioBody.append_child("error");
  pugi::xml_node theCodeElement = qfXMLUtil::addTextChild(theError, "code", theCode.c_str());
  theCodeElement.append_attribute("type") = "int";
  qfXMLUtil::addTextChild(theError, "message", theText.c_str());
}

} // namespace xmlSoap
