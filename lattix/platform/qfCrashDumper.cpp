/*
 * Reports fatal signals and uncaught C++ exceptions to the log and writes dump files through
 * qfWriteCore. qfDumper keeps the process-wide current dumper and settings source in atomics, plus
 * a dump directory and last dump path guarded by a mutex. A signal handler may not lock or
 * allocate, so configure and noteLogSettings copy everything it needs into a static CrashState
 * beforehand: log destination, file, name, syslog socket, UTC offset, dump directory, program name
 * and dump kind. The handler then formats text in the fixed-size Text buffer and computes local
 * time by hand. installExceptionFilter must run before any crash is caught, and configure decides
 * whether a crash also writes a dump.
 */
#include "lattix/platform/qfCrashDumper.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/threads/qfAltSignalStack.h"
#include "lattix/util/qfFdIO.h"

// ---- qfDumper -------------------------------------------------------------------------------

namespace {

// Process-wide and read without a lock, so the crash path and every thread can reach them.
std::atomic<qfDumper*> gCurrentDumper{nullptr};
std::atomic<qfDumpSettingsSource*> gSettingsSource{nullptr};

} // namespace

qfDumper::~qfDumper() {
  qfDumper* self = this;
  // The compare-exchange clears the slot only while it still holds this object, so destroying a
  // dumper that was replaced leaves the newer one in place.
  gCurrentDumper.compare_exchange_strong(self, nullptr);
}

void qfDumper::configure() {
  setConfigured();
}

// The base dumper never writes a dump and reports failure.
bool qfDumper::writeDump() {
  return false;
}

bool qfDumper::writeDumpIfEnabled() {
  qfDumpSettingsSource* source = gSettingsSource.load();
  // A missing settings source counts as dumps being disabled.
  if (source == nullptr || !source->dumpsEnabled())
    return false;
  return writeDump();
}

bool qfDumper::lastDump(std::string& outPath) const {
  std::lock_guard<std::mutex> guard(itsLock);
  outPath = itsLastDumpPath;
  // An empty path means no dump has been recorded, and that is reported as false.
  return !outPath.empty();
}

std::string qfDumper::dumpDirectory() const {
  std::lock_guard<std::mutex> guard(itsLock);
  return itsDumpDirectory;
}

void qfDumper::setDumpDirectory(std::string inDirectory) {
  std::lock_guard<std::mutex> guard(itsLock);
  itsDumpDirectory = std::move(inDirectory);
}

void qfDumper::setLastDump(std::string inPath) {
  std::lock_guard<std::mutex> guard(itsLock);
  itsLastDumpPath = std::move(inPath);
}

qfDumper* qfDumper::current() {
  return gCurrentDumper.load();
}

void qfDumper::setCurrent(qfDumper* inDumper) {
  gCurrentDumper.store(inDumper);
}

void qfDumper::installSettingsSource(qfDumpSettingsSource* inSource) {
  gSettingsSource.store(inSource);
}

void qfDumper::removeSettingsSource(qfDumpSettingsSource* inSource) {
  // Only the source that is installed is removed; any other pointer leaves the slot unchanged.
  gSettingsSource.compare_exchange_strong(inSource, nullptr);
}

// ---- what the signal handler reads ----------------------------------------------------------

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// How long a second crashing thread waits for the first to end the process.
constexpr int kSecondCrashWaitSeconds = 300;

// Where log lines go, as the log had it when last noted.
struct LogTarget {
  int destination = qfInfoLog::dest_console;
  char file[kPathSize] = {};
  char name[256] = {};
  char syslogSocket[sizeof(sockaddr_un::sun_path)] = {};
  long utcOffset = 0; // seconds east of UTC
};

// Two copies, so that noting new settings never tears the one a crash may be reading.
struct CrashState {
  // Indexed by activeTarget: noteLogSettings fills the other slot and then publishes its index.
  LogTarget targets[2];
  std::atomic<int> activeTarget{0};
  std::mutex noteLock;

  char directory[kPathSize] = {};
  char program[64] = {};
  std::atomic<bool> dumpOnCrash{false};
  std::atomic<int> kind{core_normal};
  // Numbers the dumps within the process; the first dump gets 1.
  std::atomic<unsigned> dumpCounter{0};
  // Set by the first crashing thread; any later thread sees true and waits.
  std::atomic<bool> handling{false};
  // Lets installExceptionFilter install the handlers only once.
  std::atomic<bool> installed{false};
};

CrashState& state() {
  static qfNoDestructor<CrashState> theState;
  return *theState;
}

// A fixed buffer that texts and numbers are appended to; what does not fit is dropped.
class Text {
public:
  Text& add(const char* inText) {
    // Stops one byte short of the buffer so the terminating NUL always fits; text beyond that is
    // dropped silently.
    while (inText != nullptr && *inText != '\0' && itsLength + 1 < sizeof(itsData))
      itsData[itsLength++] = *inText++;
    itsData[itsLength] = '\0';
    return *this;
  }
  Text& add(char inChar) {
    const char text[2] = {inChar, '\0'};
    return add(text);
  }
  Text& decimal(uint64_t inValue, int inWidth = 1, char inFill = '0') {
    char digits[24];
    int count = 0;
    // Digits come out lowest first and are emitted in reverse; the do-while makes zero still yield
    // "0". Padding is added before the reversal, so the fill lands in front: decimal(7, 2) gives
    // "07".
    do {
      digits[count++] = static_cast<char>('0' + inValue % 10);
      inValue /= 10;
    } while (inValue != 0);
    while (count < inWidth && count < static_cast<int>(sizeof(digits)))
      digits[count++] = inFill;
    while (count > 0)
      add(digits[--count]);
    return *this;
  }
  Text& hex(uint64_t inValue) {
    char digits[20];
    int count = 0;
    do {
      // Uppercase with no leading zeros, e.g. 255 gives "FF".
      digits[count++] = "0123456789ABCDEF"[inValue % 16];
      inValue /= 16;
    } while (inValue != 0);
    while (count > 0)
      add(digits[--count]);
    return *this;
  }
  const char* data() const { return itsData; }
  size_t size() const { return itsLength; }

private:
  char itsData[kPathSize + 512] = {};
  size_t itsLength = 0;
};

void copyText(char* outBuffer, size_t inSize, const std::string& inText) {
  // Truncates to inSize - 1 bytes and always terminates the buffer; inSize must be at least 1.
  const size_t length = inText.size() < inSize - 1 ? inText.size() : inSize - 1;
  std::memcpy(outBuffer, inText.data(), length);
  outBuffer[length] = '\0';
}

struct Civil {
  unsigned year, month, day, hour, minute, second;
};

// Local date and time from the noted offset (localtime_r may take a lock).
Civil localNow(long inUtcOffset) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = static_cast<int64_t>(now.tv_sec) + inUtcOffset;
  // Floor division for times before 1970: seconds = -1 gives days = -1 and secondOfDay = 86399,
  // that is 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  days += 719468;
  // 146097 is the number of days in 400 Gregorian years. Traced for the epoch: seconds 0 gives
  // days 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and shiftedMonth 10, hence
  // day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  Civil civil{};
  civil.day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  // Months are counted from March: shiftedMonth 0 to 9 are March to December, while 10 and 11 are
  // January and February, which belong to the next year.
  civil.month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  civil.year = static_cast<unsigned>(yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0));
  civil.hour = static_cast<unsigned>(secondOfDay / 3600);
  civil.minute = static_cast<unsigned>(secondOfDay / 60 % 60);
  civil.second = static_cast<unsigned>(secondOfDay % 60);
  return civil;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void addClock(Text& ioText, const Civil& inNow) {
  ioText.decimal(inNow.hour, 2).add(':').decimal(inNow.minute, 2).add(':').decimal(inNow.second, 2);
}

// One level-0 line in the form the log writes it, to the noted destination.
void crashLog(const char* inText) {
  // Reads the copy last published by noteLogSettings; the acquire load pairs with its release
  // store, so the copy's fields are complete.
  const LogTarget& target = state().targets[state().activeTarget.load(std::memory_order_acquire)];
  const Civil now = localNow(target.utcOffset);
  Text line;
  switch (target.destination) {
  case qfInfoLog::dest_console:
    addClock(line, now);
    line.add(' ').add(inText).add('\n');
    qfWriteAll(STDERR_FILENO, line.data(), line.size());
    break;
  case qfInfoLog::dest_file: {
    // The modulo keeps the index inside kMonths.
    line.add(kMonths[(now.month - 1) % 12]).add(' ').decimal(now.day).add(' ');
    addClock(line, now);
    line.add(" error ");
    if (target.name[0] != '\0')
      line.add(target.name).add(": ");
    line.add(' ').add(inText).add('\n');
    // The file is opened by path for each line, with no lock or buffered stream involved; a failed
    // open drops the line.
    const int fd = ::open(target.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      qfWriteAll(fd, line.data(), line.size());
      ::close(fd);
    }
    break;
  }
  case qfInfoLog::dest_system: {
    // The datagram syslog(3) would send: "<priority>Mmm dd hh:mm:ss ident[pid]: text".
    line.add('<').decimal(LOG_DAEMON | LOG_ERR).add('>');
    // The day is padded with a space to two columns, as in a syslog timestamp.
    line.add(kMonths[(now.month - 1) % 12]).add(' ').decimal(now.day, 2, ' ').add(' ');
    addClock(line, now);
    line.add(' ').add(target.name).add('[').decimal(static_cast<uint64_t>(::getpid())).add("]: ");
    line.add(inText);
    // A fresh, unconnected datagram socket is used for each line; sendto passes MSG_NOSIGNAL so a
    // failed send cannot raise SIGPIPE, and any failure just drops the line.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Copies the whole fixed-size path array, which copyText left NUL-terminated.
      std::memcpy(address.sun_path, target.syslogSocket, sizeof(address.sun_path));
      ::sendto(fd, line.data(), line.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      ::close(fd);
    }
    break;
  }
  default:
    break;
  }
}

const char* signalName(int inSignal) {
  switch (inSignal) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGABRT:
    return "SIGABRT";
  default:
    // Any other signal gets a generic name.
    return "signal";
  }
}

// The reason for an errno value without the locale machinery of strerror.
const char* errorText(int inError) {
  switch (inError) {
  case ENOENT:
    return "the directory does not exist";
  case ENOTDIR:
    return "the path is not a directory";
  case EACCES:
  case EROFS:
    return "the directory is not writable";
  case ENOSPC:
  case EDQUOT:
    return "no space left on the device";
  case EFBIG:
    return "the file became too large";
  case EEXIST:
    return "a file of that name exists";
  case EPERM:
  case ESRCH:
    return "the process could not be traced";
  case ETIMEDOUT:
    return "the helper ran out of time";
  case ENOMEM:
    return "out of memory";
  case ENOSYS:
    return "not supported on this processor";
  default:
    // A nonzero result of qfWriteCore is read as an errno value; an unknown value gets a generic
    // reason, and the number itself is still logged.
    return "the helper failed";
  }
}

// "<directory>/<program>-<pid>-<yyyymmdd>-<hhmmss>-<n>.dmp"
void makeDumpPath(Text& outPath, const char* inDirectory) {
  CrashState& crash = state();
  const LogTarget& target = crash.targets[crash.activeTarget.load(std::memory_order_acquire)];
  const Civil now = localNow(target.utcOffset);
  outPath.add(inDirectory);
  // A separator is added only when the directory does not already end in one; an empty directory
  // yields a relative name.
  if (outPath.size() > 0 && outPath.data()[outPath.size() - 1] != '/')
    outPath.add('/');
  outPath.add(crash.program[0] != '\0' ? crash.program : "process").add('-');
  outPath.decimal(static_cast<uint64_t>(::getpid())).add('-');
  outPath.decimal(now.year, 4).decimal(now.month, 2).decimal(now.day, 2).add('-');
  outPath.decimal(now.hour, 2).decimal(now.minute, 2).decimal(now.second, 2).add('-');
  // fetch_add returns the old count, so the first dump is numbered 1 and concurrent callers never
  // share a number.
  outPath.decimal(crash.dumpCounter.fetch_add(1) + 1).add(".dmp");
}

void onFatalSignal(int inSignal, siginfo_t* inInfo, void* inContext) {
  CrashState& crash = state();
  // The kernel thread id, taken first so that the dump can name the crashing thread and the signal
  // can be sent to it again.
  const pid_t thread = static_cast<pid_t>(::syscall(SYS_gettid));
  // The exchange lets exactly one thread report; any thread that loses sleeps instead of writing a
  // second report.
  if (crash.handling.exchange(true)) {
    // Another thread is already reporting a crash and will end the process.
    timespec delay{kSecondCrashWaitSeconds, 0};
    ::nanosleep(&delay, nullptr);
  } else {
    const auto* context = static_cast<const ucontext_t*>(inContext);
    uint64_t address = 0;
#if defined(__x86_64__)
    // The program counter at the fault, read from the saved register context; on other processors
    // it stays 0.
    if (context != nullptr)
      address = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context != nullptr)
      address = context->uc_mcontext.pc;
#endif
    Text line;
    // The signal number in hex, e.g. SIGSEGV, which is 11 on Linux, gives "0xB".
    line.add("Caught an unhandled exception 0x").hex(static_cast<uint64_t>(inSignal));
    line.add(" at 0x").hex(address);
    crashLog(line.data());

    Text detail;
    detail.add("Fatal signal ").add(signalName(inSignal));
    // A positive si_code marks a kernel-generated signal whose si_addr is meaningful; SIGABRT
    // carries no fault address.
    if (inInfo != nullptr && inInfo->si_code > 0 && inSignal != SIGABRT)
      detail.add(", fault address 0x").hex(reinterpret_cast<uint64_t>(inInfo->si_addr));
    detail.add('.');
    crashLog(detail.data());

    // This acquire load pairs with the release store at the end of configure, so the directory and
    // kind read below are complete.
    if (crash.dumpOnCrash.load(std::memory_order_acquire)) {
      Text path;
      makeDumpPath(path, crash.directory);
      qfCoreRequest request;
      request.path = path.data();
      request.kind = static_cast<qfCoreKind>(crash.kind.load());
      // These are the fields the on-demand writeDump leaves unset: the crashing thread, the
      // signal, its info and the register context.
      request.crashThread = thread;
      request.signal = inSignal;
      request.signalInfo = inInfo;
      request.context = context;
      const int result = qfWriteCore(request);
      Text outcome;
      if (result == 0) {
        outcome.add("Crash dump written to \"").add(path.data()).add("\".");
      } else {
        outcome.add("Crash dump \"").add(path.data()).add("\" could not be written: ");
        outcome.add(errorText(result)).add(" (").decimal(static_cast<uint64_t>(result)).add(").");
      }
      crashLog(outcome.data());
    }
  }
  // End with the signal itself: default action, sent again, delivered when we return.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(inSignal, &action, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), thread, inSignal);
}

[[noreturn]] void onTerminate() {
  // The exception that nobody caught, named before the abort that follows.
  Text line;
  line.add("Unhandled C++ exception");
  // Null when terminate is reached with no active exception, and then only the plain text is
  // logged.
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangled name is allocated with malloc and must be freed; on failure status is nonzero
    // and the raw name is used instead.
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    line.add(" of type ").add(status == 0 && readable != nullptr ? readable : type->name());
    std::free(readable);
    try {
      // Rethrows the current exception only to read what() when it derives from std::exception;
      // other types add nothing to the line.
      throw;
    } catch (const std::exception& e) {
      line.add(": \"").add(e.what()).add('"');
    } catch (...) {
    }
  }
  line.add('.');
  crashLog(line.data());
  // abort raises SIGABRT, which reaches onFatalSignal once installExceptionFilter has run, so the
  // report and dump follow.
  std::abort();
}

} // namespace

// ---- qfCrashDumper --------------------------------------------------------------------------

qfCrashDumper& qfCrashDumper::instance() {
  static qfNoDestructor<qfCrashDumper> theDumper;
  return *theDumper;
}

void qfCrashDumper::installExceptionFilter() {
  CrashState& crash = state();
  qfCrashDumper& dumper = instance();
  // An existing current dumper is kept; this one only fills an empty slot.
  if (qfDumper::current() == nullptr)
    setCurrent(&dumper);
  // On every call, including calls after the handlers are installed, the log settings are noted
  // again and the calling thread gets its alternate stack.
  noteLogSettings();
  prepareThread();
  if (crash.installed.exchange(true))
    return;
  if (crash.program[0] == '\0')
    copyText(crash.program, sizeof(crash.program), program_invocation_short_name);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  // SA_ONSTACK runs the handler on the thread's alternate signal stack when it has one, so a stack
  // overflow can still be reported; SA_SIGINFO supplies the fault info and the context.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals)
    ::sigaction(signal, &action, nullptr);
  std::set_terminate(onTerminate);
}

void qfCrashDumper::prepareThread() {
  // One stack per thread, made on the first call in that thread and kept until the thread exits.
  thread_local const qfAltSignalStack theStack;
}

void qfCrashDumper::noteLogSettings() {
  CrashState& crash = state();
  std::lock_guard<std::mutex> guard(crash.noteLock);
  // Fills the copy that is not currently published, under noteLock so that two callers never fill
  // the same slot.
  const int next = 1 - crash.activeTarget.load();
  LogTarget& target = crash.targets[next];
  const qfInfoLog& log = qfInfoLog::get();
  target.destination = log.destination();
  copyText(target.file, sizeof(target.file), log.fileName());
  copyText(target.name, sizeof(target.name), log.name());
  // QF_SYSLOG_SOCKET overrides the syslog socket path; when it is unset or empty, /dev/log is
  // used.
  const char* socketPath = std::getenv("QF_SYSLOG_SOCKET");
  copyText(target.syslogSocket, sizeof(target.syslogSocket),
           socketPath != nullptr && *socketPath != '\0' ? socketPath : "/dev/log");
  const time_t now = ::time(nullptr);
  struct tm local {};
  // tm_gmtoff is in seconds east of UTC; a failed conversion leaves the offset at UTC.
  target.utcOffset = ::localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
  // Publishing the index last makes the finished copy visible to crashLog in one step.
  crash.activeTarget.store(next, std::memory_order_release);
}

qfCoreKind qfCrashDumper::kindForLevel(uint32_t inLevel) {
  switch (inLevel) {
  // Level 1 and level 2 select larger dump kinds; every other value, such as 0 or 7, gives the
  // normal kind.
  case 1:
    return core_privateMemory;
  case 2:
    return core_fullMemory;
  default:
    return core_normal;
  }
}

void qfCrashDumper::configure() {
  qfDumpSettingsSource* source = gSettingsSource.load();
  // Without a settings source the dumper counts as configured, and dumpOnCrash keeps whatever
  // value it had.
  if (source == nullptr) {
    setConfigured();
    return;
  }
  configure(source->dumpSettings());
}

void qfCrashDumper::configure(const Settings& inSettings) {
  CrashState& crash = state();
  qfInfoLog& log = qfInfoLog::get();
  // Disabled first, so that a crash during the copies below finds dumps off rather than mixed
  // settings.
  crash.dumpOnCrash.store(false);
  if (crash.program[0] == '\0')
    copyText(crash.program, sizeof(crash.program), program_invocation_short_name);
  copyText(crash.directory, sizeof(crash.directory), inSettings.directory);
  crash.kind.store(kindForLevel(inSettings.level));
  setDumpDirectory(inSettings.directory);
  noteLogSettings();
  std::error_code error;
  // The error_code form does not throw; a missing directory is only logged, and the settings are
  // still applied.
  if (!std::filesystem::is_directory(inSettings.directory, error))
    log.logFormat(2, "Crash dump directory \"%s\" does not exist.", inSettings.directory);
  log.logFormat(5, "Crash dumps %s, directory \"%s\", level %u.",
                inSettings.enabled ? "enabled" : "disabled", inSettings.directory,
                inSettings.level);
  // This release store pairs with the acquire load in onFatalSignal.
  crash.dumpOnCrash.store(inSettings.enabled, std::memory_order_release);
  setConfigured();
}

bool qfCrashDumper::dumpsOnCrash() const {
  return state().dumpOnCrash.load();
}

qfCoreKind qfCrashDumper::crashKind() const {
  return static_cast<qfCoreKind>(state().kind.load());
}

bool qfCrashDumper::writeDump() {
  const std::string directory = dumpDirectory();
  // Refused before configure has run or when there is no directory; the crash path reads
  // CrashState instead and does not depend on this check.
  if (!isConfigured() || directory.empty())
    return false;
  Text path;
  makeDumpPath(path, directory.c_str());
  qfCoreRequest request;
  request.path = path.data();
  // Always the normal kind here, whatever level the settings chose, and no crash thread or signal
  // is given.
  request.kind = core_normal;
  const int result = qfWriteCore(request);
  qfInfoLog& log = qfInfoLog::get();
  if (result != 0) {
    log.logFormat(0, "Crash dump \"%s\" could not be written: %s (%d).", path.data(),
                  errorText(result), result);
    return false;
  }
  log.logFormat(3, "Crash dump written to \"%s\".", path.data());
  // Only a dump that was written successfully is recorded for lastDump.
  setLastDump(path.data());
  return true;
}
