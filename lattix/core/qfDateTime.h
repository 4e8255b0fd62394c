// Calendar dates, times of day and points in time, and their fixed text layouts.
//
// These are plain values: no zone is stored anywhere. The "now" constructors read the system
// clock as local or UTC wall-clock time, and every later computation works on those numbers
// as they stand. Field ranges are checked by assertions only (they log, nothing stops), so a
// value built from bad fields still exists; its texts and numbers stay well defined but
// meaningless.
//
// Date formats for qfDate::toText and qfDateTime::toText:
//   0  the calling thread's date order (qfThread::dateOrder): below 2 -> 6, otherwise -> 5
//   1  YYYY-MM-DD        (MM-DD without year)
//   2  DD.MM.YYYY        (DD.MM)
//   3  MM/DD/YYYY        (MM/DD)
//   4  YYYYMMDD          (MMDD)
//   5  YYYY-MM-DD, always with the full year
//   6  Dec 5, 2026       (Dec 5), also used for any unknown format
//
//   qfDateTime(true, true).toText(0, true, false, true)   // "Dec 12, 2026 02:15:00"
#pragma once

#include <cstdint>
#include <string>

// A Gregorian calendar date. Day numbers count days since 1 January 1900 (day 0) and are exact
// from 1900 up to the end of 2100; beyond that every fourth year is counted as a leap year.
class qfDate {
public:
  // 1 January 1900.
  qfDate() = default;
  qfDate(uint16_t inDay, uint16_t inMonth, uint16_t inYear);
  // inMode 1: today from the system clock (UTC when inUTC is set, local time otherwise).
  // Any other mode: 1 January 1900.
  qfDate(int32_t inMode, bool inUTC);
  // The date of a day number (the inverse of dayNumber() for dates from 1900 on).
  explicit qfDate(uint32_t inDayNumber);

  uint16_t day() const { return itsDay; }
  uint16_t month() const { return itsMonth; }
  uint16_t year() const { return itsYear; }

  bool isLeapYear() const { return isLeapYear(itsYear); }
  static bool isLeapYear(uint32_t inYear);
  // Days since 1 January 1900. Dates before 1900 have no day number (the result wraps).
  uint32_t dayNumber() const;

  // The date in one of the formats listed at the top of this file. The year is left out only
  // when inWithYear is false and the format is not 5; inTwoDigitYear writes it as two digits
  // (year modulo 100) except in format 5. At most 21 characters.
  std::string toText(uint16_t inFormat, bool inWithYear = true, bool inTwoDigitYear = false) const;

  bool operator==(const qfDate&) const = default;

private:
  void checkInvariants() const;

  uint16_t itsDay = 1;
  uint16_t itsMonth = 1;
  uint16_t itsYear = 1900;
};

// A time of day with milliseconds.
class qfTime {
public:
  // 00:00:00.000
  qfTime() = default;
  qfTime(uint16_t inHour, uint16_t inMinute, uint16_t inSecond, uint16_t inMillisecond = 0);
  // inMode 1: the current time of day (UTC when inUTC is set, local time otherwise) with
  // milliseconds 0. Any other mode: 00:00:00.000.
  qfTime(int32_t inMode, bool inUTC);

  uint16_t hour() const { return itsHour; }
  uint16_t minute() const { return itsMinute; }
  uint16_t second() const { return itsSecond; }
  uint16_t millisecond() const { return itsMillisecond; }

  // Milliseconds since midnight.
  uint32_t milliseconds() const;

  // 24-hour: "14:05:09" or "14:05" (hour padded to two digits). 12-hour: "2:05:09 PM",
  // "12:00 AM" (hour unpadded; midnight is 12 AM, noon 12 PM). inSeparator goes between the
  // parts.
  std::string toText(const std::string& inSeparator = ":", bool inWithSeconds = true,
                     bool in24Hour = true) const;

  bool operator==(const qfTime&) const = default;

private:
  uint16_t itsHour = 0;
  uint16_t itsMinute = 0;
  uint16_t itsSecond = 0;
  uint16_t itsMillisecond = 0;
};

// A point in time: seconds since 1 January 1970, 00:00:00, in whatever zone the value was
// built in. The 32-bit count reaches into 2106; dates after 2100 are not exact (see qfDate).
class qfDateTime {
public:
  // Day number of 1 January 1970.
  static constexpr uint32_t kEpochDayNumber = 25567;
  static constexpr uint32_t kSecondsPerDay = 86400;

  // 0 (1 January 1970, 00:00:00).
  qfDateTime() = default;
  // That date and time; any date before 1 January 1970 gives 0.
  qfDateTime(uint16_t inDay, uint16_t inMonth, uint16_t inYear, uint16_t inHour, uint16_t inMinute,
             uint16_t inSecond);
  // inNow set: the current date and time (UTC or local wall-clock time); otherwise 0.
  qfDateTime(bool inNow, bool inUTC);
  explicit qfDateTime(uint32_t inSeconds) : itsSeconds(inSeconds) {}

  uint32_t seconds() const { return itsSeconds; }
  qfDate date() const { return qfDate(itsSeconds / kSecondsPerDay + kEpochDayNumber); }
  qfTime timeOfDay() const;

  // Format 5: the date, "T", and the 24-hour time with seconds ("2026-12-12T02:15:00"); the
  // flags do not apply. Any other format (0 too, even when it resolves to 5): the date text of
  // that format, a blank, and the 24-hour time with or without seconds.
  std::string toText(uint16_t inFormat, bool inWithYear = true, bool inTwoDigitYear = false,
                     bool inWithSeconds = true) const;

  bool operator==(const qfDateTime&) const = default;

private:
  uint32_t itsSeconds = 0;
};
