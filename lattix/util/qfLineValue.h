#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Values of "key=value" lines in the small text files the services keep (service entries,
// the update journal): a backslash, a line feed and a carriage return are escaped so that
// each value stays on its line.

inline std::string escapeLineValue(const std::string& inValue) {
  std::string text;
  for (char c : inValue) {
    if (c == '\\')
      text += "\\\\";
    else if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else
      text += c;
  }
  return text;
}

// The value of an escaped text; nullopt for an unknown or unfinished escape.
inline std::optional<std::string> unescapeLineValue(std::string_view inText) {
  std::string value;
  for (size_t i = 0; i < inText.size(); ++i) {
    if (inText[i] != '\\') {
      value += inText[i];
      continue;
    }
    if (++i == inText.size())
      return std::nullopt;
    switch (inText[i]) {
    case '\\':
      value += '\\';
      break;
    case 'n':
      value += '\n';
      break;
    case 'r':
      value += '\r';
      break;
    default:
      return std::nullopt;
    }
  }
  return value;
}

// One "key=value" line: the key is the text before the first '=', the value the unescaped text
// after it.
struct qfLineField {
  std::string key;
  std::string value;
};

// The field of a line without its line end; nullopt when the line has no '=' or its value an
// unknown or unfinished escape.
inline std::optional<qfLineField> parseLineField(std::string_view inLine) {
  const size_t theEquals = inLine.find('=');
  if (theEquals == std::string_view::npos)
    return std::nullopt;
  std::optional<std::string> theValue = unescapeLineValue(inLine.substr(theEquals + 1));
  if (!theValue)
    return std::nullopt;
  return qfLineField{std::string(inLine.substr(0, theEquals)), std::move(*theValue)};
}
