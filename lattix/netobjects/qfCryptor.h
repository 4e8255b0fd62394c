// qfCryptor: random material for the system's secrets — session ids and other tokens, and
// the key and initialisation blocks of an encrypted connection. Everything comes from the
// crypto library's generator, which seeds itself from the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class qfCryptor {
public:
  // Fills outBuffer with inCount random bytes. Throws qfException 272 (kTextCryptStart)
  // when the generator cannot deliver, after logging the library's reason.
  static void randomBytes(uint8_t* outBuffer, size_t inCount);

  // A random token of inCount characters from the URL-safe Base64 alphabet of RFC 4648
  // (A-Z a-z 0-9 '-' '_'): inCount random bytes are encoded and the text is cut to inCount
  // characters. The random bytes are wiped before their memory is released. Throws like
  // randomBytes.
  static std::string rand_string(size_t inCount);
};
