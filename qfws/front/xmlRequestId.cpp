/*
 * Accepts a client's request id only when it is short and drawn from a small character set. take()
 * looks the header up in the request map and falls back on a random id for any absent or unsafe
 * value.
 */
#include "qfws/front/xmlRequestId.h"

#include "lattix/netobjects/qfCryptor.h"

namespace xmlRequestId {

bool isSafe(std::string_view inId) {
  if (inId.empty() || inId.size() > kMaxLength)
    return false;
  for (const char c : inId) {
    const bool letterOrDigit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '_' && c != '.')
      return false;
  }
  return true;
}

std::string take(const qfHTTP::Headers& inRequest) {
  const auto given = inRequest.find(kHeader);
  if (given != inRequest.end() && isSafe(given->second))
    return given->second;
  return qfCryptor::rand_string(kGeneratedLength);
}

} // namespace xmlRequestId
