// File: screen_dump.hpp
// Reads the 54 arguments of start_inference from the text dump that
// bench/run_bench.py writes, so that the native floor loop runs on the very
// screen that the module ran on.
//
// One section per argument, in parameter order:
//   <name> <kind> <count>    then <count> lines, fields separated by tabs
// kinds: flag, int, float (count 1, value on the header line), strings,
// floats, str_map, strlist_map, pos_map, cell_map.
#pragma once

#include <string>

#include "CAVI.hpp"

namespace kz::bench {

InferenceArguments read_screen_dump(const std::string& path);

}  // namespace kz::bench
