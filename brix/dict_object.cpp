/*
 * Supplies the slots that let a DictObject type keep its attributes in one dict that the garbage
 * collector can follow and break cycles through. Both clear and dealloc take the dict out of the
 * object before dropping it, so code run by that drop never meets a half-released dict.
 */
#include "dict_object.h"

namespace brix {

namespace {

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<DictObject*>(self)->dict);
  return 0;
}

int clear(PyObject* self) {
  fw::OwnedRef dropped = take_dict(self);
  return 0;
}

void dealloc(PyObject* self) {
  // Untracking comes first, so that a collection cannot visit an object being torn down.
  PyObject_GC_UnTrack(self);
  fw::OwnedRef dropped = take_dict(self);
  Py_TYPE(self)->tp_free(self);
}

// __dict__, for callers that list or copy the attributes.
PyObject* get_dict(PyObject* self, void*) {
  // A missing dict is created and stored in the object, so what a caller writes into it becomes
  // attributes.
  auto* o = reinterpret_cast<DictObject*>(self);
  if (!o->dict) o->dict = PyDict_New();
  return fw::OwnedRef::share(o->dict).release();
}

// There is no setter, so Python code cannot replace the dict as a whole.
PyGetSetDef getset[] = {{const_cast<char*>("__dict__"), get_dict, nullptr, nullptr, nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

void init_dict_type(PyTypeObject& type, const char* name, const char* doc) {
  fw::compat::init_static_type(type, name, sizeof(DictObject));
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = doc;
  // The generic attribute functions find the dict through this offset and create it on the first
  // set.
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

}  // namespace brix
