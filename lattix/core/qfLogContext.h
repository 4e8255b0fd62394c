// qfLogContext: a tag on every line the calling thread logs, such as the id of the request
// the thread is handling. While a tag is set, qfInfoLog writes each of the thread's lines as
// "[tag] text", in sinks (the system log), on the console and in the file alike; log-once
// still compares the text without the tag. Other threads' lines are not affected.
//
//   const qfLogContext context(requestId); // until the end of the scope
#pragma once

#include <string>

// The calling thread's tag; empty: none.
const std::string& qfLogThreadContext();
void qfSetLogThreadContext(std::string inTag);

// Sets the calling thread's tag for its lifetime and restores the previous one afterwards.
class qfLogContext {
public:
  explicit qfLogContext(std::string inTag) : itsPrevious(qfLogThreadContext()) {
    qfSetLogThreadContext(std::move(inTag));
  }
  ~qfLogContext() { qfSetLogThreadContext(std::move(itsPrevious)); }
  qfLogContext(const qfLogContext&) = delete;
  qfLogContext& operator=(const qfLogContext&) = delete;

private:
  std::string itsPrevious;
};
