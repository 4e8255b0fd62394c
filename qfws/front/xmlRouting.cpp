/*
 * Derives routing facts from a raw request. normalisePath unwraps the web-extension form, strips
 * the base path and the v2 prefix. classify maps a path to a request kind, and negotiate picks the
 * reply format and sets the reply's Content-Type. The other helpers rebuild the URL the client
 * used, find the client address through trusted X-Forwarded-For hops, compute an MD5 ETag, parse
 * the trusted-forwarder list and build REST locations.
 */
#include "qfws/front/xmlRouting.h"

#include <openssl/evp.h>

#include <cctype>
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
  // Empty text, trailing characters, 0 and values above 65535 give 0. from_chars into an unsigned
  // also fails on a sign, so "-1" gives 0.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(inText.data(), inText.data() + inText.size(), value);
  if (error != std::errc() || end != inText.data() + inText.size() || inText.empty() ||
      value == 0 || value > 65535)
    return 0;
  return static_cast<uint16_t>(value);
}

} // namespace

NormalisedPath normalisePath(std::string_view inPath, std::string_view inQuery,
                             std::string_view inBasePath) {
  NormalisedPath result;
  // The real path and query travel in the query string: "/api/users?id=3?x=1" gives path
  // "/api/users" and query "id=3&x=1". Every later "?" becomes "&", and a path without a leading
  // "/" gets one.
  if (qfEqualsNoCase(inPath, kWebExtensionPath)) {
    result.webExtension = true;
    const size_t mark = inQuery.find('?');
    std::string_view path = inQuery.substr(0, mark);
    if (path.empty() || path.front() != '/')
      result.path = "/";
    result.path += path;
    if (mark != std::string_view::npos) {
      result.query = inQuery.substr(mark + 1);
      for (char& c : result.query)
        if (c == '?')
          c = '&';
    }
    return result;
  }
  std::string_view path = inPath;
  if (!inBasePath.empty() && qfStartsWithNoCase(path, inBasePath))
    path.remove_prefix(inBasePath.size());
  result.query = inQuery;
  if (qfStartsWithNoCase(path, "/api/v2/")) {
    result.apiVersion = 2;
    // Keeps "/api/" (five characters) and drops "v2/", so "/api/v2/users" becomes "/api/users",
    // and apiVersion records the difference.
    result.path = std::string(path.substr(0, 5)) + std::string(path.substr(8));
  } else {
    result.path = path;
  }
  return result;
}

RequestKind classify(std::string_view inPath) {
  // Order matters. Description paths come first because "/api/swagger.json" and "/api/doc/..."
  // would otherwise land in the "/api/" REST case. "/api/json" is tested before "/api/" for the
  // same reason.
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
  // Accept is read only when there is no Content-Type. A present but unrecognised Content-Type
  // gives format_none without consulting Accept.
  const std::string* header = findHeader(inRequest, "Content-Type");
  if (header == nullptr)
    header = findHeader(inRequest, "Accept");
  if (header == nullptr)
    return xmlRoutedRequest::format_none;
  if (qfContainsNoCase(*header, "application/json")) {
    ioResponse["Content-Type"] = "application/json; charset=utf-8";
    return xmlRoutedRequest::format_json;
  }
  if (qfContainsNoCase(*header, "application/soap+xml")) {
    ioResponse["Content-Type"] = "application/soap+xml; charset=utf-8";
    return xmlRoutedRequest::format_xml;
  }
  if (qfContainsNoCase(*header, "application/xml")) {
    // A REST GET whose header lists text/html as well as application/xml gets format_none, and no
    // Content-Type is set.
    if (inKind == xmlRoutedRequest::kind_rest && inMethod == qfHTTP::method_get &&
        qfContainsNoCase(*header, "text/html"))
      return xmlRoutedRequest::format_none;
    ioResponse["Content-Type"] = "application/xml; charset=utf-8";
    return xmlRoutedRequest::format_xml;
  }
  return xmlRoutedRequest::format_none;
}

std::string originalUrl(const qfHTTP::Headers& inRequest, std::string_view inDecodedPath,
                        bool inWebExtension, RequestKind inKind) {
  std::string url;
  // The host comes from X-Forwarded-Host, then X-ORIGINAL-HOST, then Host. The scheme is always
  // http, and with no host the URL is only the path.
  const std::string* host = findHeader(inRequest, "X-Forwarded-Host");
  if (host == nullptr)
    host = findHeader(inRequest, "X-ORIGINAL-HOST");
  if (host == nullptr)
    host = findHeader(inRequest, "Host");
  if (host != nullptr && !host->empty())
    url = "http://" + *host;
  if (const std::string* original = findHeader(inRequest, "X-Original-URL"))
    url += original->substr(0, original->find('?'));
  else
    url += inDecodedPath;
  // Rebuilds the web-extension form with the kind's marker: REST gets "?api", JSON-RPC "?json",
  // and every other kind "?Soap".
  if (inWebExtension) {
    if (inKind == xmlRoutedRequest::kind_rest)
      url += "?api";
    else if (inKind == xmlRoutedRequest::kind_jsonrpc)
      url += "?json";
    else
      url += "?Soap";
  }
  qfInfoLog::get().logFormat(6, "Orginal url: %s", url);
  return url;
}

namespace {

// One X-Forwarded-For element: the address and, when it names a valid one, the port (else 0).
bool parseForwardedElement(std::string_view inElement, qfIPv6& outAddress, uint16_t& outPort) {
  const std::string_view element = qfTrim(inElement);
  std::string_view address = element;
  std::string_view port;
  if (!element.empty() && element.front() == '[') {
    const size_t close = element.find(']');
    if (close == std::string_view::npos)
      return false;
    address = element.substr(1, close - 1);
    const std::string_view rest = element.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = element.find(':');
    if (colon != std::string_view::npos && element.find(':', colon + 1) == std::string_view::npos) {
      qfIPv6 ipv4;
      const std::string_view first = element.substr(0, colon);
      if (ipv4.parse(first) && ipv4.isIPv4()) {
        address = first;
        port = element.substr(colon + 1);
      }
    }
  }
  if (address.empty() || !outAddress.parse(address) || !outAddress.isValid())
    return false;
  outPort = parsePort(port);
  return true;
}

std::string addressText(const qfIPv6& inAddress, uint16_t inPort) {
  return inPort == 0 ? inAddress.toText() : inAddress.toTextWithPort(inPort);
}

} // namespace

std::string forwardedAddress(std::string_view inForwardedFor) {
  qfIPv6 address;
  uint16_t port = 0;
  if (!parseForwardedElement(inForwardedFor.substr(0, inForwardedFor.find(',')), address, port))
    return "";
  return addressText(address, port);
}

std::string forwardedClient(std::string_view inForwardedFor, const TrustedForwarders& inTrusted) {
  std::string client;
  std::string_view rest = inForwardedFor;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view element =
        comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (qfTrim(element).empty())
      continue;
    qfIPv6 address;
    uint16_t port = 0;
    // Nothing left of a hop we cannot read is believed.
    if (!parseForwardedElement(element, address, port))
      break;
    client = addressText(address, port);
    if (!inTrusted.contains(address))
      break;
  }
  return client;
}

std::string clientAddress(const qfHTTP::Headers& inRequest, const qfIPv6& inPeer,
                          uint16_t inPeerPort, bool inUseForwarded,
                          const TrustedForwarders& inTrusted) {
  if (inUseForwarded) {
    if (const std::string* header = findHeader(inRequest, "X-Forwarded-For")) {
      std::string address = forwardedClient(*header, inTrusted);
      if (!address.empty())
        return address;
    }
  }
  return inPeer.toTextWithPort(inPeerPort);
}

std::string etag(std::string_view inBody) {
  // Looked up once: EVP_md5() makes every digest look the algorithm up in the providers'
  // tables again, under their lock: a fifth of the cost for a reply of a few hundred bytes.
  static const EVP_MD* const md5 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest or a length other than MD5's 16 bytes gives an empty ETag; otherwise the ETag
  // is 32 upper-case hex digits.
  if (EVP_Digest(inBody.data(), inBody.size(), digest, &length, md5, nullptr) != 1 || length != 16)
    return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

void TrustedForwarders::parse(std::string_view inList, std::vector<std::string>* outRejected) {
  // Each call replaces all earlier entries. Items are split on commas, spaces and tabs, and runs
  // of separators leave empty items that are skipped.
  itsEntries.clear();
  size_t start = 0;
  while (start < inList.size()) {
    size_t end = inList.find_first_of(", \t", start);
    if (end == std::string_view::npos)
      end = inList.size();
    const std::string_view item = inList.substr(start, end - start);
    start = end + 1;
    if (item.empty())
      continue;
    const size_t slash = item.find('/');
    qfIPv6 address;
    // Without a "/", the prefix defaults to the full width, 32 or 128 bits, so a bare address
    // trusts exactly one host.
    bool ok = address.parse(item.substr(0, slash));
    unsigned prefix = 128;
    if (ok) {
      const unsigned maximum = address.isIPv4() ? 32 : 128;
      prefix = maximum;
      if (slash != std::string_view::npos) {
        const std::string_view bits = item.substr(slash + 1);
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        ok = !bits.empty() && error == std::errc() && end == bits.data() + bits.size() &&
             prefix <= maximum;
      }
      if (address.isIPv4())
        prefix += 96;
    }
    if (!ok) {
      if (outRejected != nullptr)
        outRejected->emplace_back(item);
      continue;
    }
    itsEntries.push_back({address, prefix});
  }
}

bool TrustedForwarders::contains(const qfIPv6& inAddress) const {
  for (const Entry& entry : itsEntries) {
    unsigned bits = entry.prefix;
    bool match = true;
    // Whole bytes are compared first, then a partial mask. Prefix 100 compares bytes 0 to 11 in
    // full and byte 12 under mask 0xF0, while prefix 0 matches any address.
    for (size_t i = 0; i < 16 && bits > 0 && match; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
      match = (inAddress.data()[i] & mask) == (entry.address.data()[i] & mask);
      bits -= take;
    }
    if (match)
      return true;
  }
  return false;
}

std::string restLocation(std::string_view inRef, std::string_view inBasePath,
                         uint16_t inApiVersion) {
  // Only relative references are turned into locations. An empty or absolute reference, or any "."
  // or ".." segment, gives an empty result.
  if (inRef.empty() || inRef.front() == '/')
    return {};
  std::string location(inBasePath);
  location += inApiVersion == 2 ? "/api/v2/" : "/api/";
  // Each segment is URL-encoded on its own, so the separating slashes survive. Base "/gw", version
  // 2 and "orders/7" give "/gw/api/v2/orders/7".
  const std::vector<std::string_view> segments = qfSplit(inRef, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "." || segments[i] == "..")
      return {};
    std::string encoded(segments[i]);
    qfHTTP::urlEncode(encoded);
    location += i == 0 ? "" : "/";
    location += encoded;
  }
  return location;
}

} // namespace xmlRouting
