// A service manager for unit tests: an in-memory table of services whose state the test
// scripts, counting the controls it receives.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lattix/platform/qfServiceManager.h"

// Every public method takes the recursive lock, so an onStart callback, which start runs while
// holding the lock, can call back into the manager on the same thread.
class uaTestServiceManager : public qfServiceManager {
public:
  struct Service {
    qfServiceConfig config;
    qfServiceState state = svc_running;
    bool refuseStop = false;
    bool refuseStart = false;
    // The state a stop control leads to, and the one a start leads to.
    qfServiceState afterStop = svc_stopped;
    // This is applied only to a service that is stopped when started; starting a service in any
    // other state leaves its state unchanged.
    qfServiceState afterStart = svc_running;
    // Both counts grow on every call, including refused ones, so the tests count attempts.
    int stops = 0;
    int starts = 0;
    // Called at every start with the program path (tests look at the file then).
    std::function<void(const std::string&)> onStart;
  };

  // The map's operator[] makes this an update for an existing name, which keeps that service's
  // state, counts and callbacks and changes only the name and program path.
  Service& add(const std::string& inName, const std::string& inProgram) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    Service& service = itsServices[inName];
    service.config.name = inName;
    service.config.programPath = inProgram;
    return service;
  }
  Service& service(const std::string& inName) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    // The reference stays valid while other services are added or removed, because std::map does
    // not move its elements; an unknown name throws std::out_of_range.
    return itsServices.at(inName);
  }
  void setState(const std::string& inName, qfServiceState inState) {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    itsServices.at(inName).state = inState;
  }

  Kind kind() const override { return kind_local; }
  bool isInstalled(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    succeed();
    return itsServices.count(inName) != 0;
  }
  bool create(const qfServiceConfig& inConfig) override {
    add(inConfig.name, inConfig.programPath).config = inConfig;
    succeed();
    return true;
  }
  bool remove(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    // The comma expression records success and then yields true.
    return itsServices.erase(inName) != 0 ? (succeed(), true) : setError(qfSvcErr_doesNotExist);
  }
  qfServiceState state(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    const auto found = itsServices.find(inName);
    if (found == itsServices.end()) {
      setError(qfSvcErr_doesNotExist);
      return svc_unknown;
    }
    succeed();
    return found->second.state;
  }
  bool start(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    const auto found = itsServices.find(inName);
    if (found == itsServices.end())
      return setError(qfSvcErr_doesNotExist);
    Service& service = found->second;
    ++service.starts;
    // onStart runs before the refusal check, so a refused start still lets the test look at the
    // file.
    if (service.onStart)
      service.onStart(service.config.programPath);
    if (service.refuseStart)
      return setError(ENOEXEC);
    if (service.state == svc_stopped)
      service.state = service.afterStart;
    succeed();
    return true;
  }
  bool stop(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    const auto found = itsServices.find(inName);
    if (found == itsServices.end())
      return setError(qfSvcErr_doesNotExist);
    Service& service = found->second;
    ++service.stops;
    if (service.refuseStop)
      return setError(EPERM);
    // A stop of a stopped service leaves it stopped, whatever afterStop says.
    if (service.state != svc_stopped)
      service.state = service.afterStop;
    succeed();
    return true;
  }
  std::optional<qfServiceConfig> queryConfig(const std::string& inName) override {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    const auto found = itsServices.find(inName);
    if (found == itsServices.end()) {
      setError(qfSvcErr_doesNotExist);
      return std::nullopt;
    }
    succeed();
    return found->second.config;
  }

private:
  std::recursive_mutex itsLock;
  std::map<std::string, Service> itsServices;
};
