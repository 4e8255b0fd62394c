// xmlPasswordCipher: keeps a session's password unreadable in memory.
//
// A session must be able to log in again with its user's password when its connection to the
// central server broke, so the password is kept, but only encrypted: AES-128 in CFB mode with a
// random initialisation vector per encryption, under a key derived (SHA-256) from a random key
// made once per process and the caller's key text (the session's login name and creation
// time). The key never leaves the process, so a memory image alone does not reveal passwords
// of another run. The output is hexadecimal text: the initialisation vector, then the cipher
// text.
#pragma once

#include <string>
#include <string_view>

namespace xmlPasswordCipher {

// Encrypts inPlain under inKeyText. Throws qfException 272 when the random generator or the
// cipher is unusable.
std::string encrypt(std::string_view inKeyText, std::string_view inPlain);

// The plain text of encrypt's output under the same key text. Text that is not such an output
// (wrong length, not hexadecimal) gives an empty string.
std::string decrypt(std::string_view inKeyText, std::string_view inCipherText);

} // namespace xmlPasswordCipher
