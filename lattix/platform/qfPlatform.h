// Facts about the host that banners and replies quote.
#pragma once

#include <string>

// "Linux <PRETTY_NAME of /etc/os-release> v<kernel major>.<minor>", or "" when neither the
// release file nor the kernel version can be read.
std::string qfPlatformText();

// The processor architecture as the version text writes it ("x64", "arm64", ...).
const char* qfArchitectureText();
