// xmlRestStyle: a REST request. The method and the resource path choose the command from the
// route table (restCommands), the query and a JSON or XML body give its arguments, and the
// reply is formed as the route asks (xmlRestRequest).
#pragma once

#include <string>

#include "qfws/styles/xmlStyleRequest.h"

class xmlRestStyle : public xmlStyleRequest {
public:
  // inJson: the body is JSON (or empty), else XML.
  xmlRestStyle(bool inJson, int inMethod, const std::string& inRestPath,
               const xmlStyleContext& inContext, const qfHTTP::Headers& inArguments,
               xmlConnectionInfo& ioConnection, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);

  void run(std::string_view inBody, size_t inStart) override;
  void write(std::string& outText) override;

private:
  int itsMethod;
  const std::string& itsRestPath;
  bool itsReplyWritten = false; // the reply text was formed (itsOutput)
  std::string itsOutput;
};
