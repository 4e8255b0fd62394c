/*
 * Looks up object types by collection or type name in two case-insensitive maps, built lazily from
 * kObjectType. It also converts references between the REST path form and the central server's
 * braced form. internalForm tokenizes the REST text with qfStreamLexer and uses the collection map
 * to turn a leading collection into "#type". restForm parses the braced form back and returns its
 * input unchanged whenever the reference cannot be written as one collection path.
 * pathValueReference builds the braced form directly from a type and a raw path value, without
 * lexing.
 */
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/core/qfText.h"

#include <algorithm>
#include <map>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/util/qfIPv6.h"
#include "lattix/util/qfStreamLexer.h"

namespace qfObjReference {
namespace {

using NameMap = std::map<std::string_view, int, qfNoCaseLess>;

// Row 15 duplicates row 0, so inserting it would trip the uniqueness assertion in buildMap.
constexpr int kRepeatedUnknownRow = 15;

// Maps each row's name in column inIndex to its row number. The assertion holds the table to one
// row per name ignoring ASCII case, since emplace alone would silently keep the first row.
NameMap buildMap(int inIndex) {
  NameMap result;
  for (int i = 0; i < kObjectTypeCount; ++i) {
    if (i == kRepeatedUnknownRow)
      continue;
    qfAssert(result.find(kObjectType[i][inIndex]) == result.end());
    result.emplace(kObjectType[i][inIndex], i);
  }
  return result;
}

// Built once on first use; function-local statics give the thread-safe one-time build.
const NameMap& collectionMap() {
  static const NameMap theMap = buildMap(col_collection);
  return theMap;
}

const NameMap& typeNameMap() {
  static const NameMap theMap = buildMap(col_typeName);
  return theMap;
}

std::optional<int> find(const NameMap& inMap, std::string_view inName) {
  const auto theEntry = inMap.find(inName);
  if (theEntry == inMap.end())
    return std::nullopt;
  return theEntry->second;
}

// The message quotes the name, for example: Unknown object collection "foo".
int typeOrThrow(const NameMap& inMap, std::string_view inName, const char* inWhat) {
  if (const auto theType = find(inMap, inName))
    return *theType;
  throw qf::ex::InvalidArgument("Unknown object " + std::string(inWhat) + " \"" +
                                std::string(inName) + "\".");
}

// An empty text is refused before it reaches the parser.
bool isAddress(std::string_view inText) {
  qfIPv6 theAddress;
  return !inText.empty() && theAddress.parse(inText);
}

// An address, optionally followed by "/" and decimal digits (a network).
bool isAddressOrNetwork(std::string_view inText) {
  const size_t theSlash = inText.rfind('/');
  if (theSlash == std::string_view::npos)
    return isAddress(inText);
  return isAddress(inText.substr(0, theSlash)) && qfIsDigits(inText.substr(theSlash + 1));
}

[[noreturn]] void throwNotAReference(std::string_view inText) {
  throw qf::ex::InvalidArgument("Invalid object reference \"" + std::string(inText) + "\".");
}

std::string internalFormOf(std::string_view inText) {
  qfStreamLexer theLexer{std::string(inText)};
  // Backslashes belong to names (DOMAIN\user), so they are kept as they are.
  theLexer.setUnescape(false);
  // Each of "~", "{" and "/" becomes its own token instead of part of a word, so "dnsZones/12"
  // lexes as a word, '/', then a word.
  theLexer.setSingleCharTokens("~{/", true);

  int theToken = theLexer.nextToken();
  // Only the first token decides this, so "{anything at all" is returned even though the rest
  // would not lex as a reference.
  if (theToken == '{')
    return std::string(inText);

  std::string result = "{";
  bool theLiteral = false;
  // A leading "~" keeps a word that is not a collection from being read as an id or an address, so
  // "~12" gives "{-12}".
  if (theToken == '~') {
    theLiteral = true;
    theToken = theLexer.nextToken();
  }
  if (theToken == qfStreamLexer::tokenWord) {
    const std::string theWord = theLexer.tokenString();
    // A collection word becomes the type only when a "/" follows it. Without one it stays a plain
    // name, so "dnsZones" gives "{dnsZones" and then "{-dnsZones}" through the insert below.
    // "unknown/12" gives "{-#12}".
    if (const auto theType = findTypeOfCollection(theWord)) {
      theToken = theLexer.nextToken();
      if (theToken == '/') {
        // Type 0 has no type part.
        if (*theType != obj_unknown)
          result += "#" + std::to_string(*theType);
      } else {
        result += theWord;
      }
    } else {
      if (!theLiteral) {
        // An all-digit word is an id: "12" gives "{#12", and the insert below makes it "{-#12}".
        if (qfIsDigits(theWord)) {
          result += "#";
        } else if (isAddress(theWord)) {
          const std::string_view theWhole = qfTrim(inText);
          if (isAddressOrNetwork(theWhole))
            return "{-" + std::string(theWhole) + "}";
        }
      }
      result += theWord;
      theToken = theLexer.nextToken();
    }
  }
  // A "/" separates the type part from the value. "/12" has no type part and gives "{-#12}".
  if (theToken == '/') {
    result += "-";
    // The value after the collection may itself hold "/" (a network such as 10.0.0.0/24).
    theLexer.setSingleCharToken('/', false);
    theToken = theLexer.nextToken();
    bool theValueLiteral = false;
    if (theToken == '~') {
      theValueLiteral = true;
      theToken = theLexer.nextToken();
    }
    if (theToken == qfStreamLexer::tokenWord) {
      const std::string theWord = theLexer.tokenString();
      if (!theValueLiteral && qfIsDigits(theWord))
        result += "#";
      result += theWord;
      theToken = theLexer.nextToken();
    }
  } else if (result.size() > 1) {
    result.insert(1, "-");
  }
  // Any token left over, such as the "~" in "12 ~" or the second word in "a b", makes the text no
  // reference.
  if (theLexer.currToken() != qfStreamLexer::tokenEndOfFile)
    throwNotAReference(inText);
  result += "}";
  return result;
}

} // namespace

std::optional<int> findTypeOfCollection(std::string_view inCollection) {
  return find(collectionMap(), inCollection);
}

std::optional<int> findTypeOfTypeName(std::string_view inTypeName) {
  return find(typeNameMap(), inTypeName);
}

int typeOfCollection(std::string_view inCollection) {
  return typeOrThrow(collectionMap(), inCollection, "collection");
}

int typeOfTypeName(std::string_view inTypeName) {
  return typeOrThrow(typeNameMap(), inTypeName, "type");
}

std::string_view typeNameOfCollection(std::string_view inCollection) {
  return kObjectType[typeOfCollection(inCollection)][col_typeName];
}

std::string_view collectionOfTypeName(std::string_view inTypeName) {
  return kObjectType[typeOfTypeName(inTypeName)][col_collection];
}

std::string displayName(int inType, bool inPlural) {
  // Rows 0 and 15 and any number outside the table read row 0's display name, so kObjectType is
  // never indexed out of bounds.
  if (inType <= obj_unknown || inType >= kObjectTypeCount || inType == kRepeatedUnknownRow)
    return std::string(kObjectType[obj_unknown][col_displayName]);
  std::string result(kObjectType[inType][col_displayName]);
  if (inPlural) {
    if (inType == obj_ipAddress)
      result += "es";
    else if (inType != 1)
      result += "s";
  }
  return result;
}

std::string internalForm(std::string_view inText) {
  if (inText.empty())
    return {};
  // InvalidArgument passes through unchanged with its own message. Any other qfException from the
  // lexer is replaced by the invalid-reference error for the whole text.
  try {
    return internalFormOf(inText);
  } catch (const qf::ex::InvalidArgument&) {
    throw;
  } catch (const qfException&) {
    // The lexer's own faults (an unterminated quote) make the text no reference either.
    throwNotAReference(inText);
  }
}

std::string restForm(std::string_view inText) {
  // Both braces are required. Even "{}" then fails at the first check below, because no '#'
  // follows the brace.
  if (inText.size() < 2 || inText.front() != '{' || inText.back() != '}')
    return std::string(inText);
  try {
    // Lexing starts after "{". "{#4-#12}" lexes as '#', "4", '-', '#', "12", '}', then end of
    // file.
    qfStreamLexer theLexer{std::string(inText.substr(1))};
    theLexer.setUnescape(false);
    theLexer.setSingleCharTokens("#-}", true);
    if (theLexer.nextToken() != '#' || theLexer.nextToken() != qfStreamLexer::tokenWord ||
        !theLexer.tokenIsDigits() || theLexer.tokenInteger() >= kObjectTypeCount)
      return std::string(inText);
    const int theType = static_cast<int>(theLexer.tokenInteger());
    if (theLexer.nextToken() != '-')
      return std::string(inText);
    bool theIsId = false;
    if (theLexer.nextToken() == '#') {
      theIsId = true;
      theLexer.nextToken();
    }
    if (theLexer.currToken() != qfStreamLexer::tokenWord)
      return std::string(inText);
    const std::string theValue = theLexer.tokenString();
    // The value must be a single word closed by the last brace. "{#4-my-zone}" (a second "-") and
    // "{#4-#12}}" (a second "}") both stay as they are.
    if (theLexer.nextToken() != '}' || theLexer.nextToken() != qfStreamLexer::tokenEndOfFile)
      return std::string(inText);
    // Keep what the REST form could not carry back to the same reference.
    if (theValue.find_first_of("~{") != std::string::npos)
      return std::string(inText);
    std::string result(kObjectType[theType][col_collection]);
    result += "/";
    // An all-digit name gets a "~", so internalForm reads it back as a name: "{#4-12}" becomes
    // "dnsZones/~12".
    if (!theIsId && qfIsDigits(theValue))
      result += "~";
    result += theValue;
    return result;
  } catch (const qfException&) {
    return std::string(inText);
  }
}

std::string pathValueReference(int inType, std::string_view inValue) {
  std::string result = "{";
  if (inType != obj_unknown)
    result += "#" + std::to_string(inType);
  result += "-";
  // Digits are tested before "~", so an all-digit value is always an id, while "~123" gives the
  // name "123".
  if (qfIsDigits(inValue)) {
    result += "#";
    result += inValue;
  } else if (!inValue.empty() && inValue.front() == '~') {
    result += inValue.substr(1);
  } else {
    result += inValue;
  }
  result += "}";
  return result;
}

} // namespace qfObjReference
