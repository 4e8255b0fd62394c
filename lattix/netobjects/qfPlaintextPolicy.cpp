/*
 * Keeps one process-wide policy pointer atomically; allowed() is false until a policy is
 * installed.
 */
#include "lattix/netobjects/qfPlaintextPolicy.h"

#include <atomic>

namespace {

std::atomic<qfPlaintextPolicy*> gPolicy{nullptr};

} // namespace

bool qfPlaintextPolicy::allowed() {
  qfPlaintextPolicy* policy = gPolicy.load();
  return policy != nullptr && policy->plaintextServersAllowed();
}

void qfPlaintextPolicy::install(qfPlaintextPolicy* inPolicy) {
  gPolicy.store(inPolicy);
}

void qfPlaintextPolicy::remove(qfPlaintextPolicy* inPolicy) {
  // Clears the pointer only when inPolicy is still the installed one.
  gPolicy.compare_exchange_strong(inPolicy, nullptr);
}
