// qfSelfUpdateThread: replaces the update agent's own program while the agent shuts down, starts
// the service again with the new program and, when anything goes wrong, puts the old program
// back and starts that.
//
// The agent cannot stop, replace and start itself from one thread of control: this thread asks
// the agent to stop (the process's stop control), swaps the program file, waits until the
// service has stopped (the service manager reads it stopped and the agent's own service main
// has ended), starts the service and waits for it to run. The old process stays alive until
// the thread ends (the server waits for it), so a new program that does not come up is
// reverted by the old one.
//
// The program file is never missing: the old program is linked (or copied) to the backup name
// first, and the new one is copied beside the program and renamed over it in one step. Each
// step is recorded in the update journal, so that an agent killed in between is repaired at
// its next start.
//
// Progress goes to "qfUpdater.log" beside the program (the agent's own log ends with its
// shutdown).
//
// uaInstallServicePackage is the installation of a service package (update type 1): it finds
// the service, hands a package for the agent's own service to this thread and updates any
// other service with uaServiceUpdate.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "lattix/threads/qfThread.h"
#include "qfupdater/uaServiceUpdate.h"

class qfServiceManager;
class uaUpdateJournal;
struct uaUpdateJournalEntry;

// The self-update log: each write is an optional text and an optional line end; a text that
// begins a line is preceded by the local date and time and ": ".
class uaSelfUpdateLog {
public:
  static constexpr const char kFileName[] = "qfUpdater.log";

  explicit uaSelfUpdateLog(std::string inPath) : itsPath(std::move(inPath)) {}
  // Appends an empty line when the file already holds something.
  void begin();
  void write(const std::string& inText, bool inEndLine = true);

  const std::string& path() const { return itsPath; }

private:
  std::string itsPath;
  bool itsLineEnded = true;
};

class qfSelfUpdateThread : public qfThread {
public:
  // Results of the replacement procedure; the last two are this process's part ending early:
  // handed over to the update watchdog, or given up before anything was changed.
  enum Result {
    result_notReplaced = 1,
    result_notRestarted = 2,
    result_done = 3,
    result_handedOver = 4,
    result_unchanged = 5,
  };

  struct Hooks {
    // Makes the running agent stop: reports stop pending and signals the stop event.
    std::function<void()> requestAgentStop;
    // True once the agent's service main has ended (it no longer serves).
    std::function<bool()> agentServiceEnded;
    // Starts the update watchdog (uaSelfUpdateWatchdog) for the journal and the self-update
    // log; false with the reason when it could not. Without it no watchdog is started.
    std::function<bool(const std::string& inJournalPath, const std::string& inLogPath,
                       std::string& outError)>
        startWatchdog;
    // The hand-over form: this process swaps the files and leaves waiting for the stop,
    // restarting (and reverting) to the watchdog. Needed where the service cannot stop while
    // this process lives (systemd). It requires the watchdog: without one nothing is changed.
    // Asked once per update; none: the form where this process does everything.
    std::function<bool()> handOverAfterSwap;
  };

  // inManager: the service manager (null: the one chosen when the update begins);
  // inServiceName: the agent's own service; inJournalPath: the update journal; inLogPath: the
  // self-update log ("qfUpdater.log" beside the running program when empty).
  qfSelfUpdateThread(std::unique_ptr<qfServiceManager> inManager, std::string inServiceName,
                     std::string inJournalPath, Hooks inHooks,
                     uaUpdateTimes inTimes = uaUpdateTimes::fromEnvironment(),
                     std::string inLogPath = {});
  ~qfSelfUpdateThread() override;

  // Where the update journal is kept (the agent's data folder is known only after start-up).
  // Only while the thread is not running.
  void setJournalPath(std::string inPath);
  // The new program file. Only while the thread is not running.
  void setFile(std::string inTempFilename);
  const std::string& file() const { return itsTempFilename; }
  // True from start until the procedure has ended.
  bool isBusy() const;

  // Hand-over from a service update naming the agent's own service: refuses with 4096 when the
  // agent does not run as a service or a self-update is already running, else sets the file and
  // starts the thread.
  void handOver(const std::string& inTempFilename, bool inRunningAsService);

  // What the last run ended with (0 before the first).
  int lastResult() const { return itsLastResult; }

  // The update watchdog's part, on its own thread, once the process that wrote inEntry (a
  // self-update's journal entry) has ended: takes the journal over and finishes the update from
  // the files' state. A new program in place is started and reverted when it does not come up;
  // otherwise the old program is restored where needed and started. Clears the journal; an
  // update that was cut short (not handed over) is logged as repaired. Returns the result.
  int finishFromJournal(const uaUpdateJournalEntry& inEntry);

protected:
  void run() override;

private:
  bool serviceStopped();
  void powerCutPoint(const char* inPoint);
  // Waits, a dot per tick, until the service has stopped; false when inLimit passed.
  bool waitForStop(uint32_t inLimit);
  int replace(const std::string& inProgram, std::string& ioBackup);
  // Waits for the stop, starts the service and waits for it to run (result 2 or 3).
  int restart();
  // Swaps the files: the old program to inBackup (link or copy), the new one over the program.
  bool swapFiles(const std::string& inProgram, const std::string& inBackup);
  bool revert(int inResult, const std::string& inProgram, const std::string& inBackup);
  // The revert's file part (after "Reverting changes:"); false when restoring failed.
  bool restoreFiles(int inResult, const std::string& inProgram, const std::string& inBackup);
  // The revert's restart part; true when the old agent runs (or is starting).
  bool restartOld();

  std::unique_ptr<qfServiceManager> itsManager;
  std::string itsServiceName;
  std::string itsJournalPath;
  Hooks itsHooks;
  uaUpdateTimes itsTimes;
  std::string itsLogPath;
  std::string itsTempFilename;
  std::unique_ptr<uaSelfUpdateLog> itsLog;
  std::unique_ptr<uaUpdateJournal> itsJournal;
  bool itsHandOver = false; // the form of the update under way
  std::atomic<bool> itsBusy{false};
  std::atomic<int> itsLastResult{0};
};

// Installs a service package: inService is the package's service name, inPackage the new
// program. The agent's own service (inOwnService, any letter case) is handed to
// ioSelfUpdate, and the function returns true at once (the package stays "installing");
// otherwise the service is updated here and the function returns false. Throws qfException
// with the reply's error (288 for the service, 4096 for a refused self-update); *outReverted
// (when given) tells then whether a new program that did not run was replaced by the old one.
bool uaInstallServicePackage(const std::string& inService, const std::string& inPackage,
                             const std::string& inOwnService, bool inRunningAsService,
                             qfSelfUpdateThread& ioSelfUpdate, const std::string& inJournalPath,
                             const qfEvent* inStopEvent, bool* outReverted = nullptr);
