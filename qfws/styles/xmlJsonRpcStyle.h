// xmlJsonRpcStyle: a JSON-RPC 2.0 request. The method names the command and "params" holds
// its arguments; the reply carries "result" (or "error") with the request's id.
#pragma once

#include <cstdint>
#include <string>

#include "lattix/xml/qfJSON.h"
#include "qfws/styles/xmlStyleRequest.h"

class xmlJsonRpcStyle : public xmlStyleRequest {
public:
  static constexpr int32_t kErrJsonParse = 32700;
  static constexpr char kTextJsonParse[] = "Parse error";
  static constexpr int32_t kErrJsonInvalidRequest = 32600;
  static constexpr char kTextJsonInvalidRequest[] = "Invalid Request";

  xmlJsonRpcStyle(const xmlStyleContext& inContext, const qfHTTP::Headers& inArguments,
                  xmlConnectionInfo& ioConnection, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);

  void run(std::string_view inBody, size_t inStart) override;
  void write(std::string& outText) override;

private:
  // Reads the body into ioDocument within inLimits; returns the command (params renamed to
  // the method), whose name becomes the command name. Throws the style's errors.
  pugi::xml_node readCommand(std::string_view inBody, pugi::xml_document& ioDocument,
                             const qfJSON::Limits& inLimits);

  std::string itsJsonRpcId; // the request's id text; empty until read, or when none
};
