/*
 * Reads and writes a small XML-like key/value text and ties it to a settings file.
 * qfPreferenceStore::read copies the stream into a string and hands it to Parser, which walks it
 * with one cursor and calls set for each complete entry, decoding character references with
 * decodeEntities; write goes the other way through writeEscaped. qfPreferences guards one store
 * with itsLock: each getter holds the lock across refresh() and the lookup, and refresh() clears
 * and re-parses the store only when the file's modification time, in whole seconds, differs from
 * the last one seen. addIfMissing works on the file's text through qfAtomicFile instead of on the
 * store.
 */
#include "lattix/util/qfPreferences.h"

#include "lattix/util/qfAtomicFile.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lattix/core/qfInfoLog.h"

namespace {

namespace fs = std::filesystem;

// Both formats take the file path and then the current directory, as logRead passes them; the test
// fixture rebuilds these exact texts, so a change in wording has to be made there too.
constexpr char kTextReadFile[] =
    "qfPreferences:readPreferences read file \"%s\". Current dir \"%s\".";
constexpr char kTextUnableToRead[] =
    "qfPreferences:readPreferences unable to read file \"%s\". Current dir \"%s\".";

// The six characters std::isspace accepts in the C locale, tested directly so the result never
// depends on the locale and a negative char needs no cast.
bool isSpace(char inChar) {
  return inChar == ' ' || inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == '\v' ||
         inChar == '\f';
}

bool isDigit(char inChar) {
  return inChar >= '0' && inChar <= '9';
}

// Characters a key may hold; after a less-than sign, parse() treats anything else as the end of
// the entries, so "<?xml" or "</x>" stop reading instead of failing.
bool isKeyChar(char inChar) {
  return (inChar >= 'a' && inChar <= 'z') || (inChar >= 'A' && inChar <= 'Z') || isDigit(inChar) ||
         inChar == '-' || inChar == '.' || inChar == ':' || inChar == '_';
}

// Encodes a code point as one to four UTF-8 bytes. For 0x20AC: 0xE0|2 gives E2,
// 0x80|((0x20AC>>6)&0x3F) gives 82, 0x80|0x2C gives AC. Its only caller passes code points from 1
// to 0x10FFFF outside the surrogate range.
void appendUtf8(std::string& ioText, uint32_t inCode) {
  if (inCode < 0x80) {
    ioText.push_back(static_cast<char>(inCode));
  } else if (inCode < 0x800) {
    ioText.push_back(static_cast<char>(0xC0 | (inCode >> 6)));
    ioText.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else if (inCode < 0x10000) {
    ioText.push_back(static_cast<char>(0xE0 | (inCode >> 12)));
    ioText.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioText.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  } else {
    ioText.push_back(static_cast<char>(0xF0 | (inCode >> 18)));
    ioText.push_back(static_cast<char>(0x80 | ((inCode >> 12) & 0x3F)));
    ioText.push_back(static_cast<char>(0x80 | ((inCode >> 6) & 0x3F)));
    ioText.push_back(static_cast<char>(0x80 | (inCode & 0x3F)));
  }
}

// A numeric character reference "&#123;" or "&#x7B;" at inText[0]. Returns its length and the
// code point, or 0 when it is not a valid reference (then the ampersand stays literal).
size_t numericReference(std::string_view inText, uint32_t& outCode) {
  // The caller has already seen the ampersand at inText[0]; four characters is the shortest
  // possible reference, "&#1;", so shorter text is rejected before any indexing.
  if (inText.size() < 4 || inText[1] != '#')
    return 0;
  // Only a lower-case x marks hexadecimal: in "&#X41;" the X fails the decimal digit test and the
  // text stays literal.
  const bool theHex = inText[2] == 'x';
  size_t i = theHex ? 3 : 2;
  const size_t theFirst = i;
  uint64_t theCode = 0;
  // Collects digits up to the semicolon; any other character, including a space, rejects the whole
  // reference.
  for (; i < inText.size() && inText[i] != ';'; ++i) {
    const int theDigit =
        theHex ? qfHexValue(inText[i]) : (isDigit(inText[i]) ? inText[i] - '0' : -1);
    if (theDigit < 0)
      return 0;
    theCode = theCode * (theHex ? 16 : 10) + static_cast<uint64_t>(theDigit);
    // Checked after every digit, so the value stays far below the uint64 limit however many digits
    // follow; "&#1114112;" is 0x110000 and is rejected here.
    if (theCode > 0x10FFFF)
      return 0;
  }
  // i == theFirst covers "&#;" and "&#x;"; i at the end covers "&#12" with no closing semicolon.
  if (i == theFirst || i >= inText.size())
    return 0; // no digits, or no semicolon
  // Zero and the UTF-16 surrogate halves are not characters, so "&#0;" and "&#xD800;" stay as
  // written.
  if (theCode == 0 || (theCode >= 0xD800 && theCode <= 0xDFFF))
    return 0;
  outCode = static_cast<uint32_t>(theCode);
  // The length includes the semicolon: for "&#65;" the loop stops at i = 4 and 5 characters are
  // consumed.
  return i + 1;
}

// Decodes the named (amp, lt, gt, quot, apos) and numeric character references once; the
// result is not scanned again. Anything that is not a valid reference stays as it is.
std::string decodeEntities(std::string_view inText) {
  struct Entity {
    std::string_view name;
    char value;
  };
  // Named references are tried before numeric ones; the first prefix that matches wins.
  static constexpr Entity kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

  std::string theResult;
  theResult.reserve(inText.size());
  size_t i = 0;
  // Decoding is one pass: the cursor moves past each replaced reference, so "&amp;lt;" becomes
  // "&lt;" and not "<".
  while (i < inText.size()) {
    if (inText[i] != '&') {
      theResult.push_back(inText[i++]);
      continue;
    }
    const std::string_view theRest = inText.substr(i);
    bool theDone = false;
    for (const Entity& theEntity : kEntities) {
      if (theRest.starts_with(theEntity.name)) {
        theResult.push_back(theEntity.value);
        i += theEntity.name.size();
        theDone = true;
        break;
      }
    }
    if (theDone)
      continue;
    uint32_t theCode = 0;
    if (const size_t theLength = numericReference(theRest, theCode)) {
      appendUtf8(theResult, theCode);
      i += theLength;
      continue;
    }
    // An ampersand that starts no valid reference is copied alone and scanning resumes at the next
    // character, so "&bogus;" survives unchanged.
    theResult.push_back(inText[i++]);
  }
  return theResult;
}

// The parser of the file syntax over the whole text.
class Parser {
public:
  // Keeps a view, not a copy, so the text must outlive the parser. Entries go into the store as
  // soon as each one is complete, which is why a later fault leaves the earlier ones set.
  Parser(std::string_view inText, qfPreferenceStore& ioStore)
      : itsText(inText), itsStore(ioStore) {}

  // Returns false only for malformed text; a stop at something that is not an entry returns true
  // and sets itsStoppedEarly. White space is skipped once here, then after each comment or entry.
  bool parse() {
    skipSpace();
    for (;;) {
      if (atEnd())
        return true;
      // Plain text where an entry would start, such as "trailing", ends the entries without an
      // error.
      if (itsText[itsPos] != '<') {
        itsStoppedEarly = true;
        return true;
      }
      // The less-than sign is consumed before the branches, so parseComment and parseEntry both
      // start just after it.
      ++itsPos;
      if (!atEnd() && itsText[itsPos] == '!') {
        if (!parseComment())
          return false;
        skipSpace();
        continue;
      }
      // Not a key (declaration, closing tag, blank, end): the entries end here.
      if (atEnd() || !isKeyChar(itsText[itsPos])) {
        itsStoppedEarly = true;
        return true;
      }
      // The key's first character is known to be a key character here, so parseEntry never sees an
      // empty key.
      if (!parseEntry())
        return false;
      skipSpace();
      if (atEnd())
        return true;
    }
  }

  // True when parse ended before the end of the text, at something that is not an entry.
  bool stoppedEarly() const { return itsStoppedEarly; }

private:
  bool atEnd() const { return itsPos >= itsText.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(itsText[itsPos]))
      ++itsPos;
  }

  // Matches inWord exactly and case-sensitively and moves the cursor only on a match, so "VALUE"
  // fails where "value" is required.
  bool require(std::string_view inWord) {
    if (itsText.substr(itsPos).starts_with(inWord)) {
      itsPos += inWord.size();
      return true;
    }
    return false;
  }

  // After "<": "!--", then up to the first "--", which must be followed by ">".
  bool parseComment() {
    // The cursor is on the '!', so "<!DOCTYPE x>" and "<!- a -->" fail here and make the whole
    // text malformed.
    if (!require("!--"))
      return false;
    // The comment ends at the first double dash, which must be followed at once by '>': "<!-- a --
    // b -->" fails, while "<!---->" is a valid empty comment.
    const size_t theEnd = itsText.find("--", itsPos);
    if (theEnd == std::string_view::npos)
      return false;
    itsPos = theEnd + 2;
    return require(">");
  }

  bool parseEntry() {
    const size_t theKeyStart = itsPos;
    // The key runs as far as key characters go, so in "<Avalue=..." the key swallows "Avalue" and
    // the required word below is missing.
    while (!atEnd() && isKeyChar(itsText[itsPos]))
      ++itsPos;
    const std::string_view theKey = itsText.substr(theKeyStart, itsPos - theKeyStart);
    skipSpace();
    if (!require("value"))
      return false;
    skipSpace();
    if (!require("="))
      return false;
    skipSpace();
    if (!require("\""))
      return false;
    // The value ends at the next double quote whatever comes before it; a quote inside a value can
    // only appear as &quot;, which is how writeEscaped writes it.
    const size_t theValueEnd = itsText.find('"', itsPos);
    if (theValueEnd == std::string_view::npos)
      return false;
    const std::string_view theValue = itsText.substr(itsPos, theValueEnd - itsPos);
    itsPos = theValueEnd + 1;
    skipSpace();
    // White space is allowed before "/>" but not between its two characters; "<A value="1">" fails
    // here.
    if (!require("/>"))
      return false;
    // Only now, with the whole entry checked, is it stored; decoding runs only when an ampersand
    // is present, otherwise the value is taken straight from the view.
    if (theValue.find('&') != std::string_view::npos) {
      itsStore.set(theKey, decodeEntities(theValue));
    } else {
      itsStore.set(theKey, theValue);
    }
    return true;
  }

  std::string_view itsText;
  qfPreferenceStore& itsStore;
  size_t itsPos = 0;
  bool itsStoppedEarly = false;
};

// The counterpart of decodeEntities: the five named characters become their references, control
// bytes below 0x20 and 0x7F become hexadecimal references without a leading zero (0x01 gives
// "&#x1;", 0x1F gives "&#x1F;", tab gives "&#x9;"), and bytes from 0x80 up are written as they
// are, so UTF-8 text passes through unchanged.
void writeEscaped(std::ostream& outStream, std::string_view inText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char theChar : inText) {
    const auto theByte = static_cast<unsigned char>(theChar);
    switch (theChar) {
    case '&':
      outStream << "&amp;";
      break;
    case '<':
      outStream << "&lt;";
      break;
    case '>':
      outStream << "&gt;";
      break;
    case '"':
      outStream << "&quot;";
      break;
    case '\'':
      outStream << "&apos;";
      break;
    default:
      if (theByte < 0x20 || theByte == 0x7F) {
        outStream << "&#x";
        if (theByte >= 0x10)
          outStream << kHex[theByte >> 4];
        outStream << kHex[theByte & 0x0F] << ';';
      } else {
        outStream << theChar;
      }
    }
  }
}

// Decimal digits with an optional "+" that fit 32 unsigned bits.
bool parseUnsigned(std::string_view inText, uint32_t& outValue) {
  // A lone "+" leaves an empty string and is rejected, as are blanks: " 5" fails at its first
  // character.
  if (inText.starts_with('+'))
    inText.remove_prefix(1);
  if (inText.empty())
    return false;
  uint64_t theValue = 0;
  for (char theChar : inText) {
    if (!isDigit(theChar))
      return false;
    theValue = theValue * 10 + static_cast<uint64_t>(theChar - '0');
    // Checked after each digit, so "4294967296" is rejected as its last digit is added and the
    // 64-bit accumulator cannot overflow.
    if (theValue > 0xFFFFFFFFull)
      return false;
  }
  outValue = static_cast<uint32_t>(theValue);
  return true;
}

// Decimal digits with an optional "+" or "-" that fit 32 signed bits.
bool parseSigned(std::string_view inText, int32_t& outValue) {
  bool theNegative = false;
  if (inText.starts_with('+') || inText.starts_with('-')) {
    theNegative = inText[0] == '-';
    inText.remove_prefix(1);
  }
  if (inText.empty())
    return false;
  // The limits differ by one because the negative range is one larger: "-2147483648" fits,
  // "2147483648" does not.
  const uint64_t theLimit = theNegative ? 0x80000000ull : 0x7FFFFFFFull;
  uint64_t theValue = 0;
  for (char theChar : inText) {
    if (!isDigit(theChar))
      return false;
    theValue = theValue * 10 + static_cast<uint64_t>(theChar - '0');
    if (theValue > theLimit)
      return false;
  }
  // Negating in 64 bits keeps -2147483648 representable before it is narrowed to int32_t.
  outValue = static_cast<int32_t>(theNegative ? -static_cast<int64_t>(theValue)
                                              : static_cast<int64_t>(theValue));
  return true;
}

std::string currentDirectory() {
  std::error_code theError;
  // The error_code overload does not throw; a failure gives an empty directory name in the log
  // text.
  const fs::path thePath = fs::current_path(theError);
  return theError ? std::string() : thePath.string();
}

void logRead(const char* inFormat, const std::string& inPath) {
  // Checking the filter first skips the current_path call when level 6 is not logged.
  if (qfLog().isFiltered(6))
    return;
  qfLog().logFormat(6, inFormat, inPath, currentDirectory());
}

} // namespace

// ---- qfPreferenceStore

void qfPreferenceStore::set(std::string_view inKey, std::string_view inValue) {
  // The lookup uses the case-insensitive comparator, so "LOGLEVEL" finds "LogLevel"; the map key,
  // and with it the spelling, is never replaced.
  const auto theFound = itsMap.find(inKey);
  if (theFound == itsMap.end()) {
    itsMap.emplace(std::string(inKey), std::string(inValue));
    // itsOrder gets one entry per new map key; write walks itsOrder and looks each key up, so the
    // two containers have to stay in step.
    itsOrder.emplace_back(inKey);
    itsChanged = true;
  } else if (theFound->second != inValue) {
    theFound->second.assign(inValue);
    itsChanged = true;
  }
}

bool qfPreferenceStore::contains(std::string_view inKey) const {
  return itsMap.find(inKey) != itsMap.end();
}

const std::string* qfPreferenceStore::find(std::string_view inKey) const {
  const auto theFound = itsMap.find(inKey);
  return theFound == itsMap.end() ? nullptr : &theFound->second;
}

void qfPreferenceStore::clear() {
  if (!itsMap.empty())
    itsChanged = true;
  itsMap.clear();
  itsOrder.clear();
}

bool qfPreferenceStore::read(std::istream& inStream, bool* outComplete) {
  // The whole stream is copied first because Parser works on string_views into this text; set
  // copies keys and values before the text goes away.
  const std::string theText{std::istreambuf_iterator<char>(inStream),
                            std::istreambuf_iterator<char>()};
  Parser theParser(theText, *this);
  const bool theOk = theParser.parse();
  if (outComplete != nullptr)
    *outComplete = theOk && !theParser.stoppedEarly();
  return theOk;
}

void qfPreferenceStore::write(std::ostream& outStream, std::string_view inLineEnd) const {
  for (const std::string& theKey : itsOrder) {
    const std::string* theValue = find(theKey);
    if (theValue == nullptr)
      continue;
    outStream << '<' << theKey << " value=\"";
    writeEscaped(outStream, *theValue);
    outStream << "\" />" << inLineEnd;
  }
}

// ---- qfPreferences

qfPreferences::qfPreferences(std::string inPath) : itsPath(std::move(inPath)) {}

void qfPreferences::setPath(std::string inPath) {
  // A different path drops the remembered time, so the next refresh reads the new file whatever
  // its time, and lets a missing new file be logged; setting the same path again changes neither.
  qfStMutex theLock(itsLock);
  if (inPath != itsPath) {
    itsHaveTime = false;
    itsMissingLogged = false;
  }
  itsPath = std::move(inPath);
}

std::string qfPreferences::path() const {
  qfStMutex theLock(itsLock);
  return itsPath;
}

bool qfPreferences::refresh() {
  qfStMutex theLock(itsLock);
  // No path: failure without a log text.
  if (itsPath.empty())
    return false;
  // With readOnce the file is left alone only after a successful read; until then each call still
  // tries.
  if (itsReadOnce && itsReadCount > 0)
    return true;

  std::error_code theError;
  const fs::file_time_type theTime = fs::last_write_time(itsPath, theError);
  // Any error, a missing file included, clears the store so the getters fall back to their
  // defaults, and forgets the time so a file that comes back is read even when its time is older
  // than the last one seen.
  if (theError) {
    // Missing or inaccessible: logged once, not at every getter, until the file is back.
    if (!itsMissingLogged)
      logRead(kTextUnableToRead, itsPath);
    itsMissingLogged = true;
    itsHaveTime = false;
    itsLastReadOk = false;
    itsEntries.clear();
    return false;
  }
  // Truncated to whole seconds: two writes within one second look the same and the second is not
  // noticed.
  const int64_t theSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(theTime.time_since_epoch()).count();
  itsMissingLogged = false;
  // Unchanged file: the earlier outcome is repeated without parsing again, so a malformed file
  // stays failed and is logged once.
  if (itsHaveTime && theSeconds == itsLastWriteTime)
    return itsLastReadOk;
  itsHaveTime = true;
  itsLastWriteTime = theSeconds;

  // Cleared before reading so keys removed from the file disappear; a malformed file leaves the
  // entries before the fault in the store, though the getters ignore them because refresh answers
  // false.
  itsEntries.clear();
  bool theOk = false;
  // Only a regular file: a directory would read as empty, a device might never end.
  if (fs::is_regular_file(itsPath, theError)) {
    std::ifstream theFile(itsPath, std::ios::binary);
    // read() is true for text that stopped early, such as at an XML declaration, so such a file
    // counts as read with whatever entries came before the stop.
    theOk = theFile.is_open() && itsEntries.read(theFile) && !theFile.bad();
  }
  itsLastReadOk = theOk;
  if (theOk) {
    // Only successful reads are counted; each read of a changed file logs one text, whatever its
    // outcome.
    ++itsReadCount;
    logRead(kTextReadFile, itsPath);
  } else {
    logRead(kTextUnableToRead, itsPath);
  }
  return theOk;
}

std::string qfPreferences::getText(std::string_view inKey, std::string_view inDefault) {
  std::string theText;
  if (findText(inKey, theText))
    return theText;
  return std::string(inDefault);
}

uint32_t qfPreferences::getInteger(std::string_view inKey, uint32_t inDefault, uint32_t inMinimum,
                                   uint32_t inMaximum) {
  // Holding the lock across refresh and lookup keeps another thread's refresh from clearing the
  // store in between; refresh takes the same lock again, which works because it is re-entrant.
  qfStMutex theLock(itsLock);
  uint32_t theValue = 0;
  if (!refresh())
    return inDefault;
  const std::string* theText = itsEntries.find(inKey);
  if (theText == nullptr || !parseUnsigned(*theText, theValue))
    return inDefault;
  // Only a parsed number is clamped: with minimum 1 and maximum 100, "0" gives 1 and "500" gives
  // 100, but a missing or unparsable value gives inDefault as it is.
  if (theValue < inMinimum)
    return inMinimum;
  if (theValue > inMaximum)
    return inMaximum;
  return theValue;
}

bool qfPreferences::getBool(std::string_view inKey, bool inDefault) {
  qfStMutex theLock(itsLock);
  int32_t theValue = 0;
  if (!refresh())
    return inDefault;
  const std::string* theText = itsEntries.find(inKey);
  // Parsing as signed makes "-1" true and "+0" false; a word such as "true" or a number outside
  // int32 gives the default.
  if (theText == nullptr || !parseSigned(*theText, theValue))
    return inDefault;
  return theValue != 0;
}

bool qfPreferences::findText(std::string_view inKey, std::string& outText) {
  qfStMutex theLock(itsLock);
  if (!refresh())
    return false;
  const std::string* theText = itsEntries.find(inKey);
  if (theText == nullptr)
    return false;
  outText = *theText;
  return true;
}

bool qfPreferences::addIfMissing(std::string_view inKey, std::string_view inValue,
                                 std::string& outValue) {
  // Only the path is taken under the lock; the update below neither holds itsLock nor touches
  // itsEntries, so this object's getters see the new entry only when refresh notices the file's
  // new time.
  const std::string thePath = path();
  std::string theResult;
  bool theFound = false;
  // The file itself is the truth: the store may not have seen a change made within the
  // second of its last read.
  const int theError = qfAtomicFile::update(
      thePath, [&](const std::optional<std::string>& inCurrent, std::string& outText) {
        // A throwaway store parsed from the file's current text, when there is one; it is separate
        // from itsEntries.
        qfPreferenceStore theEntries;
        if (inCurrent) {
          std::istringstream theStream(*inCurrent);
          bool theComplete = false;
          // Text the reader does not understand to its end is never rewritten: an entry added
          // behind it would not be read, and the text may be someone else's.
          if (!theEntries.read(theStream, &theComplete) || !theComplete)
            return false;
          // The key is already there in some spelling: its value becomes the answer and no new
          // text is produced.
          if (const std::string* theValue = theEntries.find(inKey)) {
            theResult = *theValue;
            theFound = true;
            return false;
          }
        }
        // The new entry is formatted by write, so its escaping matches what read expects.
        qfPreferenceStore theNew;
        theNew.set(inKey, inValue);
        std::ostringstream theEntry;
        theNew.write(theEntry);
        // The existing text is kept byte for byte; a newline is added only when the text is
        // non-empty and does not already end with one, so the entry starts its own line.
        outText = inCurrent.value_or(std::string());
        if (!outText.empty() && outText.back() != '\n')
          outText += '\n';
        outText += theEntry.str();
        theResult = std::string(inValue);
        theFound = true;
        return true;
      });
  // theFound stays false when the current text failed to parse or stopped early, so that case is
  // logged and answered like an update error, with outValue left untouched.
  if (theError != 0 || !theFound) {
    qfLog().logFormat(6, "Unable to add \"%s\" to \"%s\" (%d).", std::string(inKey), thePath,
                      theError);
    return false;
  }
  outValue = std::move(theResult);
  return true;
}

bool qfPreferences::allEntries(qfPreferenceStore& outEntries) {
  qfStMutex theLock(itsLock);
  if (!refresh())
    return false;
  // The assignment replaces everything in outEntries, its changed flag included.
  outEntries = itsEntries;
  return true;
}

void qfPreferences::set(std::string_view inKey, std::string_view inValue) {
  qfStMutex theLock(itsLock);
  // Entries set here last only until a refresh reads a changed file, since refresh clears the
  // store first.
  itsEntries.set(inKey, inValue);
}

bool qfPreferences::contains(std::string_view inKey) {
  qfStMutex theLock(itsLock);
  // Does not refresh, so it answers from whatever the last refresh left, including entries read
  // before a fault.
  return itsEntries.contains(inKey);
}

void qfPreferences::clear() {
  qfStMutex theLock(itsLock);
  itsEntries.clear();
}

bool qfPreferences::read(std::istream& inStream) {
  qfStMutex theLock(itsLock);
  // Parses into the existing store without clearing it, unlike refresh.
  return itsEntries.read(inStream);
}

void qfPreferences::write(std::ostream& outStream, std::string_view inLineEnd) {
  qfStMutex theLock(itsLock);
  itsEntries.write(outStream, inLineEnd);
}

bool qfPreferences::changed() {
  qfStMutex theLock(itsLock);
  return itsEntries.changed();
}

void qfPreferences::setChanged(bool inChanged) {
  qfStMutex theLock(itsLock);
  itsEntries.setChanged(inChanged);
}

void qfPreferences::setReadOnce(bool inReadOnce) {
  qfStMutex theLock(itsLock);
  // Clearing the flag makes the next refresh compare the file's time again.
  itsReadOnce = inReadOnce;
}

bool qfPreferences::readOnce() {
  qfStMutex theLock(itsLock);
  return itsReadOnce;
}

uint32_t qfPreferences::readCount() {
  qfStMutex theLock(itsLock);
  return itsReadCount;
}
