#include "binding/interpreter_state.hpp"

namespace kz::binding {

namespace {

// The thread state of the innermost call that this thread is running.
thread_local PyThreadState* entered_state = nullptr;

}  // namespace

// The interpreter's lock is held on entry, so the state it reports as
// current is this thread's own.
EntryScope::EntryScope() noexcept : outer_(entered_state) { entered_state = _PyThreadState_UncheckedGet(); }

EntryScope::~EntryScope() { entered_state = outer_; }

bool holds_lock_while_finalizing() noexcept {
  // In 3.11 the "current" thread state is the lock holder's, one for the
  // whole process. PyGILState_Check cannot be asked instead: late in
  // finalization it answers yes on every thread, once the interpreter has
  // dropped the per-thread key it reads.
  if (entered_state != nullptr) return _PyThreadState_UncheckedGet() == entered_state;
  return PyGILState_Check() != 0;  // outside any call of the module's
}

}  // namespace kz::binding
