/*
 * Keeps the non-empty command-line arguments after argv[0] as entries that callers mark consumed
 * once they recognise them. optionLetter gives the upper-cased letter after a leading '-' of an
 * unconsumed entry, and isWhole compares a whole entry without regard to case. takeValue consumes
 * an option together with its value, taken either from the same entry or from the next one.
 * firstUnconsumed then finds whatever no caller claimed.
 */
#include "lattix/util/qfOptionList.h"

namespace {

// Only ASCII letters change.
char upper(char inChar) {
  return inChar >= 'a' && inChar <= 'z' ? inChar - 'a' + 'A' : inChar;
}

} // namespace

// Starting at 1 skips the program name.
qfOptionList::qfOptionList(int inArgc, const char* const* inArgv, bool inSkipModeSwitches) {
  for (int i = 1; i < inArgc; ++i) {
    if (inArgv[i] == nullptr || inArgv[i][0] == '\0')
      continue;
    if (inSkipModeSwitches && isModeSwitch(inArgv[i]))
      continue;
    add(inArgv[i]);
  }
}

bool qfOptionList::isModeSwitch(std::string_view inText) {
  return qfEqualsNoCase(inText, "-f") || qfEqualsNoCase(inText, "-debug") ||
         qfEqualsNoCase(inText, "-status");
}

char qfOptionList::optionLetter(size_t inIndex) const {
  const Entry& entry = itsEntries[inIndex];
  // Returns 0 for a consumed entry, a lone "-" or text without a leading '-'.
  if (entry.consumed || entry.text.size() < 2 || entry.text[0] != '-')
    return 0;
  return upper(entry.text[1]);
}

bool qfOptionList::isWhole(size_t inIndex, std::string_view inSpelling) const {
  return qfEqualsNoCase(itsEntries[inIndex].text, inSpelling);
}

// With a spelling length of 2, "-p8111" gives "8111". A bare "-p" instead takes the next entry if
// it is unconsumed and does not start with '-'. The option is consumed even when no value is
// found.
std::optional<std::string> qfOptionList::takeValue(size_t inIndex, size_t inSpellingLength) {
  Entry& entry = itsEntries[inIndex];
  entry.consumed = true;
  if (entry.text.size() > inSpellingLength)
    return entry.text.substr(inSpellingLength);
  if (inIndex + 1 < itsEntries.size()) {
    Entry& next = itsEntries[inIndex + 1];
    if (!next.consumed && !next.text.empty() && next.text[0] != '-') {
      next.consumed = true;
      return next.text;
    }
  }
  return std::nullopt;
}

const qfOptionList::Entry* qfOptionList::firstUnconsumed() const {
  for (const Entry& entry : itsEntries)
    if (!entry.consumed)
      return &entry;
  // This is reached only when every entry is consumed or there are none.
  return nullptr;
}
