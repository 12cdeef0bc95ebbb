#include "dict_object.h"

#include "call.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace fw {

namespace {

// The release work of each type made here; subclasses find it through their bases.
std::vector<std::pair<PyTypeObject*, ReleaseFn>> g_releases;

ReleaseFn release_of(PyTypeObject* type) {
  for (PyTypeObject* t = type; t; t = t->tp_base)
    for (const auto& [registered, fn] : g_releases)
      if (registered == t) return fn;
  return nullptr;
}

OwnedRef take_dict(PyObject* self) {
  auto* o = reinterpret_cast<DictObject*>(self);
  PyObject* d = o->dict;
  o->dict = nullptr;
  return OwnedRef::steal(d);
}

// Takes the dict out and runs the release work on it; the object is not used again.
void release(PyObject* self) {
  OwnedRef dict = take_dict(self);
  ReleaseFn fn = release_of(Py_TYPE(self));
  if (dict && fn) {
    SavedError pending;  // an exception on its way out stays as it was
    fn(dict, reinterpret_cast<PyObject*>(Py_TYPE(self)));
  }
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<DictObject*>(self)->dict);
  return 0;
}

int clear(PyObject* self) {
  release(self);
  return 0;
}

void dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  release(self);
  Py_TYPE(self)->tp_free(self);
}

// __dict__, for vars() and callers that look at the attributes all at once.
PyObject* get_dict(PyObject* self, void*) {
  return guard([&] {
    PyObject*& dict = reinterpret_cast<DictObject*>(self)->dict;
    if (!dict) dict = check(PyDict_New()).release();  // the object keeps this reference
    return OwnedRef::share(dict).release();
  });
}

PyGetSetDef getset[] = {{const_cast<char*>("__dict__"), get_dict, nullptr, const_cast<char*>("The attributes."), nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

void init_dict_type(PyTypeObject& type, const char* name, const char* doc, ReleaseFn release_fn) {
  g_releases.emplace_back(&type, release_fn);
  compat::init_static_type(type, name, sizeof(DictObject));
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = doc;
  type.tp_dictoffset = offsetof(DictObject, dict);
  type.tp_dealloc = dealloc;
  type.tp_traverse = traverse;
  type.tp_clear = clear;
  type.tp_getset = getset;
  type.tp_getattro = PyObject_GenericGetAttr;
  type.tp_setattro = PyObject_GenericSetAttr;
  type.tp_alloc = PyType_GenericAlloc;
  type.tp_new = PyType_GenericNew;
  type.tp_free = PyObject_GC_Del;
}

void write_unraisable(const Failure& f, BorrowedRef context) {
  f.restore();
  PyErr_WriteUnraisable(context.get());
}

}  // namespace fw
