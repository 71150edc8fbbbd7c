// File: interpreter_state.hpp
// Whether native code on this thread may still touch the interpreter.
//
// In CPython 3.11 a thread that tries to take the interpreter's lock back
// after finalization has begun (a daemon thread whose call ran Python code
// of the caller's, such as a __float__) is ended with pthread_exit, which
// unwinds its C++ frames as a forced unwind. That thread no longer holds the
// lock, and the interpreter may already be torn down: destructors on the way
// must leave Python objects alone (their references leak, as the thread's
// own interpreter frames leak theirs), and no exception may be set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kz::binding {

// Marks this thread, for the life of the scope, as running a call that the
// interpreter made with its lock held (the module's entry points open one).
class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  PyThreadState* outer_;  // of an enclosing call on this thread (a caller's __float__ calling in again)
};

// While finalizing: whether this thread is the one that holds the lock.
bool holds_lock_while_finalizing() noexcept;

// False only when the interpreter is finalizing and this thread does not
// hold its lock. Asked before every release of a reference, so the common
// answer costs one call that reads one flag.
inline bool interpreter_usable() noexcept { return !_Py_IsFinalizing() || holds_lock_while_finalizing(); }

}  // namespace kz::binding
