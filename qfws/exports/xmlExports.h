// The pieces of the exported C functions (include/qfws.h) that are worth testing on their own.
// The functions themselves are defined in xmlExports.cpp with C linkage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"

class xmlExportsFront;

namespace xmlExports {

// The query text of wsdlRequest and wsdlDocRequest: every "?" counts as "&".
qfHTTP::Headers parseQuery(std::string_view inQuery);

// The SOAP Login that ssoRequest runs.
std::string soapLoginText(const std::string& inServer, const std::string& inLoginName,
                          const std::string& inPassword, const std::string& inAuthentication);

// While it lives, the exported functions run on ioFront instead of the library's own front
// (a program that embeds a gateway core of its own settings, and the tests). Not nested
// across threads: the last one made is used until it goes.
class ScopedFront {
public:
  explicit ScopedFront(xmlExportsFront& ioFront);
  ~ScopedFront();
  ScopedFront(const ScopedFront&) = delete;
  ScopedFront& operator=(const ScopedFront&) = delete;

private:
  xmlExportsFront* itsPrevious;
};

// How many results are handed out and not yet released.
size_t resultCount();

} // namespace xmlExports
