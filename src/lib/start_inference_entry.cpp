/*
 * Turns one Python call into a native run and its result back into a Python list. A compile-time
 * table ties each parameter name to a field and a converter; matching fills an array of object
 * pointers in table order, and conversion walks both together to fill the argument struct that the
 * run takes over. Matching and conversion errors travel as values until the entry function
 * restores them, while thrown failures are translated in its catch block.
 */
#include "lib/start_inference_entry.hpp"

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "CAVI.hpp"
#include "binding/argument_error.hpp"
#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/interpreter_state.hpp"
#include "binding/py_error.hpp"
#include "binding/translate_exception.hpp"
#include "lib/result_list.hpp"
#include "CAVI/start_inference.hpp"
#include "platform/phase_marks.hpp"

namespace kz {

namespace {

using binding::PyError;
using binding::PyResult;

// One parameter of start_inference: its name, the field of
// InferenceArguments it fills and the conversion of its argument object.
template <class T>
struct Parameter {
  const char* name;
  // T is deduced from both this pointer and the converter, so a row that pairs a bool field with
  // to_count does not compile.
  T InferenceArguments::*field;
  PyResult<T> (*convert)(PyObject* object);
};

using binding::to_cell_map, binding::to_count, binding::to_flag, binding::to_number, binding::to_number_list,
    binding::to_position_map, binding::to_small_count, binding::to_string_list, binding::to_string_list_map,
    binding::to_string_map;
using A = InferenceArguments;

// The 54 parameters, in order: this table gives the positions, the names
// that keywords are matched against and the order of conversion.
constexpr std::tuple kParameters{
    Parameter{"verbose", &A::verbose, to_flag},
    Parameter{"debug", &A::debug, to_flag},
    Parameter{"force", &A::force, to_flag},
    Parameter{"MAX_ITERATIONS", &A::MAX_ITERATIONS, to_small_count},
    Parameter{"MAE_THRESHOLD", &A::MAE_THRESHOLD, to_number},
    Parameter{"ncgenes", &A::ncgenes, to_string_list},
    Parameter{"ncguides", &A::ncguides, to_string_list},
    Parameter{"sample_names", &A::sample_names, to_string_list},
    Parameter{"MAE", &A::MAE, to_number_list},
    Parameter{"unique_guides", &A::unique_guides, to_string_list},
    Parameter{"unique_genes", &A::unique_genes, to_string_list},
    Parameter{"guide_to_gene_map", &A::guide_to_gene_map, to_string_map},
    Parameter{"gene_to_guide_map", &A::gene_to_guide_map, to_string_list_map},
    Parameter{"prio_mu_x", &A::prio_mu_x, to_number},
    Parameter{"prio_tau_x", &A::prio_tau_x, to_number},
    Parameter{"prio_mu_xx", &A::prio_mu_xx, to_number},
    Parameter{"prio_tau_xx", &A::prio_tau_xx, to_number},
    Parameter{"prio_mu_y", &A::prio_mu_y, to_number},
    Parameter{"prio_tau_y", &A::prio_tau_y, to_number},
    Parameter{"prio_mu_yy", &A::prio_mu_yy, to_number},
    Parameter{"prio_tau_yy", &A::prio_tau_yy, to_number},
    Parameter{"prio_mu_r", &A::prio_mu_r, to_number},
    Parameter{"prio_tau_r", &A::prio_tau_r, to_number},
    Parameter{"prio_mu_rr", &A::prio_mu_rr, to_number},
    Parameter{"prio_tau_rr", &A::prio_tau_rr, to_number},
    Parameter{"prio_mu_s", &A::prio_mu_s, to_number},
    Parameter{"prio_tau_s", &A::prio_tau_s, to_number},
    Parameter{"prio_mu_ss", &A::prio_mu_ss, to_number},
    Parameter{"prio_tau_ss", &A::prio_tau_ss, to_number},
    Parameter{"hash_x", &A::hash_x, to_position_map},
    Parameter{"all_x", &A::all_x, to_number_list},
    Parameter{"all_xx", &A::all_xx, to_number_list},
    Parameter{"all_x_nrow", &A::all_x_nrow, to_count},
    Parameter{"hash_y", &A::hash_y, to_cell_map},
    Parameter{"all_y", &A::all_y, to_number_list},
    Parameter{"all_yy", &A::all_yy, to_number_list},
    Parameter{"all_y_nrow", &A::all_y_nrow, to_count},
    Parameter{"all_y_ncol", &A::all_y_ncol, to_count},
    Parameter{"hash_r", &A::hash_r, to_position_map},
    Parameter{"all_r", &A::all_r, to_number_list},
    Parameter{"all_rr", &A::all_rr, to_number_list},
    Parameter{"all_r_nrow", &A::all_r_nrow, to_count},
    Parameter{"hash_s", &A::hash_s, to_cell_map},
    Parameter{"all_s", &A::all_s, to_number_list},
    Parameter{"all_ss", &A::all_ss, to_number_list},
    Parameter{"all_s_nrow", &A::all_s_nrow, to_count},
    Parameter{"all_s_ncol", &A::all_s_ncol, to_count},
    Parameter{"hash_td", &A::hash_td, to_cell_map},
    Parameter{"all_tau", &A::all_tau, to_number_list},
    Parameter{"all_tau_nrow", &A::all_tau_nrow, to_count},
    Parameter{"all_tau_ncol", &A::all_tau_ncol, to_count},
    Parameter{"all_alpha", &A::all_alpha, to_number_list},
    Parameter{"all_beta", &A::all_beta, to_number_list},
    Parameter{"all_D", &A::all_D, to_number_list},
};

constexpr std::size_t kParameterCount = std::tuple_size_v<decltype(kParameters)>;
// Adding or dropping a row stops the build here until the count is changed too.
static_assert(kParameterCount == 54);

// Built from the table itself, so an index means the same parameter in both: 3 is MAX_ITERATIONS
// here and there.
constexpr std::array<const char*, kParameterCount> kParameterNames =
    std::apply([](const auto&... parameter) { return std::array{parameter.name...}; }, kParameters);

constexpr binding::FunctionDescription kStartInference{"start_inference", kParameterNames};

using ArgumentObjects = std::array<PyObject*, kParameterCount>;

// Converts the matched argument objects strictly in parameter order and
// stops at the first failure, whose error (with the parameter's name, see
// argument_error.hpp) is the outcome; the values converted so far go with
// `arguments`.
binding::PyStatus convert_in_order(const ArgumentObjects& objects, InferenceArguments& arguments) {
  // Empty means that nothing has failed so far; PyError has no default state that could say so.
  std::optional<PyError> failure;
  // Generic because T differs between rows; the bool result tells the fold below whether to go on.
  auto convert_one = [&](PyObject* object, const auto& parameter) {
    auto outcome = binding::named(parameter.name, parameter.convert(object));
    if (!outcome.ok()) {
      failure.emplace(std::move(outcome).error());
      return false;
    }
    arguments.*parameter.field = std::move(outcome).value();
    return true;
  };
  // The fold over && runs left to right and short-circuits: if row 3 fails, rows 4 to 53 are not
  // converted, and no __float__ of their objects runs. The indices are template arguments because
  // std::get needs constants.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_one(objects[I], std::get<I>(kParameters)) && ...);
  }(std::make_index_sequence<kParameterCount>{});
  // The explicit move is needed, as a PyError cannot be copied.
  if (failure) return std::move(*failure);
  return binding::kSuccess;
}

// The 54 native values of a call, or its matching or conversion error.
PyResult<InferenceArguments> match_and_convert(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Starts as all nulls; nothing here releases the pointers it receives.
  ArgumentObjects objects{};
  binding::PyStatus matched = binding::match_arguments(kStartInference, args, nargs, kwnames, objects);
  if (!matched.ok()) return std::move(matched).error();
  InferenceArguments arguments;
  binding::PyStatus converted = convert_in_order(objects, arguments);
  if (!converted.ok()) return std::move(converted).error();
  return arguments;  // moved
}

}  // namespace

KZNEBU_CATCHES_FORCED_UNWIND PyObject* start_inference_entry(PyObject* /*self*/, PyObject* const* args,
                                                           Py_ssize_t nargs, PyObject* kwnames) {
  // Declared before the try block so that it outlives the handles and errors inside: their
  // destructors ask interpreter_usable(), which during finalization relies on the thread state
  // recorded here.
  binding::EntryScope entered;
  try {
    phase_mark("entry");
    PyResult<InferenceArguments> arguments = match_and_convert(args, nargs, kwnames);
    if (!arguments.ok()) {
      // Returning null requires the interpreter's error indicator to be set.
      std::move(arguments).error().restore();
      return nullptr;
    }
    phase_mark("converted");
    // The interpreter's lock stays held: the run touches no Python object,
    // and no other Python thread runs until the call returns.
    InferenceResult result = start_inference(std::move(arguments).value());
    // No check for an empty handle: a failed conversion throws FatalError, which the catch-all
    // below translates.
    binding::OwnedRef built = result_to_python(std::move(result));
    phase_mark("built");
    // Passes the reference on to the caller; with get() the handle's destructor would drop it
    // before the caller received the list.
    return built.release();
  } catch (abi::__forced_unwind&) {
    // Has to precede the catch-all, since glibc aborts the process when a forced unwind is caught
    // and not rethrown.
    throw;
  } catch (...) {
    // Must run inside the handler, because it rethrows the current exception to learn its type.
    binding::translate_current_exception();
  }
  return nullptr;
}

}  // namespace kz
