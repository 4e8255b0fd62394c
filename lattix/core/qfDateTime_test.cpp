/*
 * Tests that pin the day-number arithmetic, the text layouts, the seconds-since-1970 scale and the
 * clock constructors to known values. The day-number conversions are checked both ways for every
 * day from 1900 through 2100, against the calendar in std::chrono. Tests that depend on the
 * calling thread's date order use the DateOrderTest fixture. It saves that order before the test
 * and restores it afterwards, so later tests see the original. The last test captures assertion
 * reports through a log sink, confirming that bad fields are reported and still give usable
 * values.
 */
#include "lattix/core/qfDateTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfThread.h"

namespace {

namespace chr = std::chrono;

// The calendar of the standard library as an independent reference.
chr::year_month_day referenceDate(uint32_t inDayNumber) {
  // Adds the day number to 1 January 1900 as sys_days and splits the result into year, month and
  // day, so the reference shares no arithmetic with qfDate.
  return chr::year_month_day{chr::sys_days{chr::year{1900} / 1 / 1} + chr::days{inDayNumber}};
}

// Sets the calling thread's date order for one test and puts the old one back.
class DateOrderTest : public ::testing::Test {
protected:
  // itsSavedOrder is overwritten here; its initializer only gives it a defined value before this
  // runs.
  void SetUp() override { itsSavedOrder = qfThread::currentThread()->dateOrder(); }
  // Runs even after a failed assertion, so a failing test cannot leave its order behind for the
  // next one.
  void TearDown() override { qfThread::currentThread()->setDateOrder(itsSavedOrder); }
  void setOrder(uint16_t inOrder) { qfThread::currentThread()->setDateOrder(inOrder); }

  uint16_t itsSavedOrder = 1;
};

TEST(qfDateTest, DayNumbersOfKnownDates) {
  struct Case {
    uint16_t day, month, year;
    uint32_t number;
  };
  // The cases straddle the edges: 1900 has no 29 February, so 1 March 1900 is day 59; 2000 has
  // one; 2100 has none again, and 31 December 2100 is the last exact day.
  const Case kCases[] = {
      {1, 1, 1900, 0},     {28, 2, 1900, 58},    {1, 3, 1900, 59},    {31, 12, 1900, 364},
      {1, 1, 1901, 365},   {1, 1, 1970, 25567},  {1, 1, 2000, 36524}, {29, 2, 2000, 36583},
      {1, 3, 2000, 36584}, {28, 2, 2100, 73107}, {1, 3, 2100, 73108}, {31, 12, 2100, 73413},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::to_string(theCase.day) + "." + std::to_string(theCase.month) + "." +
                 std::to_string(theCase.year));
    const qfDate theDate(theCase.day, theCase.month, theCase.year);
    EXPECT_EQ(theDate.dayNumber(), theCase.number);
    // Each case is converted back as well, so both directions must agree on the same number.
    EXPECT_EQ(qfDate(theCase.number), theDate);
  }
}

TEST(qfDateTest, EveryDayFrom1900To2100MatchesTheReferenceCalendarBothWays) {
  // The bound comes from dayNumber itself; the loop then covers days 0 to 73413.
  const uint32_t theLast = qfDate(31, 12, 2100).dayNumber();
  for (uint32_t theNumber = 0; theNumber <= theLast; ++theNumber) {
    const qfDate theDate(theNumber);
    const chr::year_month_day theExpected = referenceDate(theNumber);
    // ASSERT ends the test at the first wrong day instead of flooding the log over tens of
    // thousands of days; the streamed number locates it.
    ASSERT_EQ(theDate.year(), static_cast<int>(theExpected.year())) << theNumber;
    ASSERT_EQ(theDate.month(), static_cast<unsigned>(theExpected.month())) << theNumber;
    ASSERT_EQ(theDate.day(), static_cast<unsigned>(theExpected.day())) << theNumber;
    ASSERT_EQ(theDate.dayNumber(), theNumber);
  }
}

TEST(qfDateTest, LeapYears) {
  EXPECT_TRUE(qfDate::isLeapYear(2000));
  EXPECT_TRUE(qfDate::isLeapYear(2024));
  // Century years need the 400 rule: 1900 and 2100 are not leap years, while 2000 and 2400 are.
  EXPECT_FALSE(qfDate::isLeapYear(1900));
  EXPECT_FALSE(qfDate::isLeapYear(2100));
  EXPECT_FALSE(qfDate::isLeapYear(2026));
  EXPECT_TRUE(qfDate(1, 1, 2400).isLeapYear());
}

TEST_F(DateOrderTest, DateFormats) {
  // Order 1 is below 2, so format 0 resolves to layout 6 in the cases below.
  setOrder(1);
  struct Case {
    uint16_t format;
    bool withYear, twoDigits;
    const char* text;
  };
  // Format 9 is unknown and falls back to layout 6; format 5 ignores both flags.
  const Case kCases[] = {
      {1, true, false, "2026-12-05"},  {1, true, true, "26-12-05"},
      {1, false, false, "12-05"},      {1, false, true, "12-05"},
      {2, true, false, "05.12.2026"},  {2, true, true, "05.12.26"},
      {2, false, false, "05.12"},      {3, true, false, "12/05/2026"},
      {3, true, true, "12/05/26"},     {3, false, false, "12/05"},
      {4, true, false, "20261205"},    {4, true, true, "261205"},
      {4, false, false, "1205"},       {5, true, false, "2026-12-05"},
      {5, true, true, "2026-12-05"},   {5, false, true, "2026-12-05"},
      {6, true, false, "Dec 5, 2026"}, {6, true, true, "Dec 5, 26"},
      {6, false, false, "Dec 5"},      {9, true, false, "Dec 5, 2026"},
      {9, false, true, "Dec 5"},       {0, true, false, "Dec 5, 2026"},
      {0, true, true, "Dec 5, 26"},    {0, false, false, "Dec 5"},
  };
  const qfDate theDate(5, 12, 2026);
  for (const Case& theCase : kCases) {
    EXPECT_EQ(theDate.toText(theCase.format, theCase.withYear, theCase.twoDigits), theCase.text)
        << "format " << theCase.format << " year " << theCase.withYear << " two digits "
        << theCase.twoDigits;
  }
  // Two-digit years keep their leading zero; day and month are padded except in format 6.
  EXPECT_EQ(qfDate(3, 1, 2005).toText(2, true, true), "03.01.05");
  EXPECT_EQ(qfDate(3, 1, 2005).toText(6, true, true), "Jan 3, 05");
  EXPECT_EQ(qfDate(31, 5, 1999).toText(6), "May 31, 1999");
}

TEST_F(DateOrderTest, FormatZeroFollowsTheDateOrderOfTheCallingThread) {
  const qfDate theDate(5, 12, 2026);
  // Order 0 is below 2 as well and also picks layout 6.
  setOrder(0);
  EXPECT_EQ(theDate.toText(0), "Dec 5, 2026");
  setOrder(2);
  // Resolves to format 5: the full year, whatever the flags say.
  EXPECT_EQ(theDate.toText(0), "2026-12-05");
  EXPECT_EQ(theDate.toText(0, false, true), "2026-12-05");

  // Another thread with its own order is not affected by ours.
  class TextThread : public qfThread {
  public:
    TextThread() : qfThread("DateTextThread") {}
    ~TextThread() override { stop(); }
    // run executes on the new thread, so toText(0) reads that thread's order, which is set to 1
    // before start.
    void run() override { itsText = qfDate(5, 12, 2026).toText(0); }
    std::string itsText;
  };
  TextThread theThread;
  theThread.setDateOrder(1);
  theThread.start();
  // itsText is read only after join returns.
  theThread.join();
  EXPECT_EQ(theThread.itsText, "Dec 5, 2026");
}

TEST(qfTimeTest, Texts) {
  struct Case {
    uint16_t hour, minute, second;
    const char* separator;
    bool withSeconds, hours24;
    const char* text;
  };
  // The cases cover midnight and noon in 12-hour form, the last second before noon, and a
  // multi-character separator that the measured buffer must hold.
  const Case kCases[] = {
      {14, 5, 9, ":", true, true, "14:05:09"},      {14, 5, 9, ":", false, true, "14:05"},
      {0, 0, 0, ":", true, true, "00:00:00"},       {9, 5, 3, ".", true, true, "09.05.03"},
      {9, 5, 3, " h ", false, true, "09 h 05"},     {0, 30, 0, ":", true, false, "12:30:00 AM"},
      {0, 0, 0, ":", false, false, "12:00 AM"},     {11, 59, 59, ":", true, false, "11:59:59 AM"},
      {12, 30, 0, ":", true, false, "12:30:00 PM"}, {13, 5, 0, ":", false, false, "1:05 PM"},
      {14, 5, 9, ":", true, false, "2:05:09 PM"},   {23, 0, 7, ":", true, false, "11:00:07 PM"},
  };
  for (const Case& theCase : kCases) {
    EXPECT_EQ(qfTime(theCase.hour, theCase.minute, theCase.second)
                  .toText(theCase.separator, theCase.withSeconds, theCase.hours24),
              theCase.text);
  }
}

TEST(qfTimeTest, Milliseconds) {
  // (1 * 3600 + 2 * 60 + 3) * 1000 + 4 = 3723004.
  EXPECT_EQ(qfTime(1, 2, 3, 4).milliseconds(), 3723004u);
  EXPECT_EQ(qfTime(23, 59, 59, 999).milliseconds(), 86399999u);
  EXPECT_EQ(qfTime().milliseconds(), 0u);
}

TEST(qfDateTimeTest, SecondsSince1970) {
  // Dates before 1970 collapse to 0 whatever the time, so the last second of 1969 equals the epoch
  // itself.
  EXPECT_EQ(qfDateTime(31, 12, 1969, 23, 59, 59).seconds(), 0u);
  EXPECT_EQ(qfDateTime(1, 1, 1900, 12, 0, 0).seconds(), 0u);
  EXPECT_EQ(qfDateTime(1, 1, 1970, 0, 0, 0).seconds(), 0u);
  EXPECT_EQ(qfDateTime(1, 1, 1970, 0, 0, 1).seconds(), 1u);
  EXPECT_EQ(qfDateTime(1, 1, 2000, 0, 0, 0).seconds(), 946684800u);
  // 28 February to 1 March 2000 spans two days because 2000 has a 29 February.
  EXPECT_EQ(qfDateTime(1, 3, 2000, 0, 0, 0).seconds() - qfDateTime(28, 2, 2000, 0, 0, 0).seconds(),
            2u * 86400u);
  EXPECT_EQ(qfDateTime(12, 12, 2026, 2, 15, 0).seconds(), 1797041700u);
  // The last exact second: (73413 - 25567 + 1) * 86400 - 1 = 4133980799, still within 32 bits.
  EXPECT_EQ(qfDateTime(31, 12, 2100, 23, 59, 59).seconds(), 4133980799u);

  const qfDateTime theValue(12, 12, 2026, 2, 15, 0);
  EXPECT_EQ(theValue.date(), qfDate(12, 12, 2026));
  EXPECT_EQ(theValue.timeOfDay(), qfTime(2, 15, 0));
}

TEST_F(DateOrderTest, DateTimeTexts) {
  const qfDateTime theValue(12, 12, 2026, 2, 15, 0);
  // Order 1 makes format 0 render as layout 6.
  setOrder(1);
  EXPECT_EQ(theValue.toText(0, true, false, true), "Dec 12, 2026 02:15:00");
  EXPECT_EQ(theValue.toText(0, true, false, false), "Dec 12, 2026 02:15");
  // Without the year, layout 6 drops the comma as well.
  EXPECT_EQ(qfDateTime(7, 5, 2026, 13, 45, 12).toText(6, false, false, true), "May 7 13:45:12");
  EXPECT_EQ(theValue.toText(2, true, true, true), "12.12.26 02:15:00");
  // Format 5 always has the full year, the T and the seconds.
  EXPECT_EQ(theValue.toText(5, false, true, false), "2026-12-12T02:15:00");
  // Format 0 resolving to 5 joins with a blank and keeps the seconds flag.
  setOrder(2);
  EXPECT_EQ(theValue.toText(0, true, false, true), "2026-12-12 02:15:00");
  EXPECT_EQ(theValue.toText(0, true, false, false), "2026-12-12 02:15");
  // A default value is the epoch, and format 1 with default flags writes the full year.
  EXPECT_EQ(qfDateTime().toText(1), "1970-01-01 00:00:00");
}

TEST(qfDateTimeTest, NowConstructorsReadTheSystemClock) {
  // Mode values other than 1, and inNow false, give the defaults without reading the clock.
  EXPECT_EQ(qfDate(0, true), qfDate(1, 1, 1900));
  EXPECT_EQ(qfTime(2, false), qfTime());
  EXPECT_EQ(qfDateTime(false, true).seconds(), 0u);

  // The clock reads are bracketed by two time() calls, so the UTC reading must fall between them.
  const std::time_t theBefore = std::time(nullptr);
  const qfDateTime theUTC(true, true);
  const qfDateTime theLocal(true, false);
  const qfDate theDate(1, true);
  const qfTime theTime(1, true);
  const std::time_t theAfter = std::time(nullptr);

  EXPECT_GE(theUTC.seconds(), static_cast<uint32_t>(theBefore));
  EXPECT_LE(theUTC.seconds(), static_cast<uint32_t>(theAfter));
  std::tm theFields{};
  localtime_r(&theAfter, &theFields);
  // tm_gmtoff is the local offset from UTC in seconds, so the local count should exceed the UTC
  // count by it, with 2 seconds allowed for the separate reads.
  const int64_t theOffset = theFields.tm_gmtoff;
  EXPECT_GE(int64_t{theLocal.seconds()}, int64_t{theUTC.seconds()} + theOffset - 2);
  EXPECT_LE(int64_t{theLocal.seconds()}, int64_t{theUTC.seconds()} + theOffset + 2);
  EXPECT_EQ(theTime.millisecond(), 0);
  // The date and the time of day were read separately; they agree unless a day ended between.
  const uint32_t theDaySeconds =
      (theDate.dayNumber() - qfDateTime::kEpochDayNumber) * 86400u + theTime.milliseconds() / 1000;
  // Unsigned subtraction: a combined value below theBefore wraps to a huge number and fails the
  // bound, so one check covers both sides.
  EXPECT_LE(theDaySeconds - static_cast<uint32_t>(theBefore),
            static_cast<uint32_t>(theAfter - theBefore) + 1);
}

TEST(qfDateTest, BrokenFieldsAreReportedByAssertionsOnly) {
  std::vector<std::string> theReports;
  // The sink keeps only texts logged at level 5, where this test expects the assertion reports.
  const int theSink = qfInfoLog::get().addSink(
      [&](int inLevel, const std::string& inText) {
        if (inLevel == 5)
          theReports.push_back(inText);
        return true;
      },
      6);
  const qfDate theGood(29, 2, 2000);
  // 2100 is not a leap year, so 29 February fails the day check.
  const qfDate theBadDay(29, 2, 2100);
  // Month 13 fails only the month check, because the day check is skipped for an invalid month;
  // this keeps the total at three reports.
  const qfDate theBadMonth(5, 13, 2026);
  // Only the time check fails here, since 1 January 2000 is a valid date.
  const qfDateTime theBadTime(1, 1, 2000, 24, 0, 0);
  // The sink is removed before the checks, so nothing logged later is captured.
  qfInfoLog::get().removeSink(theSink);

  ASSERT_EQ(theReports.size(), 3u);
  EXPECT_NE(
      theReports[0].find("\"(itsDay >= 1) && (itsDay <= days_pr_month[isLeapYear()][itsMonth])\"."),
      std::string::npos)
      << theReports[0];
  EXPECT_NE(theReports[1].find("\"(itsMonth >= 1) && (itsMonth <= 12)\"."), std::string::npos)
      << theReports[1];
  EXPECT_NE(theReports[2].find("\"inHour < 24 && inMinute < 60 && inSecond < 60\"."),
            std::string::npos)
      << theReports[2];
  // The values live on and their texts stay well defined.
  EXPECT_EQ(theBadMonth.toText(6), "??? 5, 2026");
  EXPECT_EQ(theBadMonth.toText(1), "2026-13-05");
  // Hour 24 adds 86400 seconds, landing on midnight of 2 January.
  EXPECT_EQ(theBadTime.seconds(), qfDateTime(2, 1, 2000, 0, 0, 0).seconds());
}

} // namespace
