#include "lib/start_inference_entry.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "CAVI.hpp"
#include "CAVI/start_inference.hpp"
#include "binding/argument_error.hpp"
#include "binding/arguments.hpp"
#include "binding/convert.hpp"
#include "binding/panic.hpp"
#include "binding/py_error.hpp"
#include "lib/result_list.hpp"
#include "platform/fatal_error.hpp"
#include "platform/phase_marks.hpp"

namespace kz {

namespace {

using binding::OwnedRef;
using binding::PyError;
using binding::PyResult;

static_assert(std::is_same_v<Cell, binding::CellIndex>);

constexpr binding::FunctionDescription kStartInference{"start_inference", kStartInferenceParameters};

// Converts the matched arguments strictly in parameter order. After the
// first failure nothing more is converted; the values converted so far go
// with `args` when the caller drops it.
class ArgumentConverter {
 public:
  explicit ArgumentConverter(const std::array<PyObject*, 54>& slots) : slots_(slots) {}

  // `parameter` must be the next parameter of the list: the calls below
  // spell the order out, and this check keeps them honest.
  template <class Field, class Convert>
  void take(const char* parameter, Field& field, Convert convert) {
    const std::size_t i = next_++;
    if (i >= kStartInferenceParameters.size() || std::strcmp(kStartInferenceParameters[i], parameter) != 0) {
      fail_with_message("start_inference parameters converted out of order");
    }
    if (failure_) return;
    auto outcome = binding::named(parameter, convert(slots_[i]));
    if (!outcome.ok()) {
      failure_.emplace(std::move(outcome).error());
      return;
    }
    field = std::move(outcome).value();
  }

  std::optional<PyError>& failure() { return failure_; }

 private:
  const std::array<PyObject*, 54>& slots_;
  std::size_t next_ = 0;
  std::optional<PyError> failure_;
};

PyResult<OwnedRef> extract_start_inference_args(PyObject* kwnames, PyObject* const* args, Py_ssize_t nargs) {
  phase_mark("entry");
  std::array<PyObject*, 54> slots{};
  binding::PyStatus matched = binding::match_arguments(kStartInference, args, nargs, kwnames, slots);
  if (!matched.ok()) return std::move(matched).error();

  using namespace binding;  // the conversion kinds
  InferenceArguments a;
  ArgumentConverter c(slots);
  c.take("verbose", a.verbose, to_flag);
  c.take("debug", a.debug, to_flag);
  c.take("force", a.force, to_flag);
  c.take("MAX_ITERATIONS", a.MAX_ITERATIONS, to_small_count);
  c.take("MAE_THRESHOLD", a.MAE_THRESHOLD, to_number);
  c.take("ncgenes", a.ncgenes, to_string_list);
  c.take("ncguides", a.ncguides, to_string_list);
  c.take("sample_names", a.sample_names, to_string_list);
  c.take("MAE", a.MAE, to_number_list);
  c.take("unique_guides", a.unique_guides, to_string_list);
  c.take("unique_genes", a.unique_genes, to_string_list);
  c.take("guide_to_gene_map", a.guide_to_gene_map, to_string_map);
  c.take("gene_to_guide_map", a.gene_to_guide_map, to_string_list_map);
  c.take("prio_mu_x", a.prio_mu_x, to_number);
  c.take("prio_tau_x", a.prio_tau_x, to_number);
  c.take("prio_mu_xx", a.prio_mu_xx, to_number);
  c.take("prio_tau_xx", a.prio_tau_xx, to_number);
  c.take("prio_mu_y", a.prio_mu_y, to_number);
  c.take("prio_tau_y", a.prio_tau_y, to_number);
  c.take("prio_mu_yy", a.prio_mu_yy, to_number);
  c.take("prio_tau_yy", a.prio_tau_yy, to_number);
  c.take("prio_mu_r", a.prio_mu_r, to_number);
  c.take("prio_tau_r", a.prio_tau_r, to_number);
  c.take("prio_mu_rr", a.prio_mu_rr, to_number);
  c.take("prio_tau_rr", a.prio_tau_rr, to_number);
  c.take("prio_mu_s", a.prio_mu_s, to_number);
  c.take("prio_tau_s", a.prio_tau_s, to_number);
  c.take("prio_mu_ss", a.prio_mu_ss, to_number);
  c.take("prio_tau_ss", a.prio_tau_ss, to_number);
  c.take("hash_x", a.hash_x, to_position_map);
  c.take("all_x", a.all_x, to_number_list);
  c.take("all_xx", a.all_xx, to_number_list);
  c.take("all_x_nrow", a.all_x_nrow, to_count);
  c.take("hash_y", a.hash_y, to_cell_map);
  c.take("all_y", a.all_y, to_number_list);
  c.take("all_yy", a.all_yy, to_number_list);
  c.take("all_y_nrow", a.all_y_nrow, to_count);
  c.take("all_y_ncol", a.all_y_ncol, to_count);
  c.take("hash_r", a.hash_r, to_position_map);
  c.take("all_r", a.all_r, to_number_list);
  c.take("all_rr", a.all_rr, to_number_list);
  c.take("all_r_nrow", a.all_r_nrow, to_count);
  c.take("hash_s", a.hash_s, to_cell_map);
  c.take("all_s", a.all_s, to_number_list);
  c.take("all_ss", a.all_ss, to_number_list);
  c.take("all_s_nrow", a.all_s_nrow, to_count);
  c.take("all_s_ncol", a.all_s_ncol, to_count);
  c.take("hash_td", a.hash_td, to_cell_map);
  c.take("all_tau", a.all_tau, to_number_list);
  c.take("all_tau_nrow", a.all_tau_nrow, to_count);
  c.take("all_tau_ncol", a.all_tau_ncol, to_count);
  c.take("all_alpha", a.all_alpha, to_number_list);
  c.take("all_beta", a.all_beta, to_number_list);
  c.take("all_D", a.all_D, to_number_list);
  if (c.failure()) return std::move(*c.failure());
  phase_mark("converted");

  // The interpreter's lock stays held: the run touches no Python object,
  // and no other Python thread runs until the call returns.
  InferenceResult result = start_inference(std::move(a));
  OwnedRef built = result_to_python(std::move(result));
  phase_mark("built");
  return built;
}

PyResult<OwnedRef> start_inference_guarded_call(PyObject* kwnames, PyObject* const* args, Py_ssize_t nargs) {
  return extract_start_inference_args(kwnames, args, nargs);
}

}  // namespace

PyObject* start_inference_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
  try {
    PyResult<OwnedRef> outcome = start_inference_guarded_call(kwnames, args, nargs);
    if (outcome.ok()) return std::move(outcome).value().release();
    std::move(outcome).error().restore();
  } catch (const FatalError& failure) {
    binding::raise_fatal_error(failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    binding::raise_fatal_error(failure.what());
  } catch (...) {
    binding::raise_fatal_error({});
  }
  return nullptr;
}

}  // namespace kz
