// xmlRequestId: the id that ties a request's reply, and every log line written while it is
// handled, together. A client (or a proxy in front) may bring its own in X-Request-Id; it is
// taken when it is a short safe token, so that it can be logged and echoed as it stands.
// Anything else is replaced by a fresh random id.
#pragma once

#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"

namespace xmlRequestId {

inline constexpr const char kHeader[] = "X-Request-Id";
// The longest id taken from a request.
inline constexpr size_t kMaxLength = 64;
// The length of a generated id (URL-safe Base64 characters, 132 random bits).
inline constexpr size_t kGeneratedLength = 22;

// 1 to kMaxLength characters out of A-Z a-z 0-9 '-' '_' '.'.
bool isSafe(std::string_view inId);
// The request's X-Request-Id when it is safe, else a new random id.
std::string take(const qfHTTP::Headers& inRequest);

} // namespace xmlRequestId
