// File: start_inference_entry.hpp
// The Python side of start_inference: the native function behind the
// module's function object (fast calling convention with keywords).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

namespace kz {

// The 54 parameters of start_inference, in order; each by position or by
// keyword, all required.
inline constexpr std::array<const char*, 54> kStartInferenceParameters = {
    "verbose",       "debug",        "force",         "MAX_ITERATIONS", "MAE_THRESHOLD", "ncgenes",
    "ncguides",      "sample_names", "MAE",           "unique_guides",  "unique_genes",  "guide_to_gene_map",
    "gene_to_guide_map", "prio_mu_x", "prio_tau_x",   "prio_mu_xx",     "prio_tau_xx",   "prio_mu_y",
    "prio_tau_y",    "prio_mu_yy",   "prio_tau_yy",   "prio_mu_r",      "prio_tau_r",    "prio_mu_rr",
    "prio_tau_rr",   "prio_mu_s",    "prio_tau_s",    "prio_mu_ss",     "prio_tau_ss",   "hash_x",
    "all_x",         "all_xx",       "all_x_nrow",    "hash_y",         "all_y",         "all_yy",
    "all_y_nrow",    "all_y_ncol",   "hash_r",        "all_r",          "all_rr",        "all_r_nrow",
    "hash_s",        "all_s",        "all_ss",        "all_s_nrow",     "all_s_ncol",    "hash_td",
    "all_tau",       "all_tau_nrow", "all_tau_ncol",  "all_alpha",      "all_beta",      "all_D",
};

// Returns a new reference to the list of 12 result lists, or null with the
// Python exception set. Never lets a C++ exception out.
PyObject* start_inference_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace kz
