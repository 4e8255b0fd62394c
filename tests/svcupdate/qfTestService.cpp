// A small service for the service-update tests. "-v" prints its version and build ("1.0.0:100")
// and ends; started by a service manager it behaves as its build asked:
//   QF_TEST_SERVICE_MODE 0  reports start pending and running, stops at SIGTERM
//   QF_TEST_SERVICE_MODE 1  ends at once with exit code 3, reporting nothing
//   QF_TEST_SERVICE_MODE 2  reports start pending only, and stops at SIGTERM
// Each start appends "<version> <pid>" to the file named by $QF_TEST_SERVICE_TRACE (when set),
// so tests can tell which program ran.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lattix/platform/qfServiceManager.h"

#ifndef QF_TEST_SERVICE_VERSION
#error "QF_TEST_SERVICE_VERSION must be defined"
#endif
#ifndef QF_TEST_SERVICE_MODE
#define QF_TEST_SERVICE_MODE 0
#endif

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "-vv") == 0)) {
    std::printf("%s\n", QF_TEST_SERVICE_VERSION);
    return 0;
  }
  // SIGTERM is taken with sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  const qfServiceLaunch launch = qfServiceLaunch::fromEnvironment(/*inConsume=*/true);
  if (launch.kind == qfServiceLaunch::launch_none) {
    std::fprintf(stderr, "not started by a service manager\n");
    return 2;
  }
  if (const char* trace = std::getenv("QF_TEST_SERVICE_TRACE")) {
    std::ofstream file(trace, std::ios::app);
    file << QF_TEST_SERVICE_VERSION << " " << ::getpid() << "\n";
  }
  if (QF_TEST_SERVICE_MODE == 1)
    return 3;
  uint32_t error = 0;
  const std::unique_ptr<qfServiceStatusReporter> reporter =
      launch.openReporter(launch.serviceName, error);
  if (!reporter)
    return 4;
  reporter->report(svc_startPending);
  if (QF_TEST_SERVICE_MODE == 0)
    reporter->report(svc_running);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  reporter->report(svc_stopPending);
  reporter->report(svc_stopped);
  return 0;
}
