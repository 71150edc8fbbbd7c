// File: memory.hpp
// Returning freed heap memory to the operating system.
#pragma once

namespace kz {

// Gives the pages of the heap that no allocation uses back to the system,
// where the C library can do so; otherwise does nothing.
void release_free_memory();

}  // namespace kz
