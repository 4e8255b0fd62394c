/*
 * Turns a filter text into terms and tests values against them. qfcParseFilter splits the text
 * into words, drops "and", and cuts each word at its operator. qfcMatches then applies one term to
 * one value and hands the ordering operators to qfcCompareValues. That function tries whole
 * addresses first, then address prefixes, then numbers, then text that ignores case.
 */
#include "qfcentral/qfcFilter.h"

#include <cctype>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfIPv6.h"
#include "qfcentral/qfcErrors.h"

std::vector<qfcFilterTerm> qfcParseFilter(const std::string& inFilter) {
  std::vector<std::string> words;
  std::string current;
  bool quoted = false, any = false;
  // Quotes switch a mode in which spaces stay in the word; the quote marks themselves are dropped.
  // A quote also marks a word, so "" yields an empty value. Example: name="a b" and x gives the
  // words [name=a b, and, x].
  for (char c : inFilter) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (any)
        words.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (quoted)
    throw qfException(qfcErr_invalidArgument, kTextInvalidFilter, 'f', inFilter);
  if (any)
    words.push_back(current);
  std::vector<qfcFilterTerm> terms;
  static const char* const kOps[] = {"!=", "^=", "$=", "*=", "<=", ">=", "=", "<", ">"};
  for (const std::string& word : words) {
    if (qfEqualsNoCase(word, "and"))
      continue;
    qfcFilterTerm term;
    size_t best = std::string::npos;
    std::string bestOp;
    // The earliest operator wins. At the same position a two-character operator is kept over '=',
    // '<' or '>', so "a<=b" gives a, <=, b, and "a=b!=c" gives a, =, b!=c.
    for (const char* op : kOps) {
      const size_t at = word.find(op);
      if (at != std::string::npos && (at < best || (at == best && bestOp.size() < 2))) {
        best = at;
        bestOp = op;
      }
    }
    if (best == std::string::npos) {
      term.value = word;
    } else {
      // An operator at the very start leaves no field, which is rejected.
      if (best == 0)
        throw qfException(qfcErr_invalidArgument, kTextInvalidFilter, 'f', inFilter);
      term.field = word.substr(0, best);
      term.op = bestOp;
      term.value = word.substr(best + bestOp.size());
    }
    terms.push_back(std::move(term));
  }
  return terms;
}

int qfcCompareValues(const std::string& inLeft, const std::string& inRight) {
  qfIPv6 a, b;
  if (!inLeft.empty() && !inRight.empty() && a.parse(inLeft) && b.parse(inRight))
    return a < b ? -1 : (b < a ? 1 : 0);
  // Cuts off any prefix length. When either side had one and the address parts differ, those
  // decide the order; equal addresses fall through to number and text order.
  const std::string_view left = std::string_view(inLeft).substr(0, inLeft.find('/'));
  const std::string_view right = std::string_view(inRight).substr(0, inRight.find('/'));
  if (left != inLeft || right != inRight) {
    if (a.parse(left) && b.parse(right) && a != b)
      return a < b ? -1 : 1;
  }
  // At most 18 digits keeps stoll within long long. Here "9" comes before "10", where text order
  // would put it after.
  if (qfIsDigits(inLeft) && qfIsDigits(inRight) && inLeft.size() <= 18 && inRight.size() <= 18) {
    const long long x = std::stoll(inLeft), y = std::stoll(inRight);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string x = qfLowerAsciiText(inLeft), y = qfLowerAsciiText(inRight);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool qfcMatches(const qfcFilterTerm& inTerm, const std::string& inValue) {
  const std::string value = qfLowerAsciiText(inValue), wanted = qfLowerAsciiText(inTerm.value);
  if (inTerm.op.empty() || inTerm.op == "*=")
    return value.find(wanted) != std::string::npos;
  if (inTerm.op == "=")
    return value == wanted;
  if (inTerm.op == "!=")
    return value != wanted;
  if (inTerm.op == "^=")
    return value.compare(0, wanted.size(), wanted) == 0;
  if (inTerm.op == "$=")
    return value.size() >= wanted.size() &&
           value.compare(value.size() - wanted.size(), wanted.size(), wanted) == 0;
  const int order = qfcCompareValues(inValue, inTerm.value);
  if (inTerm.op == "<")
    return order < 0;
  if (inTerm.op == ">")
    return order > 0;
  if (inTerm.op == "<=")
    return order <= 0;
  return order >= 0;
}
