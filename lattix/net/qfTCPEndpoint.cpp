/*
 * Stream endpoint over IP. The base is built as sock_stream, and each endpoint for an accepted
 * connection gets this one's wait event and read time-out before copySettingsTo is applied to it.
 */
#include "lattix/net/qfTCPEndpoint.h"

qfTCPEndpoint::qfTCPEndpoint(qfEvent* inWaitEvent, int32_t inTimeout)
    : qfIPEndpoint(sock_stream, inWaitEvent, inTimeout) {}

qfTCPEndpoint::~qfTCPEndpoint() = default;

std::unique_ptr<qfNetEndpoint> qfTCPEndpoint::createEndpointForAccept() const {
  auto theEndpoint = std::make_unique<qfTCPEndpoint>(waitEvent(), timeout());
  copySettingsTo(*theEndpoint);
  return theEndpoint;
}
