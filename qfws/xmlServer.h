// xmlServer: the web gateway's process object.
#pragma once

#include <cstdint>

#include "lattix/process/qfNTService.h"

class xmlServer : public qfNTService {
public:
  static constexpr uint16_t kDefaultPort = 8111;
  static constexpr uint32_t kDefaultConnectionLimit = 200;

  xmlServer();

  bool parseOptions(qfOptionList& ioOptions) override;
  void serve() override;

  uint16_t port() const { return itsPort; }
  uint32_t connectionLimit() const { return itsConnectionLimit; }

private:
  uint16_t itsPort = kDefaultPort;
  uint32_t itsConnectionLimit = kDefaultConnectionLimit;
};
