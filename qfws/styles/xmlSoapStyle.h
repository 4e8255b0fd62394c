// xmlSoapStyle: a SOAP request. The body is a SOAP envelope whose body holds the command;
// the reply is an envelope of the same prefix whose elements carry the service namespace,
// or a SOAP fault.
#pragma once

#include "qfws/styles/xmlStyleRequest.h"

class xmlSoapStyle : public xmlStyleRequest {
public:
  xmlSoapStyle(const xmlStyleContext& inContext, const qfHTTP::Headers& inArguments,
               xmlConnectionInfo& ioConnection, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);

  void run(std::string_view inBody, size_t inStart) override;
  void write(std::string& outText) override;

private:
  void parse(std::string_view inBody, size_t inStart);
};
