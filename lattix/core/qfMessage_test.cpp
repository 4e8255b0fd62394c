/*
 * Tests the message layer: placeholder substitution and its single pass, the length cap, the
 * full-stop rule and the emptiness of error messages. It also covers exception conversion and the
 * fixed values and texts of the gateway exception types.
 */
#include "lattix/core/qfMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "lattix/core/qfException.h"

namespace {

TEST(qfMessageTest, PlaceholdersAreReplacedInLetterOrder) {
  struct Case {
    qfMessage message;
    const char* expected;
  };
  // Traces: "$e$a" with e = "x" and a = "$" gives "x$", and the inserted "$" starts no
  // placeholder. "cost $" keeps a final dollar that has no letter after it. A null template gives
  // an empty text.
  const Case cases[] = {
      {qfMessage("Unknown option \"$a\".", 'a', "-x"), "Unknown option \"-x\"."},
      {qfMessage("$a and $a", 'a', "v"), "v and v"},
      {qfMessage("missing $b stays", 'a', "x"), "missing $b stays"},
      {qfMessage("count $i", 'i', 42), "count 42"},
      // A value is never scanned again, neither for its own letter nor for another one.
      {qfMessage("$a / $e", 'e', "E", 'a', "[$e]"), "[$e] / E"},
      {qfMessage("$a", 'a', "$a$a"), "$a$a"},
      {qfMessage("$e$a", 'a', "$", 'e', "x"), "x$"},
      {qfMessage("$$a$", 'a', "v"), "$v$"},
      {qfMessage("cost $", 'a', "v"), "cost $"},
      {qfMessage(static_cast<const char*>(nullptr)), ""},
      {qfMessage(""), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.message.getText(), c.expected);
}

// A template and arguments built to multiply each other (a peer's message) cost their own
// size: every "$a" takes a's text as it is, and the result stops at the length limit.
TEST(qfMessageTest, NestedPlaceholdersAreNotExpandedAndTheTextIsCapped) {
  // The template holds 4000 "$a" and a holds 4000 "$b". One pass would give 4000 copies of a's
  // 8000 characters, 32,000,000 in all, and nested expansion 8000 times more; the cap stops the
  // text at 65,536.
  std::string tmpl;
  std::string a;
  for (int i = 0; i < 4000; ++i) {
    tmpl += "$a";
    a += "$b";
  }
  const qfErrorMessage message(7, tmpl, 'a', a, 'b', std::string(8000, 'b'));
  const std::string text = message.getText();
  const std::string marker = qfMessage::kTruncationMarker;
  // The text ends in the marker's '.', so the full-stop rule adds nothing and the size is exactly
  // the limit plus the marker.
  ASSERT_EQ(text.size(), qfMessage::kMaxFormattedLength + marker.size());
  EXPECT_EQ(text.compare(text.size() - marker.size(), marker.size(), marker), 0);
  EXPECT_EQ(text.find("bb"), std::string::npos); // b's text never got in
  EXPECT_EQ(text.substr(0, 6), "$b$b$b");

  // Exactly at the limit is no cut; a template alone over it is cut too.
  const std::string exact(qfMessage::kMaxFormattedLength, 'x');
  EXPECT_EQ(qfMessage(exact).getText(), exact);
  EXPECT_EQ(qfMessage(exact + "y").getText(), exact + marker);
  // Here the literal before the placeholder is empty, and the value alone is cut at the limit.
  EXPECT_EQ(qfMessage("$a", 'a', exact + "yz").getText(), exact + marker);
}

TEST(qfExceptionTest, TextIsFormattedWhenAskedForAndSharedByCopies) {
  const qfException original(515, "No $d.", 'd', "host");
  const qfException copy = original;
  EXPECT_STREQ(copy.what(), "No host.");
  // Both what() results are compared as pointers, so equality means one shared buffer.
  EXPECT_EQ(original.what(), copy.what()); // formatted once for both
}

TEST(qfMessageTest, SecondValueForALetterIsIgnored) {
  qfMessage message("$a");
  // addArgument returns the message, so calls chain.
  message.addArgument('a', "first").addArgument('a', "second");
  EXPECT_EQ(message.getText(), "first");
}

TEST(qfErrorMessageTest, FullStopRule) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A stop inside closing quotes counts as a full stop, but a quote after a letter does not; an
  // empty text stays empty.
  const Case cases[] = {
      {"Unknown option \"-x\".", "Unknown option \"-x\"."},
      {"He said \"stop.\"", "He said \"stop.\""},
      {"ends in a letter", "ends in a letter."},
      {"question?", "question?"},
      {"shout!", "shout!"},
      {"trailing blanks   ", "trailing blanks."},
      {"quoted \"x\"", "quoted \"x\"."},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qfErrorMessage(1, c.text).getText(), c.expected) << c.text;
}

TEST(qfErrorMessageTest, IsEmptyNeedsValueAndText) {
  // An error message needs both a non-zero value and a template, and clear() resets both.
  EXPECT_TRUE(qfErrorMessage(0, "text").isEmpty());
  EXPECT_TRUE(qfErrorMessage(5003, "").isEmpty());
  EXPECT_FALSE(qfErrorMessage(5003, "text").isEmpty());
  qfErrorMessage message(7, "text");
  message.clear();
  EXPECT_TRUE(message.isEmpty());
  EXPECT_EQ(message.errorValue(), 0);
}

TEST(qfExceptionTest, FromExceptionConvertsEveryKind) {
  const qfErrorMessage fromBadAlloc = fromException(std::bad_alloc());
  EXPECT_EQ(fromBadAlloc.errorValue(), 259);
  EXPECT_EQ(fromBadAlloc.getText(), kTextNoMemory);

  const qfErrorMessage fromRuntime = fromException(std::runtime_error("boom"));
  EXPECT_EQ(fromRuntime.errorValue(), 261);
  EXPECT_NE(fromRuntime.getText().find("\"boom\""), std::string::npos);

  const qfErrorMessage fromQf = fromException(qfException(515, "No $d.", 'd', "1.2.3.4"));
  EXPECT_EQ(fromQf.errorValue(), 515);
  EXPECT_EQ(fromQf.getText(), "No 1.2.3.4.");

  // A value without a standard text takes the unspecified-error text with the value.
  const qfErrorMessage unspecified = fromException(qfException(4711));
  EXPECT_EQ(unspecified.errorValue(), 4711);
  EXPECT_NE(unspecified.getText().find("\"4711\""), std::string::npos);

  // A message built with the unspecified template but without an 'e' argument gets the value added
  // by fromException.
  qfErrorMessage bare(4712, kTextUnspecifiedError);
  EXPECT_NE(fromException(qfException(bare)).getText().find("\"4712\""), std::string::npos);
}

TEST(qfExceptionTest, WhatIsTheFormattedText) {
  const qfException e(261, kTextInternalError, 'f', "lattix/x", 'l', 12);
  // rfind at position 0 matches only at the start, so this is a prefix test that lets the text
  // continue after the line number.
  EXPECT_EQ(
      std::string(e.what()).rfind("An internal error occurred in \"lattix/x\" line \"12\".", 0),
      0u);
  EXPECT_EQ(e.errorValue(), 261);
}

TEST(qfExceptionTest, GatewayTypesCarryTheirValues) {
  EXPECT_EQ(qf::ws::AuthenticationNeeded().errorValue(), 5005);
  EXPECT_STREQ(qf::ws::AuthenticationNeeded().what(), "Authentication needed.");
  EXPECT_EQ(qf::ws::MissingSessionID().errorValue(), 5002);
  EXPECT_STREQ(qf::ws::InvalidOrExpiredSession().what(), "Invalid or expired session.");
  EXPECT_EQ(qf::ws::InvalidOrExpiredSession().errorValue(), 5003);
  EXPECT_STREQ(qf::ws::InvalidCommand().what(), "Invalid command.");
  EXPECT_EQ(qf::ws::DownloadFailed("x").errorValue(), 5001);
  EXPECT_EQ(qf::ex::InvalidArgument("bad").errorValue(), 293);
  // Catching as qfException checks that the gateway types derive from it.
  try {
    throw qf::ws::MissingSessionID();
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorValue(), 5002);
  }
}

TEST(qfMessageTest, SystemErrorTextHasNoLineEnd) {
  const std::string text = systemErrorText(ENOENT);
  // Comparing the whole text checks that no line end was left.
  EXPECT_EQ(text, "No such file or directory");
}

} // namespace
