// xmlJsonRpcBatch: the text handling of a JSON-RPC 2.0 batch — an array of request objects
// posted at once. xmlRequestRunner::doBatch runs the elements one after the other, each as a
// request of its own (its own session argument, its own log line), and answers with the array
// of their replies in the same order; notifications (elements without an "id") run but get no
// reply.
#pragma once

#include <string_view>
#include <vector>

namespace xmlJsonRpcBatch {

// True when the body's first non-blank character opens an array.
bool isBatch(std::string_view inBody);

// Splits the text of one JSON array into the texts of its elements (trimmed), at the commas
// outside strings, objects and arrays. False when the text is not exactly one array:
// unbalanced brackets, an unterminated string, an empty element ("[1,,2]", "[1,]") or
// anything but blanks after the closing bracket. "[]" gives no elements.
bool split(std::string_view inText, std::vector<std::string_view>& outElements);

// True when an element is an object without an "id" member at its top level: a notification,
// which runs but gets no reply. False for calls and for anything that does not parse (which
// is answered with an error).
bool isNotification(std::string_view inElement);

} // namespace xmlJsonRpcBatch
