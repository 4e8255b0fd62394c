// The command-line option list: every non-empty argument after the program name, in order,
// with a flag that the parser that recognised it sets. Entries left unconsumed after all
// levels have parsed are errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/core/qfText.h"

class qfOptionList {
public:
  struct Entry {
    std::string text;
    bool consumed = false;
  };

  qfOptionList() = default;
  // Every non-empty argument after the program name; mode switches (-f, -debug, -status,
  // any case) are left out when inSkipModeSwitches is set.
  qfOptionList(int inArgc, const char* const* inArgv, bool inSkipModeSwitches);

  size_t size() const { return itsEntries.size(); }
  Entry& operator[](size_t inIndex) { return itsEntries[inIndex]; }
  const Entry& operator[](size_t inIndex) const { return itsEntries[inIndex]; }
  void add(std::string inText) { itsEntries.push_back({std::move(inText), false}); }

  // The option letter of an entry a parser may look at: not consumed, at least two
  // characters, starting with a dash. Returns the character after the dash folded to upper
  // case (ASCII), or 0 when the entry is not an option.
  char optionLetter(size_t inIndex) const;
  // True when the entry equals inSpelling without regard to ASCII case.
  bool isWhole(size_t inIndex, std::string_view inSpelling) const;

  // Consumes the option entry and returns its value: the rest of the entry when it is longer
  // than the option's spelling (counting the dash), else the next entry when it exists, is
  // non-empty and does not begin with a dash (which is consumed too). No value: nullopt.
  std::optional<std::string> takeValue(size_t inIndex, size_t inSpellingLength);

  // The first unconsumed entry, or null.
  const Entry* firstUnconsumed() const;

  static bool isModeSwitch(std::string_view inText);

private:
  std::vector<Entry> itsEntries;
};
