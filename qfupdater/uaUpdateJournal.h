// uaUpdateJournal: the record of the one service update or self-update the agent is carrying
// out, kept in a small file so that an agent killed in the middle (power cut, kill -9) can
// finish or undo the update at its next start.
//
// The updater writes the journal before every step: which service, which program file, where
// the old program is kept, which file is being copied, and the step about to run. Every write
// replaces the whole file atomically (qfAtomicFile: a new file written and synced beside it, then
// renamed), so a reader sees one complete state or the one before. The journal is cleared when the
// update has ended, successfully or reverted.
//
// repairUnfinished() runs at start-up. It acts only when the process that wrote the journal is
// gone (a self-update's old process writes it while the new one starts) and no update watchdog
// watches it (the watchdog finishes a self-update itself, see uaSelfUpdateWatchdog): it puts the
// program files into a consistent state, starts the service again when a service update was cut
// short, clears the journal and returns the line that says what was repaired.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class qfEvent;
class qfServiceManager;

struct uaUpdateJournalEntry {
  enum Kind { kind_service, kind_self };

  // Steps of a service update, in order.
  static constexpr const char kStepStop[] = "stop";     // stopping the service
  static constexpr const char kStepBackup[] = "backup"; // renaming the program to the backup
  static constexpr const char kStepCopy[] = "copy";     // copying the package into place
  static constexpr const char kStepStart[] = "start";   // files final, starting the service
  // Steps of a self-update.
  static constexpr const char kStepReplace[] = "replace"; // swapping the program files
  static constexpr const char kStepRestart[] = "restart"; // new program in place, restarting
  static constexpr const char kStepRevert[] = "revert";   // putting the old program back

  Kind kind = kind_service;
  std::string service; // the service's name
  std::string program; // the service's program file
  std::string backup;  // where the old program is kept (empty until chosen)
  std::string package; // the new program
  std::string staging; // the copy of the package being written beside the program
  std::string step;    // the step that runs
  // A self-update whose old process has done its part on purpose and left the rest (the
  // restart, or the restart of the old program) to the update watchdog.
  bool handedOver = false;
  pid_t ownerPid = 0; // the process carrying out the update
  unsigned long long ownerStartTime = 0;

  bool operator==(const uaUpdateJournalEntry&) const = default;
};

class uaUpdateJournal {
public:
  static constexpr const char kFileName[] = "qfUpdateJournal";

  explicit uaUpdateJournal(std::string inPath);
  uaUpdateJournal(const uaUpdateJournal&) = delete;
  uaUpdateJournal& operator=(const uaUpdateJournal&) = delete;

  const std::string& path() const { return itsPath; }

  // Replaces the journal with inEntry (the owner fields are filled with this process).
  // False (errno set) when it could not be written; an updater then does not take the step.
  bool write(uaUpdateJournalEntry inEntry);
  // Sets the step of the entry last written and writes it again.
  bool step(const char* inStep);
  // Marks the entry last written as handed over to the update watchdog and writes it again.
  bool handOver();
  // The entry in the file; nullopt when there is none or it is damaged.
  std::optional<uaUpdateJournalEntry> read() const;
  // Removes the journal (the update has ended). True when no journal is left.
  bool clear();

  // Finishes or undoes an update whose owner is gone (see above). Returns the repair's log
  // line (also logged at level 1), or nullopt when there was nothing to do or the owner still
  // runs. A damaged journal is removed with a warning.
  // A service update whose new program was already in place when it was cut short is finished
  // like the update itself: the service must report running within its limit, else the old
  // program is put back and started. inStopEvent ends the waits; the journal then stays.
  std::optional<std::string> repairUnfinished(qfServiceManager& ioManager,
                                              const qfEvent* inStopEvent = nullptr);

  // Whether a journal file is at inPath.
  static bool exists(const std::string& inPath);

  // Whether the process that wrote inEntry still runs.
  static bool isOwnerAlive(const uaUpdateJournalEntry& inEntry);

  // The lock file an update watchdog holds (flock) for as long as it watches the journal at
  // inJournalPath.
  static std::string watchLockPath(const std::string& inJournalPath);
  // True while a watchdog holds the watch lock of the journal at inJournalPath.
  static bool isWatched(const std::string& inJournalPath);

private:
  std::string itsPath;
  uaUpdateJournalEntry itsEntry;
};
