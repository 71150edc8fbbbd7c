// File: phase_marks.hpp
// Marks between the phases of a call, for the benchmark's timed build of the
// module (bench/CMakeLists.txt defines KZNEBU_PHASE_MARKS for it). There each
// mark writes the line "PHASE <name>" to file descriptor 1, and the
// benchmark's parent process times the lines as they arrive. In every other
// build a mark compiles to nothing.
#pragma once

#ifdef KZNEBU_PHASE_MARKS
#include <unistd.h>

#include <algorithm>
#include <cstring>
#endif

namespace kz {

#ifdef KZNEBU_PHASE_MARKS
// One write of one short line, so that a line never splits in the pipe.
// Failures of the descriptor are ignored, as for every message.
inline void phase_mark(const char* name) noexcept {
  char line[64] = "PHASE ";
  const std::size_t length = std::min<std::size_t>(std::strlen(name), sizeof line - 8);
  std::memcpy(line + 6, name, length);
  line[6 + length] = '\n';
  [[maybe_unused]] ssize_t written = ::write(1, line, 7 + length);
}
#else
inline void phase_mark(const char* /*name*/) noexcept {}
#endif

}  // namespace kz
