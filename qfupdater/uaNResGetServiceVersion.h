// GetServiceVersion: the version and build of an installed service, found by running its
// program with "-v".
#pragma once

#include <string>
#include <string_view>

#include "lattix/netobjects/qfNetObjectTypes.h"
#include "qfupdater/uaResponse.h"

class uaNResGetServiceVersion : public uaNResThreaded {
public:
  static constexpr uint16_t kType = uaNOT_GetServiceVersion;
  static constexpr uint32_t kTimeLimit = 10000;

  struct Version {
    std::string version;
    uint32_t build = 0;
    bool operator==(const Version&) const = default;
  };

  using uaNResThreaded::uaNResThreaded;

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "uaNOT_GetServiceVersion"; }
  const char* getName() const override { return "GetServiceVersion"; }

  // Reads a program's "-v" output: "<version>[:<build>]". A version that is "InternalVersion"
  // gives an empty version; one with a piece that is not a number gives "9.2" and build 0.
  static Version parseVersionOutput(std::string_view inOutput);
  // The path with one pair of enclosing quotes (double or single) removed.
  static std::string unquotePath(std::string_view inPath);

protected:
  void work(qfNetReader& ioReader, qfResponseThread& ioThread) override;
};
