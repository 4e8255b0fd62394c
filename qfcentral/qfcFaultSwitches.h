// qfcFaultSwitches: the central server's fault switches (instance id, not-ready flag, reply
// delay, dropped connections, refused connections, failing commands, NUL in content). Their
// defaults come from the command line; the entries InstanceId, NotReady, ReplyDelay,
// DropAfterRequests, RefuseConnections, FailCommandsWith and NulInContent of the preferences
// file override them while the server runs.
//
// The switches are asked for on every command, so the file is not checked on every command:
// an inotify watch on the file (and on its folder, for a file that is created, replaced or
// removed) tells when it changed, and only then is it read again. A change is seen by the
// next use after the write that made it, also within the same second. Where no watch can be
// set, every use reads through the preferences' own modification-time check.
//
// Thread safety: current() may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class qfPreferences;

class qfcFaultSwitches {
public:
  struct Values {
    std::string instanceId;
    bool notReady = false;
    uint32_t replyDelay = 0;
    uint32_t dropAfter = 0;
    bool refuseConnections = false;
    uint32_t failCommands = 0;
    uint32_t nulInContent = 0;
  };

  // ioPreferences is the server's preferences file; it outlives this object.
  explicit qfcFaultSwitches(qfPreferences& ioPreferences);
  ~qfcFaultSwitches();
  qfcFaultSwitches(const qfcFaultSwitches&) = delete;
  qfcFaultSwitches& operator=(const qfcFaultSwitches&) = delete;

  // The values that hold where the file sets nothing (the command line's).
  void setDefaults(const Values& inDefaults);
  // Starts watching the preferences file (its path must be set by then).
  void start();
  // The switches now in force.
  Values current();

private:
  // Reads the switches from the file at inPath (through a fresh reader, so that no
  // modification-time shortcut hides a change).
  Values readFile(const std::string& inPath);
  Values readPreferences(qfPreferences& ioPreferences);
  // True when the watch reported a change of the file since the last call.
  bool changedSinceLastCall();
  void watchFile();

  qfPreferences& itsPreferences;
  std::mutex itsLock;
  Values itsDefaults;
  Values itsValues;
  bool itsStarted = false;
  std::string itsPath;
  std::string itsFileName;
  int itsWatch = -1;     // the inotify descriptor; -1: no watch, read at every use
  int itsFileWatch = -1; // the watch of the file itself while it exists
};
