// xmlRouting: the pieces of request routing that depend only on the request: path
// normalisation (the web-server extension's form, the base path, "/api/v2/"), the request
// kind of a path, content negotiation, the original URL, the client address, the ETag, and
// the list of trusted forwarders whose X-Forwarded-For header says who the client is.
// myHTTPHandler strings them together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/http/qfHTTP.h"
#include "lattix/util/qfIPv6.h"
#include "qfws/styles/xmlRoutedRequest.h"

namespace xmlRouting {

using RequestKind = xmlRoutedRequest::Kind;
using Format = xmlRoutedRequest::Format;

// The path the web-server extension forwards under (compared without regard to case).
inline constexpr const char kWebExtensionPath[] = "/_qfwebext/qfwebext.dll";

struct NormalisedPath {
  std::string path;        // the path routing classifies
  std::string query;       // the raw query
  uint16_t apiVersion = 1; // 2 for "/api/v2/" paths
  bool webExtension = false;
};

// Normalises a decoded request path and its raw query. A web-extension request takes its
// path and query from the query (before and after its first '?', every further '?' becoming
// '&'); otherwise the base path (when the path begins with it) is removed, and "/api/v2/"
// becomes "/api/" with API version 2.
NormalisedPath normalisePath(std::string_view inPath, std::string_view inQuery,
                             std::string_view inBasePath);

// The request kind of a normalised path (names compared without regard to case).
RequestKind classify(std::string_view inPath);
// "application/json; charset=utf-8" for JSON-RPC and REST, "text/xml; charset=utf-8" else.
const char* defaultContentType(RequestKind inKind);

// Chooses the response format from the request's Content-Type (or, without one, Accept),
// and sets the response's Content-Type when it changes. The defaults are kept for a REST GET
// from a browser (text/html) asking for XML.
Format negotiate(const qfHTTP::Headers& inRequest, RequestKind inKind, int inMethod,
                 qfHTTP::Headers& ioResponse);

// The address clients used: "http://" and the forwarded or Host header's host, the original
// URL (or the decoded path), and for web-extension requests "?api", "?json" or "?Soap".
std::string originalUrl(const qfHTTP::Headers& inRequest, std::string_view inDecodedPath,
                        bool inWebExtension, RequestKind inKind);

// Addresses and prefixes ("127.0.0.0/8", "::1", "10.1.2.3") of the peers whose
// X-Forwarded-For header is believed.
class TrustedForwarders {
public:
  // The list when the "TrustedForwarders" preference is not set: this host only.
  static constexpr const char kDefault[] = "127.0.0.0/8, ::1";

  // Parses a comma- or blank-separated list. Entries that are not an address or an
  // address/prefix are returned in outRejected and left out.
  void parse(std::string_view inList, std::vector<std::string>* outRejected = nullptr);
  bool contains(const qfIPv6& inAddress) const;
  bool empty() const { return itsEntries.empty(); }

private:
  struct Entry {
    qfIPv6 address;
    unsigned prefix; // bits of the 16-byte form
  };
  std::vector<Entry> itsEntries;
};

// The address in the first element of an X-Forwarded-For value, normalised, with its port
// when it names a valid one; empty when it names no valid address.
std::string forwardedAddress(std::string_view inForwardedFor);
// The client an X-Forwarded-For value names. Each forwarder appends the address it got the
// request from, so only the right end of the list was written by hops we know: the result
// is the right-most element that is not itself one of inTrusted (elements to its left are
// the client's own claims). When every element names a trusted forwarder, the left-most of
// them; when the right-most element is no valid address, empty. Empty elements are skipped.
std::string forwardedClient(std::string_view inForwardedFor, const TrustedForwarders& inTrusted);
// The client address of a request: the forwardedClient of its X-Forwarded-For when
// inUseForwarded and the header names one, else the peer's address and port.
std::string clientAddress(const qfHTTP::Headers& inRequest, const qfIPv6& inPeer,
                          uint16_t inPeerPort, bool inUseForwarded,
                          const TrustedForwarders& inTrusted = TrustedForwarders());

// MD5 of the body as 32 upper-case hexadecimal digits; empty when it cannot be computed.
std::string etag(std::string_view inBody);

// The Location of an object a REST request created: inRef, its REST path below the API root
// ("dnsZones/12"), under the root the request came in by (the base path, then "/api/" or
// "/api/v2/"), each segment percent-encoded by qfHTTP::urlEncode.
// Empty when inRef is no such path (empty, absolute, or with a "." or ".." segment).
std::string restLocation(std::string_view inRef, std::string_view inBasePath,
                         uint16_t inApiVersion);

} // namespace xmlRouting
