// qfTCPEndpoint: a qfIPEndpoint over TCP, the endpoint of every connection of the system
// (HTTP connections directly, net-object connections through the secure endpoint derived
// from it). See qfIPEndpoint.h for what derived classes may override.
//
//   qfTCPEndpoint theListener(&stopEvent);
//   theListener.startListen(8111, qfIPv6());        // every address, IPv4 and IPv6
//   std::unique_ptr<qfNetEndpoint> theConnection = theListener.accept();
#pragma once

#include <memory>

#include "lattix/net/qfIPEndpoint.h"

class qfTCPEndpoint : public qfIPEndpoint {
public:
  explicit qfTCPEndpoint(qfEvent* inWaitEvent = nullptr, int32_t inTimeout = kNoTimeout);
  ~qfTCPEndpoint() override;

  // A qfTCPEndpoint configured like this one.
  std::unique_ptr<qfNetEndpoint> createEndpointForAccept() const override;
};
