// Events: manual-reset flags that threads wait on. A qfSingleEvent is set until reset; a
// qfMultiEvent groups events and counts as signalled when any of them is set.
//
// Each qfSingleEvent can also own an eventfd that is readable while the event is set, so that
// socket code can poll() its sockets together with the events that should end its wait
// (collect them with addHandles). The eventfd is made the first time it is asked for: most
// events (a request's completion, for one) are only waited on by threads and never cost a
// descriptor or a system call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class qfSingleEvent;

// Wait forever.
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

class qfEvent {
public:
  qfEvent() = default;
  qfEvent(const qfEvent&) = delete;
  qfEvent& operator=(const qfEvent&) = delete;
  virtual ~qfEvent() = default;

  virtual bool isSet() const = 0;
  // Returns the event that is set (this, or for a multi-event the first member set), or null.
  virtual qfEvent* setOrNull() = 0;
  virtual void set() = 0;
  virtual void reset() = 0;
  // Releases the current waiters without staying set.
  virtual void pulse() = 0;
  virtual int isSingle() const = 0;
  // Number of times the event was set or pulsed.
  virtual uint32_t count() const = 0;
  // Appends the eventfd of every single event to outFds, for poll(). Throws qfException 260
  // when an eventfd cannot be made.
  virtual void addHandles(std::vector<int>& outFds) const = 0;
  // Appends the single events this event is made of.
  virtual void addSingles(std::vector<qfSingleEvent*>& outEvents) = 0;

  // Waits until the event is signalled or the time has passed. Returns true when signalled.
  bool wait(uint32_t inMilliseconds = kInfinite);
};

// Something blocked in a wait; events signal it when they are set or pulsed.
struct qfEventWaiter {
  std::mutex itsMutex;
  std::condition_variable itsCondition;
  bool itsSignalled = false;
  // The event that signalled first, which is the one that ended the wait.
  const qfSingleEvent* itsSource = nullptr;
  void signal(const qfSingleEvent* inSource);
};

class qfSingleEvent : public qfEvent {
public:
  qfSingleEvent();
  ~qfSingleEvent() override;

  bool isSet() const override;
  qfEvent* setOrNull() override { return isSet() ? this : nullptr; }
  void set() override;
  void reset() override;
  void pulse() override;
  int isSingle() const override { return 1; }
  uint32_t count() const override;
  void addHandles(std::vector<int>& outFds) const override { outFds.push_back(fd()); }
  void addSingles(std::vector<qfSingleEvent*>& outEvents) override { outEvents.push_back(this); }

  // Registers a waiter; returns true (and does not register) when the event is already set.
  bool addWaiter(qfEventWaiter* inWaiter);
  void removeWaiter(qfEventWaiter* inWaiter);

  // The eventfd, made on first use (throws qfException 260 when it cannot be).
  int fd() const;

private:
  mutable std::mutex itsMutex;
  bool itsSet = false;
  uint32_t itsCount = 0;
  mutable int itsFd = -1;
  std::vector<qfEventWaiter*> itsWaiters;
};

class qfMultiEvent : public qfEvent {
public:
  qfMultiEvent() = default;
  explicit qfMultiEvent(std::vector<qfEvent*> inEvents) : itsEvents(std::move(inEvents)) {}

  // The event is not owned; it must outlive this multi-event.
  void addEvent(qfEvent* inEvent) { itsEvents.push_back(inEvent); }

  bool isSet() const override;
  qfEvent* setOrNull() override;
  // Sets, resets or pulses every member.
  void set() override;
  void reset() override;
  void pulse() override;
  int isSingle() const override { return 0; }
  uint32_t count() const override;
  void addHandles(std::vector<int>& outFds) const override;
  void addSingles(std::vector<qfSingleEvent*>& outEvents) override;

private:
  std::vector<qfEvent*> itsEvents;
};

// Waits on several events at once. Returns the event that ended the wait (the one that was
// set or pulsed first; of events already set, the first in inEvents), or null on time-out.
qfEvent* qfWaitForAny(const std::vector<qfEvent*>& inEvents, uint32_t inMilliseconds);
