/*
 * Supplies fault switches (instance id, not-ready state, reply delay, request drop count,
 * connection refusal, command failure code and NUL injection) read from the preferences file.
 * After setDefaults, start records the file's path and puts inotify watches on both the file and
 * its folder. current then rereads the file only when those watches report a change, under the
 * same mutex. Without a watch, current reads the preferences object given at construction on every
 * call. Keys missing from the file take the values passed to setDefaults.
 */
#include "qfcentral/qfcFaultSwitches.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "lattix/util/qfPreferences.h"

namespace {

// The folder watch sees the file created, renamed in, deleted or renamed away, as happens when it
// is replaced on save. The file watch sees writes and attribute changes in place.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

qfcFaultSwitches::qfcFaultSwitches(qfPreferences& ioPreferences) : itsPreferences(ioPreferences) {}

qfcFaultSwitches::~qfcFaultSwitches() {
  // Closing the one inotify descriptor drops the folder and file watches with it.
  if (itsWatch >= 0)
    ::close(itsWatch);
}

void qfcFaultSwitches::setDefaults(const Values& inDefaults) {
  std::lock_guard<std::mutex> guard(itsLock);
  itsDefaults = inDefaults;
}

void qfcFaultSwitches::start() {
  std::lock_guard<std::mutex> guard(itsLock);
  // A second call returns at once, so the watches are set up only once.
  if (itsStarted)
    return;
  itsStarted = true;
  itsPath = itsPreferences.path();
  if (itsPath.empty())
    return;
  const std::filesystem::path path(itsPath);
  itsFileName = path.filename().string();
  itsWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (itsWatch < 0)
    return;
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
  // IN_ONLYDIR makes the watch fail when the parent is not a folder. The descriptor is then closed
  // and set to -1, so current falls back to reading preferences on every call.
  if (inotify_add_watch(itsWatch, folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0) {
    ::close(itsWatch);
    itsWatch = -1;
    return;
  }
  // The file watch exists before the first read, so a change just after that read is reported.
  watchFile();
  itsValues = readFile(itsPath);
}

void qfcFaultSwitches::watchFile() {
  // Absent files have no watch; the folder's watch reports their creation.
  itsFileWatch = inotify_add_watch(itsWatch, itsPath.c_str(), kFileEvents);
}

// Reads until the non-blocking descriptor has no data left, so every pending event is consumed.
// Each event is a header plus len bytes of name. Folder events count only when their name equals
// the watched file's name.
bool qfcFaultSwitches::changedSinceLastCall() {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t count = ::read(itsWatch, buffer, sizeof(buffer));
    if (count <= 0)
      break;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->wd == itsFileWatch) {
        changed = true;
        if (event->mask & IN_IGNORED)
          itsFileWatch = -1; // the file went away; its watch with it
      } else if (event->len > 0 && itsFileName == event->name) {
        changed = true;
      }
    }
  }
  return changed;
}

qfcFaultSwitches::Values qfcFaultSwitches::current() {
  std::lock_guard<std::mutex> guard(itsLock);
  if (itsWatch < 0)
    return readPreferences(itsPreferences);
  if (changedSinceLastCall()) {
    // The file may have been recreated, so its watch is added again before the reread.
    watchFile();
    itsValues = readFile(itsPath);
  }
  return itsValues;
}

qfcFaultSwitches::Values qfcFaultSwitches::readFile(const std::string& inPath) {
  // A new qfPreferences is built from the path on each reread, so the file's current content is
  // read.
  qfPreferences preferences(inPath);
  return readPreferences(preferences);
}

qfcFaultSwitches::Values qfcFaultSwitches::readPreferences(qfPreferences& ioPreferences) {
  Values values;
  values.instanceId = ioPreferences.getText("InstanceId", itsDefaults.instanceId);
  values.notReady = ioPreferences.getBool("NotReady", itsDefaults.notReady);
  values.replyDelay = ioPreferences.getInteger("ReplyDelay", itsDefaults.replyDelay);
  values.dropAfter = ioPreferences.getInteger("DropAfterRequests", itsDefaults.dropAfter);
  values.refuseConnections =
      ioPreferences.getBool("RefuseConnections", itsDefaults.refuseConnections);
  values.failCommands = ioPreferences.getInteger("FailCommandsWith", itsDefaults.failCommands);
  values.nulInContent = ioPreferences.getInteger("NulInContent", itsDefaults.nulInContent);
  return values;
}
