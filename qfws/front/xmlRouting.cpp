#include "qfws/front/xmlRouting.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"

namespace xmlRouting {

namespace {

const std::string* findHeader(const qfHTTP::Headers& inHeaders, std::string_view inName) {
  const auto it = inHeaders.find(inName);
  return it == inHeaders.end() ? nullptr : &it->second;
}

// A port from 1 to 65535, or 0.
uint16_t parsePort(std::string_view inText) {
  unsigned theValue = 0;
  const auto [end, error] = std::from_chars(inText.data(), inText.data() + inText.size(), theValue);
  if (error != std::errc() || end != inText.data() + inText.size() || inText.empty() ||
      theValue == 0 || theValue > 65535)
    return 0;
  return static_cast<uint16_t>(theValue);
}

} // namespace

NormalisedPath normalisePath(std::string_view inPath, std::string_view inQuery,
                             std::string_view inBasePath) {
  NormalisedPath theResult;
  if (qfEqualsNoCase(inPath, kWebExtensionPath)) {
    theResult.webExtension = true;
    const size_t theMark = inQuery.find('?');
    std::string_view thePath = inQuery.substr(0, theMark);
    if (thePath.empty() || thePath.front() != '/')
      theResult.path = "/";
    theResult.path += thePath;
    if (theMark != std::string_view::npos) {
      theResult.query = inQuery.substr(theMark + 1);
      for (char& c : theResult.query)
        if (c == '?')
          c = '&';
    }
    return theResult;
  }
  std::string_view thePath = inPath;
  if (!inBasePath.empty() && qfStartsWithNoCase(thePath, inBasePath))
    thePath.remove_prefix(inBasePath.size());
  theResult.query = inQuery;
  if (qfStartsWithNoCase(thePath, "/api/v2/")) {
    theResult.apiVersion = 2;
    theResult.path = std::string(thePath.substr(0, 5)) + std::string(thePath.substr(8));
  } else {
    theResult.path = thePath;
  }
  return theResult;
}

RequestKind classify(std::string_view inPath) {
  if (qfEqualsNoCase(inPath, "/WSDL") || qfEqualsNoCase(inPath, "/WSDLDoc") ||
      qfEqualsNoCase(inPath, "/api/swagger.json") || qfEqualsNoCase(inPath, "/api/doc") ||
      qfStartsWithNoCase(inPath, "/api/doc/"))
    return xmlRoutedRequest::kind_description;
  if (qfStartsWithNoCase(inPath, "/Soap"))
    return xmlRoutedRequest::kind_soap;
  if (qfStartsWithNoCase(inPath, "/json") || qfStartsWithNoCase(inPath, "/api/json"))
    return xmlRoutedRequest::kind_jsonrpc;
  if (qfStartsWithNoCase(inPath, "/api/"))
    return xmlRoutedRequest::kind_rest;
  if (qfStartsWithNoCase(inPath, "/auth_cb"))
    return xmlRoutedRequest::kind_signin;
  return xmlRoutedRequest::kind_other;
}

const char* defaultContentType(RequestKind inKind) {
  if (inKind == xmlRoutedRequest::kind_jsonrpc || inKind == xmlRoutedRequest::kind_rest)
    return "application/json; charset=utf-8";
  return "text/xml; charset=utf-8";
}

Format negotiate(const qfHTTP::Headers& inRequest, RequestKind inKind, int inMethod,
                 qfHTTP::Headers& ioResponse) {
  const std::string* theHeader = findHeader(inRequest, "Content-Type");
  if (theHeader == nullptr)
    theHeader = findHeader(inRequest, "Accept");
  if (theHeader == nullptr)
    return xmlRoutedRequest::format_none;
  if (qfContainsNoCase(*theHeader, "application/json")) {
    ioResponse["Content-Type"] = "application/json; charset=utf-8";
    return xmlRoutedRequest::format_json;
  }
  if (qfContainsNoCase(*theHeader, "application/soap+xml")) {
    ioResponse["Content-Type"] = "application/soap+xml; charset=utf-8";
    return xmlRoutedRequest::format_xml;
  }
  if (qfContainsNoCase(*theHeader, "application/xml")) {
    if (inKind == xmlRoutedRequest::kind_rest && inMethod == qfHTTP::method_get &&
        qfContainsNoCase(*theHeader, "text/html"))
      return xmlRoutedRequest::format_none;
    ioResponse["Content-Type"] = "application/xml; charset=utf-8";
    return xmlRoutedRequest::format_xml;
  }
  return xmlRoutedRequest::format_none;
}

std::string originalUrl(const qfHTTP::Headers& inRequest, std::string_view inDecodedPath,
                        bool inWebExtension, RequestKind inKind) {
  std::string theUrl;
  const std::string* theHost = findHeader(inRequest, "X-Forwarded-Host");
  if (theHost == nullptr)
    theHost = findHeader(inRequest, "X-ORIGINAL-HOST");
  if (theHost == nullptr)
    theHost = findHeader(inRequest, "Host");
  if (theHost != nullptr && !theHost->empty())
    theUrl = "http://" + *theHost;
  if (const std::string* theOriginal = findHeader(inRequest, "X-Original-URL"))
    theUrl += theOriginal->substr(0, theOriginal->find('?'));
  else
    theUrl += inDecodedPath;
  if (inWebExtension) {
    if (inKind == xmlRoutedRequest::kind_rest)
      theUrl += "?api";
    else if (inKind == xmlRoutedRequest::kind_jsonrpc)
      theUrl += "?json";
    else
      theUrl += "?Soap";
  }
  qfInfoLog::get().logFormat(6, "Orginal url: %s", theUrl);
  return theUrl;
}

std::string forwardedAddress(std::string_view inForwardedFor) {
  const std::string_view theElement = qfTrim(inForwardedFor.substr(0, inForwardedFor.find(',')));
  std::string_view theAddress = theElement;
  std::string_view thePort;
  if (!theElement.empty() && theElement.front() == '[') {
    const size_t theClose = theElement.find(']');
    if (theClose == std::string_view::npos)
      return "";
    theAddress = theElement.substr(1, theClose - 1);
    const std::string_view theRest = theElement.substr(theClose + 1);
    if (!theRest.empty()) {
      if (theRest.front() != ':')
        return "";
      thePort = theRest.substr(1);
    }
  } else {
    const size_t theColon = theElement.find(':');
    if (theColon != std::string_view::npos &&
        theElement.find(':', theColon + 1) == std::string_view::npos) {
      qfIPv6 theIPv4;
      const std::string_view theFirst = theElement.substr(0, theColon);
      if (theIPv4.parse(theFirst) && theIPv4.isIPv4()) {
        theAddress = theFirst;
        thePort = theElement.substr(theColon + 1);
      }
    }
  }
  qfIPv6 theParsed;
  if (theAddress.empty() || !theParsed.parse(theAddress) || !theParsed.isValid())
    return "";
  const uint16_t thePortValue = parsePort(thePort);
  return thePortValue == 0 ? theParsed.toText() : theParsed.toTextWithPort(thePortValue);
}

std::string clientAddress(const qfHTTP::Headers& inRequest, const qfIPv6& inPeer,
                          uint16_t inPeerPort, bool inUseForwarded) {
  if (inUseForwarded) {
    if (const std::string* theHeader = findHeader(inRequest, "X-Forwarded-For")) {
      std::string theAddress = forwardedAddress(*theHeader);
      if (!theAddress.empty())
        return theAddress;
    }
  }
  return inPeer.toTextWithPort(inPeerPort);
}

std::string etag(std::string_view inBody) {
  unsigned char theDigest[EVP_MAX_MD_SIZE];
  unsigned int theLength = 0;
  if (EVP_Digest(inBody.data(), inBody.size(), theDigest, &theLength, EVP_md5(), nullptr) != 1 ||
      theLength != 16)
    return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string theText;
  theText.reserve(32);
  for (unsigned i = 0; i < theLength; ++i) {
    theText += kHex[theDigest[i] >> 4];
    theText += kHex[theDigest[i] & 0xF];
  }
  return theText;
}

void TrustedForwarders::parse(std::string_view inList, std::vector<std::string>* outRejected) {
  itsEntries.clear();
  size_t theStart = 0;
  while (theStart < inList.size()) {
    size_t theEnd = inList.find_first_of(", \t", theStart);
    if (theEnd == std::string_view::npos)
      theEnd = inList.size();
    const std::string_view theItem = inList.substr(theStart, theEnd - theStart);
    theStart = theEnd + 1;
    if (theItem.empty())
      continue;
    const size_t theSlash = theItem.find('/');
    qfIPv6 theAddress;
    bool theOk = theAddress.parse(theItem.substr(0, theSlash));
    unsigned thePrefix = 128;
    if (theOk) {
      const unsigned theMaximum = theAddress.isIPv4() ? 32 : 128;
      thePrefix = theMaximum;
      if (theSlash != std::string_view::npos) {
        const std::string_view theBits = theItem.substr(theSlash + 1);
        const auto [end, error] =
            std::from_chars(theBits.data(), theBits.data() + theBits.size(), thePrefix);
        theOk = !theBits.empty() && error == std::errc() &&
                end == theBits.data() + theBits.size() && thePrefix <= theMaximum;
      }
      if (theAddress.isIPv4())
        thePrefix += 96;
    }
    if (!theOk) {
      if (outRejected != nullptr)
        outRejected->emplace_back(theItem);
      continue;
    }
    itsEntries.push_back({theAddress, thePrefix});
  }
}

bool TrustedForwarders::contains(const qfIPv6& inAddress) const {
  for (const Entry& theEntry : itsEntries) {
    unsigned theBits = theEntry.prefix;
    bool theMatch = true;
    for (size_t i = 0; i < 16 && theBits > 0 && theMatch; ++i) {
      const unsigned theTake = theBits >= 8 ? 8 : theBits;
      const auto theMask = static_cast<uint8_t>(0xFF << (8 - theTake));
      theMatch = (inAddress.data()[i] & theMask) == (theEntry.address.data()[i] & theMask);
      theBits -= theTake;
    }
    if (theMatch)
      return true;
  }
  return false;
}

} // namespace xmlRouting
