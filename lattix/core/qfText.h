// Small ASCII text helpers shared by every parser of the library. Case folding is ASCII
// only: option names, preference keys, header names and command names are compared this way.
#pragma once

#include <algorithm>
#include <string_view>

inline char qfLowerAscii(char inChar) {
  return inChar >= 'A' && inChar <= 'Z' ? static_cast<char>(inChar - 'A' + 'a') : inChar;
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
