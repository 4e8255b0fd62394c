// qfNoDestructor<T>: a process-lifetime object that is constructed on first use and never
// destroyed, so that threads still running during static destruction (a detached logger
// call, a late unlock) never touch a destroyed object.
#pragma once

#include <new>
#include <utility>

template <typename T> class qfNoDestructor {
public:
  template <typename... Args> explicit qfNoDestructor(Args&&... inArgs) {
    new (itsStorage) T(std::forward<Args>(inArgs)...);
  }
  qfNoDestructor(const qfNoDestructor&) = delete;
  qfNoDestructor& operator=(const qfNoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(itsStorage)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

private:
  alignas(T) unsigned char itsStorage[sizeof(T)];
};
