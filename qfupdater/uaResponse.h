// The common ground of the update agent's responses: each holds the server it works for, and
// the threaded ones run their work on a response thread with errors thrown as qfException.
#pragma once

#include <cstdint>

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/threads/qfEvent.h"

class uaServer;

// A response whose work runs on its own response thread. work() reads the request from the
// reader, writes the reply with writer(), and throws qfException for an error reply (logged at
// level 0 as "<name>: <text>"). A request that is too short, or longer than work() read, is
// answered with 772.
class uaNResThreaded : public qfThreadedNetResponse {
public:
  explicit uaNResThreaded(uaServer& inServer) : itsServer(inServer) {}

  int32_t execute(qfNetReader& ioReader, qfResponseThread& ioThread) final;

protected:
  virtual void work(qfNetReader& ioReader, qfResponseThread& ioThread) = 0;

  uaServer& server() { return itsServer; }
  // Set when the agent shuts down or this response's thread is stopped: every wait of the
  // work ends early on it.
  qfEvent* stopEvent() { return &itsStopEvents; }
  // "<name>: <text>" at inLevel, with the connection's peer label as $d of inTemplate.
  void logRequest(uint8_t inLevel, const char* inTemplate);
  // inTemplate alone, with the peer label as $d.
  void logPeerMessage(uint8_t inLevel, const char* inTemplate);

private:
  uaServer& itsServer;
  qfMultiEvent itsStopEvents;
};
