// The pieces of the exported C functions (include/qfws.h) that are worth testing on their own.
// The functions themselves are defined in xmlExports.cpp with C linkage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"

namespace xmlExports {

// The query text of wsdlRequest and wsdlDocRequest: every "?" counts as "&".
qfHTTP::Headers parseQuery(std::string_view inQuery);

// The SOAP Login that ssoRequest runs.
std::string soapLoginText(const std::string& inServer, const std::string& inLoginName,
                          const std::string& inPassword, const std::string& inAuthentication);

// How many results are handed out and not yet released.
size_t resultCount();

} // namespace xmlExports
