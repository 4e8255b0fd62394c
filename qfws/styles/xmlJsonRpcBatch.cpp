/*
 * Handles JSON-RPC batches. isBatch treats a body whose first non-blank character is '[' as a
 * batch. split cuts it into its top-level elements with a scanner that tracks strings and nesting
 * without parsing values. doBatch runs each object element through doRequest and collects the
 * replies into one JSON array. It drops the replies to notifications (elements without an id) and
 * turns non-object elements and downloads into error replies in place. Errors are written by
 * building a style for the dummy body "{}" and letting it format the failure as JSON.
 */
#include "qfws/styles/xmlJsonRpcBatch.h"

#include <pugixml.hpp>

#include "lattix/core/qfInfoLog.h"
#include "lattix/xml/qfJSON.h"
#include "qfws/styles/xmlJsonRpcStyle.h"
#include "qfws/styles/xmlRequestRunner.h"

namespace {

// Only the four JSON whitespace characters count as blank.
bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

std::string_view trim(std::string_view inText) {
  while (!inText.empty() && isBlank(inText.front()))
    inText.remove_prefix(1);
  while (!inText.empty() && isBlank(inText.back()))
    inText.remove_suffix(1);
  return inText;
}

constexpr char kTypeJson[] = "application/json; charset=utf-8";

} // namespace

namespace xmlJsonRpcBatch {

// Looks only at the first non-blank character; "[1" counts as a batch here and is rejected later
// by split.
bool isBatch(std::string_view inBody) {
  const std::string_view text = trim(inBody);
  return !text.empty() && text.front() == '[';
}

// Scans once between the outer brackets and splits at commas found at depth 0 outside strings.
// Elements are trimmed views into inText, valid only while it lives. For example, [{"a":[1,2]}, 3]
// gives {"a":[1,2]} and 3, because the inner comma sits at depth 1.
bool split(std::string_view inText, std::vector<std::string_view>& outElements) {
  outElements.clear();
  const std::string_view text = trim(inText);
  // Needs at least "[]" after trimming; anything not wrapped in brackets fails.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']')
    return false;
  size_t depth = 0;
  bool inString = false;
  size_t start = 1;
  const size_t last = text.size() - 1;
  for (size_t i = 1; i < last; ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0)
        return false; // closes the batch early, or closes what never opened
      --depth;
    } else if (c == ',' && depth == 0) {
      // An empty piece between commas, as in "[1,,2]", fails the whole split.
      const std::string_view element = trim(text.substr(start, i - start));
      if (element.empty())
        return false;
      outElements.push_back(element);
      start = i + 1;
    }
  }
  // An unclosed string or open nesting at the end means the outer ']' was inside a value.
  if (inString || depth != 0)
    return false;
  // The last piece runs from after the final top-level comma to just before the closing bracket.
  const std::string_view element = trim(text.substr(start, last - start));
  if (element.empty())
    return outElements.empty(); // "[]", but not "[1,]"
  outElements.push_back(element);
  return true;
}

// Converts the element to XML under a scratch Envelope node. It is a notification only when
// conversion succeeds and no id child appears. An element that does not convert counts as a
// request, so its error still gets a reply.
bool isNotification(std::string_view inElement) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("Envelope");
  if (!qfJSON::fromJSON(inElement, root, true, false))
    return false;
  return !root.child("id");
}

} // namespace xmlJsonRpcBatch

// Makes a style for the dummy body "{}", has it fail with inError and write the result, then
// forces the JSON content type.
void xmlRequestRunner::writeJsonRpcError(int inMethod, const qfHTTP::Headers& inArguments,
                                         const qfErrorMessage& inError,
                                         xmlConnectionInfo& ioConnection, std::string& outText,
                                         uint16_t& ioStatus, qfHTTP::Headers& ioHeaders) {
  size_t start = 0;
  const std::unique_ptr<xmlStyleRequest> style = makeStyle(
      "{}", inMethod, std::string(), inArguments, ioConnection, ioStatus, ioHeaders, start);
  style->fail(inError);
  style->write(outText);
  ioHeaders["Content-Type"] = kTypeJson;
}

bool xmlRequestRunner::doBatch(std::string_view inBody, int inMethod,
                               const qfHTTP::Headers& inArguments, int inFormat,
                               xmlConnectionInfo& ioConnection, std::string& outText,
                               uint16_t& ioStatus, qfHTTP::Headers& ioHeaders) {
  std::vector<std::string_view> elements;
  // whole is false when the body is not a bracketed array that scans cleanly; whole with no
  // elements means "[ ]".
  const bool whole = xmlJsonRpcBatch::split(inBody, elements);
  if (!whole || elements.empty()) {
    // Not one array, or an empty one: a single error reply, as for a request that is no
    // request at all.
    const qfErrorMessage error =
        whole ? qfErrorMessage(xmlJsonRpcStyle::kErrJsonInvalidRequest,
                               std::string(xmlJsonRpcStyle::kTextJsonInvalidRequest) +
                                   ": the batch is empty.")
              : qfErrorMessage(xmlJsonRpcStyle::kErrJsonParse, xmlJsonRpcStyle::kTextJsonParse);
    writeJsonRpcError(inMethod, inArguments, error, ioConnection, outText, ioStatus, ioHeaders);
    return true;
  }
  qfLog().logFormat(5, "JSON-RPC batch of %u request(s).", static_cast<unsigned>(elements.size()));
  std::string replies;
  for (const std::string_view element : elements) {
    // Every element gets headers and a status of its own; the batch answers 200 with the
    // array whatever its elements' statuses were.
    qfHTTP::Headers headers = ioHeaders;
    uint16_t status = 200;
    std::string reply;
    // Elements are trimmed, so front() is the first real character; an array, number or string
    // element gets an invalid-request reply.
    if (element.front() != '{') {
      writeJsonRpcError(inMethod, inArguments,
                        qfErrorMessage(xmlJsonRpcStyle::kErrJsonInvalidRequest,
                                       std::string(xmlJsonRpcStyle::kTextJsonInvalidRequest) +
                                           ": a batch element is not an object."),
                        ioConnection, reply, status, headers);
    } else {
      // Decided before running, because a notification is still executed; only its reply is
      // dropped below.
      const bool notification = xmlJsonRpcBatch::isNotification(element);
      bool downloaded = false;
      doRequest(element, inMethod, std::string(), inArguments, inFormat, ioConnection, reply,
                status, headers, &downloaded);
      if (downloaded) {
        // A download answers with a file, which has no place in an array of replies.
        reply.clear();
        // Headers the download set are discarded, so the error starts from the caller's headers.
        headers = ioHeaders;
        writeJsonRpcError(inMethod, inArguments,
                          qfErrorMessage(xmlJsonRpcStyle::kErrJsonInvalidRequest,
                                         std::string(xmlJsonRpcStyle::kTextJsonInvalidRequest) +
                                             ": a download cannot be part of a batch."),
                          ioConnection, reply, status, headers);
      } else if (notification) {
        // A notification's reply is skipped even when it is an error. A download is checked first,
        // so its error reply is kept even inside a notification.
        continue;
      }
    }
    // Opens the array at the first reply and separates the later ones; replies stays empty while
    // only notifications have run.
    replies += replies.empty() ? "[" : ",";
    replies += reply;
  }
  ioHeaders["Content-Type"] = kTypeJson;
  ioStatus = 200;
  if (replies.empty()) {
    // Only notifications: nothing to answer.
    ioStatus = 204;
    outText.clear();
  } else {
    outText = replies + "]";
  }
  // Always true: every outcome, even a malformed batch, has been written as a reply.
  return true;
}
