/*
 * Implements the calendar date, time-of-day and seconds-since-1970 value types declared in the
 * header, along with their conversions and fixed text layouts. A qfDate becomes a day number
 * through year arithmetic plus the days-before-month table. It is turned back by an
 * estimate-and-correct loop that walks days_pr_month. qfDateTime keeps only a seconds count and
 * rebuilds its date and time of day from it, so both always describe the same instant. The three
 * clock constructors share clockFields, and date format 0 reads per-thread state, so the same
 * value can render differently on different threads.
 */
#include "lattix/core/qfDateTime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfThreadInfo.h"

namespace {

// Rows: common year, leap year; columns: month 1-12 (column 0 unused).
constexpr uint16_t days_pr_month[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};
// Running totals of the preceding months, so dayNumber needs one lookup instead of a loop; in the
// leap row, March holds 31 + 29 = 60.
constexpr uint16_t days_before_month[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

// Indexed by month minus 1; toText checks the month before indexing.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 1 January 1900 is day 0: 1900 * 365.
constexpr uint32_t kDayNumberOffset = 693500;

// Guards lookups in the month tables and the name array against months outside 1..12.
bool isValidMonth(uint16_t inMonth) {
  return inMonth >= 1 && inMonth <= 12;
}

// The wall-clock fields of the current time.
std::tm clockFields(bool inUTC) {
  // One clock read feeds every field, so all fields describe the same instant; the reentrant _r
  // calls fill this local struct instead of a shared static buffer.
  std::time_t theNow = std::time(nullptr);
  std::tm theFields{};
  if (inUTC) {
    gmtime_r(&theNow, &theFields);
  } else {
    localtime_r(&theNow, &theFields);
  }
  return theFields;
}

uint16_t clockSecond(const std::tm& inFields) {
  // A leap second (60) is shown as the last second of its minute.
  return static_cast<uint16_t>(std::min(inFields.tm_sec, 59));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// qfDate

qfDate::qfDate(uint16_t inDay, uint16_t inMonth, uint16_t inYear)
    : itsDay(inDay), itsMonth(inMonth), itsYear(inYear) {
  // Only this constructor runs the checks; the clock and day-number constructors do not call it.
  checkInvariants();
}

qfDate::qfDate(int32_t inMode, bool inUTC) {
  if (inMode != 1)
    return;
  const std::tm theFields = clockFields(inUTC);
  itsDay = static_cast<uint16_t>(theFields.tm_mday);
  // tm_mon counts from 0 and tm_year from 1900, hence the + 1 and + 1900.
  itsMonth = static_cast<uint16_t>(theFields.tm_mon + 1);
  itsYear = static_cast<uint16_t>(theFields.tm_year + 1900);
}

qfDate::qfDate(uint32_t inDayNumber) {
  // Estimate the year from whole 365-day years, then step back while the leap days before it
  // do not fit into the remaining days. Once is enough: a step frees 365 days.
  uint32_t theYear = inDayNumber / 365 + 1900;
  uint32_t theRest = 0;
  // Example, day 1825: 1825 / 365 gives 1905, whose 0 remaining days cannot hold its 1 earlier
  // leap day, so the loop steps back to 1904 with 365 days and no leap days before it; the month
  // walk leaves 30 in December, giving 31 December 1904.
  for (;;) {
    const uint32_t theDays = inDayNumber - (theYear - 1900) * 365;
    // Leap days in the years before theYear, counting from 1904; for 2000, (2000 - 1901) / 4 = 24.
    const uint32_t theLeapDays = theYear >= 1901 ? (theYear - 1901) / 4 : 0;
    if (theDays >= theLeapDays) {
      theRest = theDays - theLeapDays;
      break;
    }
    --theYear;
  }
  // Walk the months. The rest can reach past December only after 2100, where the leap-day
  // count and the calendar disagree; it then carries into the next year.
  uint16_t theMonth = 1;
  bool theLeap = isLeapYear(theYear);
  // Whole months are taken off while the rest covers them; the month that stops the loop holds the
  // day, and theRest is its zero-based offset.
  while (theRest >= days_pr_month[theLeap][theMonth]) {
    theRest -= days_pr_month[theLeap][theMonth];
    if (++theMonth > 12) {
      theMonth = 1;
      theLeap = isLeapYear(++theYear);
    }
  }
  itsDay = static_cast<uint16_t>(theRest + 1);
  itsMonth = theMonth;
  itsYear = static_cast<uint16_t>(theYear);
}

void qfDate::checkInvariants() const {
  qfAssert((itsMonth >= 1) && (itsMonth <= 12));
  // The day check reads the table at the month, so it needs a valid month.
  if (isValidMonth(itsMonth)) {
    qfAssert((itsDay >= 1) && (itsDay <= days_pr_month[isLeapYear()][itsMonth]));
  }
}

bool qfDate::isLeapYear(uint32_t inYear) {
  return inYear % 4 == 0 && (inYear % 100 != 0 || inYear % 400 == 0);
}

uint32_t qfDate::dayNumber() const {
  const uint32_t theYear = itsYear;
  // Example, 1 March 2000: 2000 * 365 - 693500 = 36500, plus 24 leap days is 36524, plus 60 days
  // before March in a leap year is 36584, and day 1 adds nothing.
  uint32_t theNumber = theYear * 365 - kDayNumberOffset;
  // One leap day per four years, counted from 1904.
  if (theYear >= 1901)
    theNumber += (theYear - 1901) / 4;
  // A month out of range counts no days before it.
  if (isValidMonth(itsMonth))
    theNumber += days_before_month[isLeapYear()][itsMonth];
  return theNumber + itsDay - 1;
}

std::string qfDate::toText(uint16_t inFormat, bool inWithYear, bool inTwoDigitYear) const {
  // Format 0 is resolved first, so the year rules below only ever see 5 or 6 for it.
  if (inFormat == 0)
    inFormat = qfThreadInfo::get().callingThreadDateOrder() < 2 ? 6 : 5;

  char theYear[8] = "";
  // Format 5 writes the year in full whatever the flags say; otherwise theYear stays empty when
  // inWithYear is false.
  if (inWithYear || inFormat == 5) {
    if (inFormat == 5 || !inTwoDigitYear) {
      std::snprintf(theYear, sizeof(theYear), "%u", unsigned{itsYear});
    } else {
      // Two digits keep their leading zero: 2005 gives "05".
      std::snprintf(theYear, sizeof(theYear), "%02u", unsigned{itsYear} % 100u);
    }
  }
  // An empty year also drops the year's separator; format 2 without a year gives "05.12".
  const bool hasYear = theYear[0] != '\0';
  const unsigned theDay = itsDay;
  const unsigned theMonth = itsMonth;

  // The widest text (16-bit fields throughout) is 17 characters.
  char theText[32];
  switch (inFormat) {
  case 1:
  // Formats 1 and 5 share this layout and differ only in the year rules above.
  case 5:
    std::snprintf(theText, sizeof(theText), "%s%s%02u-%02u", theYear, hasYear ? "-" : "", theMonth,
                  theDay);
    break;
  case 2:
    std::snprintf(theText, sizeof(theText), "%02u.%02u%s%s", theDay, theMonth, hasYear ? "." : "",
                  theYear);
    break;
  case 3:
    std::snprintf(theText, sizeof(theText), "%02u/%02u%s%s", theMonth, theDay, hasYear ? "/" : "",
                  theYear);
    break;
  case 4:
    // No separators here, so with a two-digit year 5 December 2026 gives "261205".
    std::snprintf(theText, sizeof(theText), "%s%02u%02u", theYear, theMonth, theDay);
    break;
  default: {
    // Serves format 6 and every unknown format; the day is unpadded in this layout.
    const char* theName = isValidMonth(itsMonth) ? kMonthNames[itsMonth - 1] : "???";
    std::snprintf(theText, sizeof(theText), "%s %u%s%s", theName, theDay, hasYear ? ", " : "",
                  theYear);
    break;
  }
  }
  return theText;
}

// ---------------------------------------------------------------------------------------------
// qfTime

qfTime::qfTime(uint16_t inHour, uint16_t inMinute, uint16_t inSecond, uint16_t inMillisecond)
    : itsHour(inHour), itsMinute(inMinute), itsSecond(inSecond), itsMillisecond(inMillisecond) {}

qfTime::qfTime(int32_t inMode, bool inUTC) {
  if (inMode != 1)
    return;
  const std::tm theFields = clockFields(inUTC);
  itsHour = static_cast<uint16_t>(theFields.tm_hour);
  itsMinute = static_cast<uint16_t>(theFields.tm_min);
  itsSecond = clockSecond(theFields);
}

uint32_t qfTime::milliseconds() const {
  // Fields are widened before multiplying: 23:59:59.999 gives 86399999, far past 16 bits.
  return (uint32_t{itsHour} * 3600 + uint32_t{itsMinute} * 60 + itsSecond) * 1000 + itsMillisecond;
}

std::string qfTime::toText(const std::string& inSeparator, bool inWithSeconds,
                           bool in24Hour) const {
  unsigned theHour = itsHour;
  const char* theSuffix = "";
  const char* theFormat = inWithSeconds ? "%02u%s%02u%s%02u%s" : "%02u%s%02u%s";
  if (!in24Hour) {
    theFormat = inWithSeconds ? "%u%s%02u%s%02u%s" : "%u%s%02u%s";
    // The suffix comes from the hour before it is mapped: 0 becomes 12 AM, 12 stays 12 PM, 13 to
    // 23 become 1 to 11 PM.
    theSuffix = theHour < 12 ? " AM" : " PM";
    if (theHour == 0) {
      theHour = 12;
    } else if (theHour > 12) {
      theHour -= 12;
    }
  }
  const char* theSeparator = inSeparator.c_str();
  const unsigned theMinute = itsMinute;
  const unsigned theSecond = itsSecond;

  // The separator has any length: measure first.
  auto format = [&](char* outBuffer, size_t inSize) {
    return inWithSeconds ? std::snprintf(outBuffer, inSize, theFormat, theHour, theSeparator,
                                         theMinute, theSeparator, theSecond, theSuffix)
                         : std::snprintf(outBuffer, inSize, theFormat, theHour, theSeparator,
                                         theMinute, theSuffix);
  };
  // A null buffer of size 0 makes snprintf only report the needed length; a zero or negative
  // result gives an empty string.
  const int theLength = format(nullptr, 0);
  if (theLength <= 0)
    return std::string();
  std::string theText(static_cast<size_t>(theLength), '\0');
  // One more than the text size lets snprintf put its terminating zero into the string's own
  // terminator slot, so no character is cut off.
  format(theText.data(), theText.size() + 1);
  return theText;
}

// ---------------------------------------------------------------------------------------------
// qfDateTime

qfDateTime::qfDateTime(uint16_t inDay, uint16_t inMonth, uint16_t inYear, uint16_t inHour,
                       uint16_t inMinute, uint16_t inSecond) {
  // The time parts are only reported; hour 24 then adds a full day below, landing on 00:00 of the
  // next day.
  qfAssert(inHour < 24 && inMinute < 60 && inSecond < 60);
  // Constructing the qfDate runs its field checks even for years rejected just below.
  const qfDate theDate(inDay, inMonth, inYear);
  // Every date before 1970 has no place on this scale (and before 1900 no day number).
  if (inYear < 1970)
    return;
  // Example, 1 January 2000: (36524 - 25567) * 86400 = 946684800.
  itsSeconds = (theDate.dayNumber() - kEpochDayNumber) * kSecondsPerDay + uint32_t{inHour} * 3600 +
               uint32_t{inMinute} * 60 + inSecond;
}

qfDateTime::qfDateTime(bool inNow, bool inUTC) {
  if (!inNow)
    return;
  // The clock fields go through the field constructor, so they get the same checks and arithmetic;
  // inUTC only decides which wall-clock fields go in.
  const std::tm theFields = clockFields(inUTC);
  *this = qfDateTime(
      static_cast<uint16_t>(theFields.tm_mday), static_cast<uint16_t>(theFields.tm_mon + 1),
      static_cast<uint16_t>(theFields.tm_year + 1900), static_cast<uint16_t>(theFields.tm_hour),
      static_cast<uint16_t>(theFields.tm_min), clockSecond(theFields));
}

qfTime qfDateTime::timeOfDay() const {
  // Example: 1797041700 % 86400 = 8100 seconds, which is 02:15:00; milliseconds stay 0 because
  // only whole seconds are stored.
  const uint32_t theSeconds = itsSeconds % kSecondsPerDay;
  return qfTime(static_cast<uint16_t>(theSeconds / 3600),
                static_cast<uint16_t>(theSeconds / 60 % 60),
                static_cast<uint16_t>(theSeconds % 60));
}

std::string qfDateTime::toText(uint16_t inFormat, bool inWithYear, bool inTwoDigitYear,
                               bool inWithSeconds) const {
  const qfDate theDate = date();
  const qfTime theTime = timeOfDay();
  if (inFormat == 5)
    return theDate.toText(5) + "T" + theTime.toText(":", true, true);
  return theDate.toText(inFormat, inWithYear, inTwoDigitYear) + " " +
         theTime.toText(":", inWithSeconds, true);
}
