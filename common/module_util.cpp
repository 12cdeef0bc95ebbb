/*
 * Fills a module's dict with names copied from another module, types, integers, a failure table
 * and two functions that report time spent without the interpreter lock. Errors leave as Failure,
 * so callers need guard or a catch of their own. The two lock functions read thread-local data
 * that ReleaseGil writes, so they answer for the calling thread only.
 */
#include "module_util.h"

#include "gil.h"

#include <memory>

namespace fw {

void import_public_names(BorrowedRef target, const char* source) {
  OwnedRef src = import_module(source);
  BorrowedRef src_dict = PyModule_GetDict(src.get());
  BorrowedRef dst_dict = PyModule_GetDict(target.get());
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next only lends key and value, and the source dict must not change size during the
  // walk. A name already in the target is overwritten.
  while (PyDict_Next(src_dict.get(), &pos, &key, &value)) {
    std::string name = utf8(key);
    if (name.empty() || name[0] == '_') continue;
    check_status(PyDict_SetItem(dst_dict.get(), key, value));
  }
}

void add_type(BorrowedRef module, PyTypeObject& type, const char* name) {
  check_status(PyType_Ready(&type));
  // The module takes over one reference, so the static type gets an extra one to give away.
  OwnedRef t = OwnedRef::share(reinterpret_cast<PyObject*>(&type));
  check_status(PyModule_AddObject(module.get(), name, t.release()));
}

void add_int(BorrowedRef module, const char* name, long long value) {
  check_status(PyModule_AddObject(module.get(), name, to_py(value).release()));
}

void add_failure_table(BorrowedRef module, std::span<const CodeText* const> table) {
  OwnedRef dict = check(PyDict_New());
  for (const CodeText* entry : table) {
    OwnedRef value = tuple_of(static_cast<long long>(entry->code), entry->text);
    // The dict takes its own reference to the value; for a repeated name the last entry wins.
    check_status(PyDict_SetItemString(dict.get(), entry->name, value.get()));
  }
  check_status(PyModule_AddObject(module.get(), "_FAILURES", dict.release()));
}

namespace {

// Converts nanoseconds to seconds: 2,500,000 becomes 0.0025.
PyObject* lock_free_seconds(PyObject*, PyObject*) { return PyFloat_FromDouble(lock_free_nanoseconds * 1e-9); }

PyMethodDef lock_clock_method = {"_lock_free_seconds", lock_free_seconds, METH_NOARGS,
                                 "_lock_free_seconds(): seconds this thread spent in the module's native calls "
                                 "with the interpreter lock released."};

// _lock_timeline(keep): True starts a new timeline of the calling thread; False
// ends it and answers its stretches without the lock as (start, end) pairs.
PyObject* lock_timeline_of(PyObject*, PyObject* keep) {
  return guard([&] {
    int on = PyObject_IsTrue(keep);
    if (on < 0) throw Failure::fetch(Where::here());
    // Ownership moves here and the thread's pointer is cleared, so the old timeline is freed on
    // every way out; True during a running one discards it and starts anew.
    std::unique_ptr<std::vector<int64_t>> kept(lock_timeline);
    lock_timeline = nullptr;
    if (on) {
      lock_timeline = new std::vector<int64_t>();
      return OwnedRef::none().release();
    }
    OwnedRef stretches = check(PyList_New(0));
    if (kept) {
      // Starts and ends alternate: 5, 9, 20, 26 becomes (5, 9), (20, 26). With no timeline the
      // list stays empty.
      for (size_t i = 0; i + 1 < kept->size(); i += 2) {
        OwnedRef stretch = tuple_of(static_cast<long long>((*kept)[i]), static_cast<long long>((*kept)[i + 1]));
        check_status(PyList_Append(stretches.get(), stretch.get()));
      }
    }
    return stretches.release();
  });
}

PyMethodDef lock_timeline_method = {
    "_lock_timeline", lock_timeline_of, METH_O,
    "_lock_timeline(keep): with True, starts keeping the calling thread's stretches without the interpreter lock "
    "in this module; with False, stops and answers them as (start, end) pairs, in nanoseconds of the steady clock "
    "(on Linux the clock of time.monotonic_ns())."};

}  // namespace

void add_lock_clock(BorrowedRef module) {
  // The function object keeps a pointer to its PyMethodDef, so these definitions must be static.
  for (PyMethodDef* def : {&lock_clock_method, &lock_timeline_method}) {
    OwnedRef fn = check(PyCFunction_NewEx(def, nullptr, module.get()));
    check_status(PyModule_AddObject(module.get(), def->ml_name, fn.release()));
  }
}

}  // namespace fw
