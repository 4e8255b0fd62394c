// xmlRoutedRequest: one request as routing hands it to the request styles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"
#include "lattix/util/qfTextDecoding.h"

struct xmlRoutedRequest {
  // Request kinds, by path.
  enum Kind : int32_t {
    kind_other = 0,
    kind_soap = 1,
    kind_jsonrpc = 2,
    kind_rest = 3,
    kind_description = 4,
    kind_signin = 5,
  };

  // Response format preference from content negotiation.
  enum Format : int32_t {
    format_none = 0,
    format_xml = 1,
    format_json = 2,
  };

  Kind kind = kind_other;
  int method = qfHTTP::method_post; // a qfHTTP method code
  std::string_view body;            // the request body ("" when none)
  std::string restPath;             // the REST resource path; empty for SOAP and JSON-RPC
  std::string path;                 // the normalised request path
  qfHTTP::Headers arguments;        // the query parameters
  Format format = format_none;
  // The first text the rule refused: in the message, the query or the REST path (none when
  // everything could be taken).
  qfTextDecoding::Refusal textRefusal;
};
