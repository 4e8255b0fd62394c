#include "lattix/util/qfTextDecoding.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lattix/core/qfText.h"

namespace qfTextDecoding {

namespace {

constexpr uint32_t kLastCarried = 0xFF;
constexpr uint32_t kByteOrderMark = 0xFEFF;
// Reference values beyond the last code point are all reported as this one.
constexpr uint32_t kBeyondUnicode = 0x110000;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool startsWithByteOrderMark(std::string_view inText) {
  return inText.size() >= 3 && inText.substr(0, 3) == "\xEF\xBB\xBF";
}

// The text after a UTF-8 byte order mark and blanks.
std::string_view contentStart(std::string_view inText) {
  if (startsWithByteOrderMark(inText))
    inText.remove_prefix(3);
  while (!inText.empty() && isBlank(inText.front()))
    inText.remove_prefix(1);
  return inText;
}

// The length of the well-formed UTF-8 sequence at inPos (shortest form, no surrogates, at
// most U+10FFFF) with its code point, or 0 when the bytes there do not form one.
size_t sequenceAt(std::string_view inText, size_t inPos, uint32_t& outCode) {
  const auto theLead = static_cast<unsigned char>(inText[inPos]);
  if (theLead < 0x80) {
    outCode = theLead;
    return 1;
  }
  size_t theLength = 0;
  uint32_t theCode = 0;
  uint32_t theMinimum = 0;
  if ((theLead & 0xE0) == 0xC0) {
    theLength = 2;
    theCode = theLead & 0x1F;
    theMinimum = 0x80;
  } else if ((theLead & 0xF0) == 0xE0) {
    theLength = 3;
    theCode = theLead & 0x0F;
    theMinimum = 0x800;
  } else if ((theLead & 0xF8) == 0xF0) {
    theLength = 4;
    theCode = theLead & 0x07;
    theMinimum = 0x10000;
  } else {
    return 0;
  }
  if (inPos + theLength > inText.size())
    return 0;
  for (size_t i = 1; i < theLength; ++i) {
    const auto theByte = static_cast<unsigned char>(inText[inPos + i]);
    if ((theByte & 0xC0) != 0x80)
      return 0;
    theCode = (theCode << 6) | (theByte & 0x3F);
  }
  if (theCode < theMinimum || theCode > 0x10FFFF || (theCode >= 0xD800 && theCode <= 0xDFFF))
    return 0;
  outCode = theCode;
  return theLength;
}

// What one pass over a text found.
struct Scan {
  bool valid = true;
  size_t badOffset = 0;     // valid == false: the first byte that is not well-formed
  bool multiByte = false;   // a sequence of two or more bytes occurs
  bool aboveLatin1 = false; // a character above U+00FF occurs (a leading BOM aside)
  uint32_t firstAbove = 0;
  size_t firstAboveOffset = 0;
};

Scan scanUtf8(std::string_view inText) {
  Scan theScan;
  size_t thePos = 0;
  // Runs of ASCII are the common case; skip them a byte at a time without decoding.
  while (thePos < inText.size()) {
    if (static_cast<unsigned char>(inText[thePos]) < 0x80) {
      ++thePos;
      continue;
    }
    uint32_t theCode = 0;
    const size_t theLength = sequenceAt(inText, thePos, theCode);
    if (theLength == 0) {
      theScan.valid = false;
      theScan.badOffset = thePos;
      return theScan;
    }
    theScan.multiByte = true;
    if (theCode > kLastCarried && !theScan.aboveLatin1 &&
        !(thePos == 0 && theCode == kByteOrderMark)) {
      theScan.aboveLatin1 = true;
      theScan.firstAbove = theCode;
      theScan.firstAboveOffset = thePos;
    }
    thePos += theLength;
  }
  return theScan;
}

// Rewrites a scanned, valid UTF-8 text without characters above U+00FF as one byte per
// character, dropping a leading byte order mark. Returns the new length.
size_t writeLatin1(char* ioData, size_t inLength) {
  const std::string_view theText(ioData, inLength);
  size_t theIn = startsWithByteOrderMark(theText) ? 3 : 0;
  size_t theOut = 0;
  while (theIn < inLength) {
    uint32_t theCode = 0;
    theIn += sequenceAt(theText, theIn, theCode);
    ioData[theOut++] = static_cast<char>(theCode);
  }
  return theOut;
}

enum class Mode { keep, strict, byContent };

// Decodes under a mode; on a refusal the bytes stay as they are.
size_t decode(char* ioData, size_t inLength, Mode inMode, Refusal& outRefusal) {
  if (inMode == Mode::keep || inLength == 0)
    return inLength;
  const Scan theScan = scanUtf8(std::string_view(ioData, inLength));
  if (!theScan.valid) {
    if (inMode == Mode::byContent)
      return inLength;
    outRefusal.reason = Refusal::malformed;
    outRefusal.offset = theScan.badOffset;
    outRefusal.character = static_cast<unsigned char>(ioData[theScan.badOffset]);
    return inLength;
  }
  if (!theScan.multiByte)
    return inLength;
  if (theScan.aboveLatin1) {
    outRefusal.reason = Refusal::uncarried;
    outRefusal.character = theScan.firstAbove;
    outRefusal.offset = theScan.firstAboveOffset;
    return inLength;
  }
  return writeLatin1(ioData, inLength);
}

// Skips the markup at inPos ("<" of a comment, CDATA section, processing instruction or
// declaration) whose content holds no references; returns the position after it, or inPos
// when the markup there is an element tag.
size_t skipReferenceFreeMarkup(std::string_view inText, size_t inPos) {
  const auto skipTo = [&](std::string_view inEnd, size_t inFrom) {
    const size_t theEnd = inText.find(inEnd, inFrom);
    return theEnd == std::string_view::npos ? inText.size() : theEnd + inEnd.size();
  };
  const std::string_view theRest = inText.substr(inPos);
  if (theRest.substr(0, 4) == "<!--")
    return skipTo("-->", inPos + 4);
  if (theRest.substr(0, 9) == "<![CDATA[")
    return skipTo("]]>", inPos + 9);
  if (theRest.substr(0, 2) == "<?")
    return skipTo("?>", inPos + 2);
  if (theRest.substr(0, 2) == "<!") {
    // A document type declaration; its internal subset may hold ">" inside brackets.
    int theDepth = 0;
    for (size_t i = inPos + 2; i < inText.size(); ++i) {
      if (inText[i] == '[')
        ++theDepth;
      else if (inText[i] == ']')
        theDepth = std::max(0, theDepth - 1);
      else if (inText[i] == '>' && theDepth == 0)
        return i + 1;
    }
    return inText.size();
  }
  return inPos;
}

// The first character reference of an XML text that names a character we cannot carry.
void checkReferences(std::string_view inText, Refusal& outRefusal) {
  size_t thePos = 0;
  while (thePos < inText.size()) {
    const size_t theNext = inText.find_first_of("<&", thePos);
    if (theNext == std::string_view::npos)
      return;
    if (inText[theNext] == '<') {
      const size_t theAfter = skipReferenceFreeMarkup(inText, theNext);
      thePos = theAfter == theNext ? theNext + 1 : theAfter;
      continue;
    }
    uint32_t theCode = 0;
    const size_t theLength = characterReference(inText, theNext, theCode);
    if (theLength > 0 && (theCode == 0 || theCode > kLastCarried)) {
      outRefusal.reason = Refusal::uncarried;
      outRefusal.character = theCode;
      outRefusal.offset = theNext;
      return;
    }
    thePos = theNext + std::max<size_t>(theLength, 1);
  }
}

} // namespace

uint16_t Refusal::status() const {
  switch (reason) {
  case none:
    return 0;
  case unknownCharset:
    return 415;
  default:
    return 400;
  }
}

std::string Refusal::text() const {
  switch (reason) {
  case malformed:
    return fmt::format("the byte 0x{:02X} at offset {} is not valid UTF-8.", character, offset);
  case uncarried:
    return uncarriedText(character);
  case unknownCharset:
    return fmt::format("the charset \"{}\" is not supported; send UTF-8 or ISO-8859-1.", charset);
  case none:
    break;
  }
  return {};
}

std::string uncarriedText(uint32_t inCharacter) {
  return fmt::format("the character U+{:04X} cannot be carried; texts hold the characters "
                     "U+0001 to U+00FF only.",
                     inCharacter);
}

std::string charsetParameter(std::string_view inContentType) {
  for (std::string_view theParameter : qfSplit(inContentType, ';')) {
    const size_t theEquals = theParameter.find('=');
    if (theEquals == std::string_view::npos ||
        !qfEqualsNoCase(qfTrim(theParameter.substr(0, theEquals)), "charset"))
      continue;
    std::string_view theValue = qfTrim(theParameter.substr(theEquals + 1));
    if (theValue.size() >= 2 && theValue.front() == '"' && theValue.back() == '"')
      theValue = qfTrim(theValue.substr(1, theValue.size() - 2));
    return qfLowerAsciiText(theValue);
  }
  return {};
}

bool isUtf8Name(std::string_view inCharset) {
  return qfEqualsNoCase(inCharset, "utf-8") || qfEqualsNoCase(inCharset, "utf8") ||
         qfEqualsNoCase(inCharset, "csutf8");
}

bool isLatin1Name(std::string_view inCharset) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "iso-8859-1", "iso_8859-1", "iso8859-1",      "iso_8859-1:1987", "latin1",      "latin-1",
      "l1",         "iso-ir-100", "cp819",          "ibm819",          "csisolatin1", "us-ascii",
      "ascii",      "iso646-us",  "ansi_x3.4-1968", "csascii"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view inName) { return qfEqualsNoCase(inCharset, inName); });
}

bool isJsonBody(std::string_view inBody) {
  const std::string_view theStart = contentStart(inBody);
  return theStart.empty() || theStart.front() == '{';
}

std::string xmlDeclaredEncoding(std::string_view inBody) {
  const std::string_view theStart = contentStart(inBody);
  if (theStart.substr(0, 5) != "<?xml" || theStart.size() < 6 || !isBlank(theStart[5]))
    return {};
  const size_t theEnd = theStart.find("?>");
  const std::string_view theDeclaration =
      theStart.substr(5, theEnd == std::string_view::npos ? std::string_view::npos : theEnd - 5);
  for (size_t thePos = theDeclaration.find("encoding"); thePos != std::string_view::npos;
       thePos = theDeclaration.find("encoding", thePos + 1)) {
    if (thePos == 0 || !isBlank(theDeclaration[thePos - 1]))
      continue;
    const std::string_view theRest = qfTrim(theDeclaration.substr(thePos + 8), " \t\r\n");
    if (theRest.empty() || theRest.front() != '=')
      continue;
    const std::string_view theValue = qfTrim(theRest.substr(1), " \t\r\n");
    if (theValue.empty() || (theValue.front() != '"' && theValue.front() != '\''))
      continue;
    const size_t theClose = theValue.find(theValue.front(), 1);
    if (theClose == std::string_view::npos)
      continue;
    return std::string(theValue.substr(1, theClose - 1));
  }
  return {};
}

size_t decodeBody(char* ioData, size_t inLength, std::string_view inContentType,
                  Refusal& outRefusal) {
  outRefusal = Refusal();
  const std::string_view theBody(ioData, inLength);
  const bool theXml = !isJsonBody(theBody);
  const std::string theCharset = charsetParameter(inContentType);
  Mode theMode = Mode::byContent;
  if (isUtf8Name(theCharset)) {
    theMode = Mode::strict;
  } else if (isLatin1Name(theCharset)) {
    theMode = Mode::keep;
  } else if (!theCharset.empty()) {
    outRefusal.reason = Refusal::unknownCharset;
    outRefusal.charset = theCharset;
    return inLength;
  } else if (theXml) {
    const std::string theEncoding = xmlDeclaredEncoding(theBody);
    if (isLatin1Name(theEncoding)) {
      theMode = Mode::keep;
    } else if (!theEncoding.empty() && !isUtf8Name(theEncoding)) {
      outRefusal.reason = Refusal::unknownCharset;
      outRefusal.charset = theEncoding;
      return inLength;
    }
  }
  // References are ASCII, the same bytes in every encoding we take: checked before anything
  // is rewritten, so that a refused body stays as it came.
  if (theXml) {
    checkReferences(theBody, outRefusal);
    if (outRefusal)
      return inLength;
  }
  return decode(ioData, inLength, theMode, outRefusal);
}

Refusal decodeBody(std::string& ioBody, std::string_view inContentType) {
  Refusal theRefusal;
  ioBody.resize(decodeBody(ioBody.data(), ioBody.size(), inContentType, theRefusal));
  return theRefusal;
}

void decodeUrlText(std::string& ioText, Refusal& ioRefusal) {
  Refusal theRefusal;
  ioText.resize(decode(ioText.data(), ioText.size(), Mode::byContent, theRefusal));
  if (theRefusal && !ioRefusal)
    ioRefusal = std::move(theRefusal);
}

size_t characterReference(std::string_view inText, size_t inPos, uint32_t& outCode) {
  if (inText.compare(inPos, 2, "&#") != 0)
    return 0;
  size_t thePos = inPos + 2;
  const bool theHex = thePos < inText.size() && inText[thePos] == 'x';
  if (theHex)
    ++thePos;
  const size_t theDigits = thePos;
  uint32_t theCode = 0;
  for (; thePos < inText.size(); ++thePos) {
    const int theDigit =
        theHex ? qfHexValue(inText[thePos])
               : (inText[thePos] >= '0' && inText[thePos] <= '9' ? inText[thePos] - '0' : -1);
    if (theDigit < 0)
      break;
    theCode = std::min<uint32_t>(theCode * (theHex ? 16 : 10) + static_cast<uint32_t>(theDigit),
                                 kBeyondUnicode);
  }
  if (thePos == theDigits || thePos >= inText.size() || inText[thePos] != ';')
    return 0;
  outCode = theCode;
  return thePos + 1 - inPos;
}

} // namespace qfTextDecoding
