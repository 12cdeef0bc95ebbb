// The arguments of the functions and methods exposed to Python: by position or by
// keyword, under fixed names. Nothing is converted or type-checked here: each
// function checks what it takes where a bad value must reach its own failure
// handler (a stage's EXCEPT, an entry's result code) rather than fail the call.
#pragma once

#include "failure.h"

#include <array>
#include <string>
#include <utility>

namespace fw {

// The arguments named `names`, the first `required` of them required and the
// rest optional (null when not given). `function` names the callable in the
// interpreter's own texts about missing or surplus arguments ("f() takes ...");
// null leaves the name out, as a bare "function" in those texts.
template <size_t N>
std::array<PyObject*, N> arguments(PyObject* args, PyObject* kwargs, const char* function,
                                   const char* const (&names)[N], size_t required = N) {
  std::array<PyObject*, N> out{};
  // The usual call passes values by position only and the right count of them:
  // taken as they are (the parser below would take the same), without building
  // its format text.
  if (args && PyTuple_Check(args) && (!kwargs || (PyDict_Check(kwargs) && PyDict_Size(kwargs) == 0))) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given >= static_cast<Py_ssize_t>(required) && given <= static_cast<Py_ssize_t>(N)) {
      for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
      return out;
    }
  }
  std::string format(required, 'O');
  if (required < N) format += '|' + std::string(N - required, 'O');
  if (function) format += std::string(":") + function;
  const char* kw[N + 1];
  for (size_t i = 0; i < N; ++i) kw[i] = names[i];
  kw[N] = nullptr;
  bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw), &out[I]...) != 0;
  }(std::make_index_sequence<N>{});
  if (!ok) throw Failure::fetch();
  return out;
}

// A callable that takes no arguments at all, by position or keyword.
inline void no_arguments(PyObject* args, PyObject* kwargs, const char* function) {
  const char* kw[] = {nullptr};
  std::string format = std::string(":") + function;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kw))) throw Failure::fetch();
}

}  // namespace fw
