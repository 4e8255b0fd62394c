// Facts about the host that banners and replies quote.
#pragma once

#include <cstdint>
#include <string>

// "Linux <PRETTY_NAME of /etc/os-release> v<kernel major>.<minor>", or "" when neither the
// release file nor the kernel version can be read.
std::string qfPlatformText();

// The processor architecture as the version text writes it ("x64", "arm64", ...).
const char* qfArchitectureText();

// The process's limit on open descriptors after raising its soft limit to the hard one.
// Every session and connection costs descriptors, and service managers start programs with a
// low soft limit (1024 under systemd); the hard limit is what the administrator granted.
struct qfDescriptorLimit {
  uint64_t soft = 0;   // the limit now in force
  uint64_t hard = 0;   // the ceiling; 0 with soft when the limits could not be read
  bool raised = false; // the soft limit was raised by this call
  int error = 0;       // errno of a failed attempt to raise it (the old limit stays)
};
qfDescriptorLimit qfRaiseDescriptorLimit();

// True when the process can open inCount more descriptors now (it opens and closes that many).
// A caller about to open several for one piece of work refuses it cleanly up front rather
// than fail half-way with some of them open.
bool qfHasFreeDescriptors(unsigned inCount);
