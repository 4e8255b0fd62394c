// Filters of list commands and of GetHistory: terms that must all hold, optionally joined by
// "and": field=value, field!=value, field^=prefix, field$=suffix, field*=part, field<value,
// field>value, field<=value, field>=value; a bare word means "the name contains it".
// Comparisons ignore case; addresses and numbers compare by value. Values may be quoted with
// double quotes.
#pragma once

#include <string>
#include <vector>

// A parsed filter term.
struct qfcFilterTerm {
  std::string field;
  std::string op; // "" means: the name contains the value
  std::string value;
};

// Parses a filter; throws qfException (invalid argument) on a malformed one.
std::vector<qfcFilterTerm> qfcParseFilter(const std::string& inFilter);
// Orders two values: addresses by address, numbers by number, the rest ignoring case.
int qfcCompareValues(const std::string& inLeft, const std::string& inRight);
// True when inValue satisfies the term.
bool qfcMatches(const qfcFilterTerm& inTerm, const std::string& inValue);
