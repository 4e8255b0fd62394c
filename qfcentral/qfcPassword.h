// Salted password hashes: PBKDF2-HMAC-SHA256 with a random 16-byte salt, kept as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>". Passwords are never stored or logged in
// the clear; verification compares in constant time.
#pragma once

#include <string>
#include <string_view>

namespace qfcPassword {

inline constexpr unsigned kIterations = 20000;

std::string hash(std::string_view inPassword);
// False for a wrong password and for a stored text that is not a hash of this form.
bool verify(std::string_view inPassword, std::string_view inStored);
// Constant-time comparison of two texts (the lengths are not secret).
bool equalTexts(std::string_view inLeft, std::string_view inRight);
// inBytes random bytes as lower-case hexadecimal.
std::string randomHex(size_t inBytes);

} // namespace qfcPassword
