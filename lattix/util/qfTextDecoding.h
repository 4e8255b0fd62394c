// qfTextDecoding: how text that arrives from outside becomes the system's text.
//
// Texts inside the system hold one byte per character, the characters U+0001 to U+00FF
// (ISO-8859-1). Clients send UTF-8, or Latin-1 bytes as older clients always did. This is the
// one rule that turns what they send into our text; the HTTP layer applies it to request
// bodies, the gateway to the percent-decoded path and query of its requests, and the XML
// request reader to character references. Nothing else decodes text.
//
// The rule:
//  - A body that declares charset=utf-8 (or utf8) is UTF-8: it is decoded, a leading byte
//    order mark is dropped; a byte that does not belong to a well-formed UTF-8 sequence
//    (overlong forms and surrogates included) refuses the body, naming its offset.
//  - A body that declares ISO-8859-1, Latin-1 or US-ASCII (with their usual aliases) is kept
//    as it is.
//  - A body that declares any other charset is refused with status 415, naming the charset.
//  - A body without a charset is decoded "by content": a JSON body (empty, or beginning with
//    "{" after blanks) always; an XML body (anything else) unless its XML declaration names an
//    encoding of the Latin-1 family, which is honoured (kept), or another encoding than UTF-8,
//    which is refused with 415 like a declared charset.
//  - Decoding by content: when the bytes are valid UTF-8 and hold at least one multi-byte
//    sequence, they are decoded as UTF-8 (a leading byte order mark dropped); otherwise they
//    are kept as they are, so that a client sending Latin-1 keeps working. The percent-decoded
//    path and query of a request are decoded by content too.
//  - A decoded character above U+00FF cannot be carried and refuses the text, naming the
//    character; so does, in an XML body, a character reference to such a character or to NUL
//    (outside comments, CDATA sections and processing instructions), however the body was
//    encoded.
// Refusals answer status 400, an unsupported charset 415. A refused text is left as it was
// received; whoever holds it must refuse the request, never act on it.
//
//   qfTextDecoding::Refusal theRefusal;
//   theLength = qfTextDecoding::decodeBody(theData, theLength, theContentType, theRefusal);
//   if (theRefusal)
//     ... answer theRefusal.status() with theRefusal.text() ...
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qfTextDecoding {

// Why a text was refused; a default-constructed refusal is none.
struct Refusal {
  enum Reason : uint8_t {
    none,
    malformed,      // offset and character: the first byte that is not well-formed UTF-8
    uncarried,      // character: the first character above U+00FF (or a reference to NUL)
    unknownCharset, // charset: the charset (or XML encoding) as it was declared
  };
  Reason reason = none;
  uint32_t character = 0;
  size_t offset = 0; // malformed and uncarried: the byte offset in the text as received
  std::string charset;

  explicit operator bool() const { return reason != none; }
  // 415 for an unsupported charset, 400 for everything else (0 for none).
  uint16_t status() const;
  // A sentence naming the problem, beginning in lower case: "the character U+4E2D cannot be
  // carried; ...", "the byte 0xE9 at offset 3 is not valid UTF-8.", "the charset "x" is
  // not supported; ...". Empty for none.
  std::string text() const;
};

// The sentence for a character that cannot be carried: "the character U+4E2D cannot be
// carried; texts hold the characters U+0001 to U+00FF only."
std::string uncarriedText(uint32_t inCharacter);

// The charset parameter of a Content-Type value, without quotes and lower-cased; empty when
// there is none.
std::string charsetParameter(std::string_view inContentType);

// True for the names of UTF-8, and for those of ISO-8859-1 and US-ASCII (the charsets whose
// bytes are our text as they stand), ASCII case ignored.
bool isUtf8Name(std::string_view inCharset);
bool isLatin1Name(std::string_view inCharset);

// True when a body is a JSON body: empty, or beginning with "{" once a byte order mark and
// blanks (space, tab, carriage return, line feed) are skipped. Every other body is XML.
bool isJsonBody(std::string_view inBody);

// The encoding named by the XML declaration at the start of inBody (after a byte order mark
// and blanks), as written; empty when there is no declaration or it names none.
std::string xmlDeclaredEncoding(std::string_view inBody);

// Applies the rule to a body of inLength bytes at ioData whose Content-Type header is
// inContentType (empty when the request has none) and returns the new length (the bytes
// decoded in place; decoding never makes a text longer). On a refusal outRefusal tells why
// and the bytes are left as they were.
size_t decodeBody(char* ioData, size_t inLength, std::string_view inContentType,
                  Refusal& outRefusal);
// The same on a string.
Refusal decodeBody(std::string& ioBody, std::string_view inContentType);

// Decodes a percent-decoded URL text (a path, a query name or value) by content. On a refusal
// the text is left as it was; a refusal already in ioRefusal is kept (the first one counts).
void decodeUrlText(std::string& ioText, Refusal& ioRefusal);

// The character reference "&#<decimal>;" or "&#x<hexadecimal>;" at inPos: its length, with
// the code point in outCode (values beyond U+10FFFF are given as 0x110000), or 0 when there
// is none at inPos.
size_t characterReference(std::string_view inText, size_t inPos, uint32_t& outCode);

} // namespace qfTextDecoding
