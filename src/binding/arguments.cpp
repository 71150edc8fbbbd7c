/*
 * Binds the arguments of a fast call to parameter slots and words the TypeErrors for calls that do
 * not fit. match_arguments clears the slots, copies in the positional arguments, places each
 * keyword argument by its parameter's index, and looks for gaps last. A null slot is the only mark
 * of "not given yet", so both the duplicate check and the search for gaps depend on that first
 * clearing. After an error the slots may be partly filled.
 */
#include "binding/arguments.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kz::binding {

namespace {

std::string full_name(const FunctionDescription& function) { return std::string(function.name) + "()"; }

PyError too_many_positional(const FunctionDescription& function, Py_ssize_t given) {
  std::string text = full_name(function);
  text += " takes ";
  text += std::to_string(function.parameters.size());
  text += " positional arguments but ";
  text += std::to_string(given);
  text += " were given";
  return PyError::with_message(PyExc_TypeError, text);
}

PyError multiple_values(const FunctionDescription& function, const char* parameter) {
  return PyError::with_message(PyExc_TypeError,
                               full_name(function) + " got multiple values for argument '" + parameter + "'");
}

// The name goes into the text as a Python object through %U, not as UTF-8 bytes, so a name holding
// a lone surrogate, which has no UTF-8 form, can still be reported.
PyError unexpected_keyword(const FunctionDescription& function, PyObject* name) {
  OwnedRef shown = OwnedRef::steal(PyObject_Str(name));
  if (!shown) return PyError::fetch();
  std::string prefix = full_name(function);
  return PyError::with_message(PyExc_TypeError,
                               OwnedRef::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                                                    prefix.c_str(), shown.get())));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else {
        text += ", ";
        if (i + 1 == names.size()) text += "and ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

PyError missing_parameters(const FunctionDescription& function, const std::vector<const char*>& names) {
  std::string text = full_name(function);
  text += " missing ";
  text += std::to_string(names.size());
  text += " required positional ";
  text += names.size() == 1 ? "argument" : "arguments";
  text += ": ";
  text += quoted_list(names);
  return PyError::with_message(PyExc_TypeError, text);
}

// The position of the parameter named by these UTF-8 bytes, or -1.
std::ptrdiff_t parameter_index(const FunctionDescription& function, std::string_view name) {
  for (std::size_t i = 0; i < function.parameters.size(); ++i) {
    if (name == function.parameters[i]) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

PyStatus match_arguments(const FunctionDescription& function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<PyObject*> slots) {
  const std::size_t count = function.parameters.size();
  for (auto& slot : slots) slot = nullptr;

  // This bound keeps the copy below inside the slots: with two parameters and nargs 3 the call
  // ends here with "takes 2 positional arguments but 3 were given".
  if (nargs < 0 || static_cast<std::size_t>(nargs) > count) return too_many_positional(function, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(name)) return type_mismatch(name, "PyString");
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(name, &size);
    if (bytes == nullptr) {
      PyErr_Clear();  // not UTF-8 encodable: names no parameter
      return unexpected_keyword(function, name);
    }
    // The view carries the explicit size, so a name with an embedded NUL is compared whole and
    // cannot match a parameter that equals only its first part.
    std::ptrdiff_t index = parameter_index(function, std::string_view(bytes, static_cast<std::size_t>(size)));
    if (index < 0) return unexpected_keyword(function, name);
    auto& slot = slots[static_cast<std::size_t>(index)];
    // The slot may have been filled by a positional argument or by an earlier keyword; both count
    // as giving the parameter twice.
    if (slot != nullptr) return multiple_values(function, function.parameters[static_cast<std::size_t>(index)]);
    // Keyword values follow the positional ones in the same vector: with nargs 2, the first
    // keyword's value is args[2].
    slot = args[nargs + k];
  }

  // With nargs equal to count every slot is already filled, and a keyword would have failed above
  // as duplicate or unknown, so the scan can be skipped.
  if (static_cast<std::size_t>(nargs) < count) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i] == nullptr) missing.push_back(function.parameters[i]);
    }
    if (!missing.empty()) return missing_parameters(function, missing);
  }
  return kSuccess;
}

}  // namespace kz::binding
