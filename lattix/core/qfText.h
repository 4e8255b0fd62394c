// Small ASCII text helpers shared by every parser of the library. Case folding is ASCII
// only: option names, preference keys, header names and command names are compared this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline char qfLowerAscii(char inChar) {
  return inChar >= 'A' && inChar <= 'Z' ? static_cast<char>(inChar - 'A' + 'a') : inChar;
}

// inText with every ASCII capital letter lower-cased; all other bytes as they are.
inline std::string qfLowerAsciiText(std::string_view inText) {
  std::string theText(inText);
  for (char& theChar : theText)
    theChar = qfLowerAscii(theChar);
  return theText;
}

// The value of a hexadecimal digit of either case, or -1.
inline int qfHexValue(char inChar) {
  if (inChar >= '0' && inChar <= '9')
    return inChar - '0';
  if (inChar >= 'a' && inChar <= 'f')
    return inChar - 'a' + 10;
  if (inChar >= 'A' && inChar <= 'F')
    return inChar - 'A' + 10;
  return -1;
}

// ASCII case-insensitive equality.
inline bool qfEqualsNoCase(std::string_view inA, std::string_view inB) {
  return inA.size() == inB.size() &&
         std::equal(inA.begin(), inA.end(), inB.begin(),
                    [](char a, char b) { return qfLowerAscii(a) == qfLowerAscii(b); });
}

// ASCII case-insensitive prefix and suffix tests.
inline bool qfStartsWithNoCase(std::string_view inText, std::string_view inPrefix) {
  return inText.size() >= inPrefix.size() &&
         qfEqualsNoCase(inText.substr(0, inPrefix.size()), inPrefix);
}
inline bool qfEndsWithNoCase(std::string_view inText, std::string_view inEnd) {
  return inText.size() >= inEnd.size() &&
         qfEqualsNoCase(inText.substr(inText.size() - inEnd.size()), inEnd);
}

// True when inPart occurs in inText, ASCII case ignored. An empty inPart occurs in every text.
inline bool qfContainsNoCase(std::string_view inText, std::string_view inPart) {
  if (inPart.empty())
    return true;
  return std::search(inText.begin(), inText.end(), inPart.begin(), inPart.end(),
                     [](char a, char b) { return qfLowerAscii(a) == qfLowerAscii(b); }) !=
         inText.end();
}

// Blanks and tabs: what qfTrim strips unless told otherwise.
inline constexpr std::string_view qfBlanks = " \t";
// Blanks, tabs, carriage returns and line feeds: for text read from files or program output.
inline constexpr std::string_view qfBlanksAndLineEnds = " \t\r\n";

// inText without the leading and trailing characters found in inStrip (blanks and tabs unless
// given); empty when nothing else is left. The result views inText.
inline std::string_view qfTrim(std::string_view inText, std::string_view inStrip = qfBlanks) {
  const size_t theStart = inText.find_first_not_of(inStrip);
  if (theStart == std::string_view::npos)
    return {};
  return inText.substr(theStart, inText.find_last_not_of(inStrip) - theStart + 1);
}

// The pieces of inText between separators, in order, empty pieces included: every character of
// inSeparators separates. "a//b" at "/" gives {"a", "", "b"}, "" gives {""} and "/" gives
// {"", ""}, so a text with n separators has n + 1 pieces. The pieces view inText.
inline std::vector<std::string_view> qfSplitAtAny(std::string_view inText,
                                                  std::string_view inSeparators) {
  std::vector<std::string_view> thePieces;
  for (size_t theStart = 0;;) {
    // find(char) is much faster than find_first_of for the common single separator.
    const size_t theEnd = inSeparators.size() == 1 ? inText.find(inSeparators[0], theStart)
                                                   : inText.find_first_of(inSeparators, theStart);
    thePieces.push_back(inText.substr(theStart, theEnd - theStart));
    if (theEnd == std::string_view::npos)
      return thePieces;
    theStart = theEnd + 1;
  }
}
// The same at one separator character.
inline std::vector<std::string_view> qfSplit(std::string_view inText, char inSeparator) {
  return qfSplitAtAny(inText, std::string_view(&inSeparator, 1));
}

// True for a non-empty text of the digits 0-9 only (no sign, no space).
inline bool qfIsDigits(std::string_view inText) {
  return !inText.empty() &&
         std::all_of(inText.begin(), inText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII case-insensitive ordering (bytes compared unsigned); transparent, so maps keyed by
// std::string can be searched with a string_view.
struct qfNoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view inLeft, std::string_view inRight) const {
    return std::lexicographical_compare(inLeft.begin(), inLeft.end(), inRight.begin(),
                                        inRight.end(), [](char a, char b) {
                                          return static_cast<unsigned char>(qfLowerAscii(a)) <
                                                 static_cast<unsigned char>(qfLowerAscii(b));
                                        });
  }
};
