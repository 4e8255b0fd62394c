// Preferences: the settings file "preferences.cfg" of a program and the store behind it.
//
// The file holds entries and comments separated by white space:
//
//   <!-- any comment -->
//   <LogLevel value="5" />
//
// The key follows the less-than sign directly and consists of ASCII letters, digits, "-",
// ".", ":" and "_"; the value is everything up to the next double quote, with XML character
// references decoded once when it contains an ampersand. Reading stops successfully at the
// end of the text, at anything other than "<" where an entry would start, or at "<" followed
// by something that cannot start a key (an XML declaration, a closing tag, a blank). Anything
// else that does not fit (single quotes, a missing "/>", an unterminated value or comment)
// makes the text unreadable.
//
// qfPreferenceStore is the key/value store and its file syntax; qfPreferences binds a store
// to a file, re-reads it when the file's modification time changes and offers typed getters
// with defaults. Keys are compared without regard to ASCII case.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/core/qfMemMutex.h"
#include "lattix/core/qfText.h"

// An ordered key/value store that remembers insertion order and whether it changed.
// Not synchronised; qfPreferences guards its own store.
class qfPreferenceStore {
public:
  // Keys compare without regard to ASCII case.
  using KeyLess = qfNoCaseLess;
  using Map = std::map<std::string, std::string, KeyLess>;

  // A new key is added (keeping this spelling) and sets changed(); an existing key, in any
  // spelling, keeps its first spelling and takes the new value, setting changed() when the
  // value differs.
  void set(std::string_view inKey, std::string_view inValue);
  bool contains(std::string_view inKey) const;
  // The value of a key, or nullptr. The pointer is valid until the store is modified.
  const std::string* find(std::string_view inKey) const;
  // Removes every entry; sets changed() when there were any.
  void clear();

  // Parses the file syntax from the stream and sets every entry read, in file order, into this
  // store (which is not cleared first). False when the text is malformed; the entries before
  // the fault stay set. outComplete, when given, tells whether the text was read to its end
  // (false when reading stopped early at something that cannot start an entry, such as an
  // XML declaration).
  bool read(std::istream& inStream, bool* outComplete = nullptr);
  // Writes every entry in insertion order in the file syntax, "<Key value="..." />" followed
  // by inLineEnd. Values are escaped: & < > " ' as entities, other control characters as
  // hexadecimal character references.
  void write(std::ostream& outStream, std::string_view inLineEnd = "\n") const;

  // Keys in insertion order, each in its first spelling.
  const std::vector<std::string>& keys() const { return itsOrder; }
  const Map& entries() const { return itsMap; }
  size_t size() const { return itsMap.size(); }
  bool empty() const { return itsMap.empty(); }

  bool changed() const { return itsChanged; }
  void setChanged(bool inChanged) { itsChanged = inChanged; }

private:
  Map itsMap;
  std::vector<std::string> itsOrder;
  bool itsChanged = false;
};

// The preferences file of a program. Every operation takes itsLock (re-entrant), so one
// object may be shared by all threads. A missing or malformed file never throws: the getters
// answer their defaults and the reason is logged at level 6.
//
// The file is read lazily: each getter calls refresh(), which re-parses the file only when its
// modification time (to the second) differs from the last one seen, so a change made within
// the same second as the previous one can go unnoticed until the next change.
class qfPreferences {
public:
  static constexpr uint32_t kNoMaximum = 0xFFFFFFFFu;

  // A path may be given now or later (setPath); an empty path means no file.
  explicit qfPreferences(std::string inPath = std::string());
  qfPreferences(const qfPreferences&) = delete;
  qfPreferences& operator=(const qfPreferences&) = delete;

  // Sets the file's path; the next refresh reads it.
  void setPath(std::string inPath);
  std::string path() const;

  // Reads the file again if it changed. False when there is no path, the file is missing or
  // cannot be opened, or its text is malformed (the store then keeps what was read before the
  // fault). An unchanged file answers the outcome of its last read.
  bool refresh();
  // Refreshes and reports whether the file could be read.
  bool exists() { return refresh(); }

  // Typed getters: refresh, then answer from the store; when the refresh fails or the key is
  // missing, the default.
  std::string getText(std::string_view inKey, std::string_view inDefault);
  // Decimal digits with an optional leading "+" that fit 32 bits; anything else gives the
  // default (unclamped). A number below inMinimum gives inMinimum, above inMaximum gives
  // inMaximum.
  uint32_t getInteger(std::string_view inKey, uint32_t inDefault, uint32_t inMinimum = 0,
                      uint32_t inMaximum = kNoMaximum);
  // A signed decimal number (optional "+" or "-") that fits 32 bits: non-zero is true. Anything
  // else (also the word true) gives the default.
  bool getBool(std::string_view inKey, bool inDefault);
  // The text of a key; false when the refresh fails or the key is missing (outText untouched).
  bool findText(std::string_view inKey, std::string& outText);
  // A copy of every entry; false (outEntries untouched) when the refresh fails.
  bool allEntries(qfPreferenceStore& outEntries);

  // Adds an entry to the file unless the file already holds the key: outValue is then the
  // value in the file, else inValue. The file's text is kept byte for byte and the entry
  // appended, through qfAtomicFile (a new file gets mode 0600), so concurrent callers of
  // this process agree on one value. A file that cannot be read, does not parse, or holds
  // text the reader stops at (an XML declaration, say) is left alone: false, outValue
  // untouched. A missing file is created with the one entry.
  bool addIfMissing(std::string_view inKey, std::string_view inValue, std::string& outValue);

  // Store operations, without refreshing.
  void set(std::string_view inKey, std::string_view inValue);
  bool contains(std::string_view inKey);
  void clear();
  bool read(std::istream& inStream);
  void write(std::ostream& outStream, std::string_view inLineEnd = "\n");
  bool changed();
  void setChanged(bool inChanged);

  // With readOnce set, the file is read once and never again.
  void setReadOnce(bool inReadOnce);
  bool readOnce();
  // Successful reads so far.
  uint32_t readCount();

private:
  mutable qfMemMutex itsLock{"qfPreferences"};
  std::string itsPath;
  qfPreferenceStore itsEntries;
  bool itsHaveTime = false;
  int64_t itsLastWriteTime = 0; // seconds, in the file clock's epoch
  bool itsLastReadOk = false;
  bool itsMissingLogged = false; // the missing file was reported since it was last seen
  bool itsReadOnce = false;
  uint32_t itsReadCount = 0;
};
