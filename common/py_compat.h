// Every difference between Python 2.7 and Python 3 that the modules meet lives here,
// so the rest of the code is written once for both interpreters.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#if PY_MAJOR_VERSION >= 3
#define FW_PY3 1
#else
#define FW_PY3 0
#endif

#if !FW_PY3 && !defined(Py_SET_REFCNT)
#define Py_SET_REFCNT(o, n) (((PyObject*)(o))->ob_refcnt = (n))
#endif

namespace fw::compat {

// A text object of the interpreter's native string type (str on both): on 2.7 a byte
// string when the text is plain ASCII, otherwise unicode, so that ASCII messages look
// exactly as a 2.7 program of the host would print them. New reference or null.
inline PyObject* native_text(const char* utf8, Py_ssize_t size) {
#if FW_PY3
  return PyUnicode_DecodeUTF8(utf8, size, "surrogateescape");
#else
  for (Py_ssize_t i = 0; i < size; ++i)
    if (static_cast<unsigned char>(utf8[i]) >= 0x80) return PyUnicode_DecodeUTF8(utf8, size, "replace");
  return PyString_FromStringAndSize(utf8, size);
#endif
}

// The interned name object that getattr(obj, "name") looks up with: str on both.
inline PyObject* interned_name(const char* name) {
#if FW_PY3
  return PyUnicode_InternFromString(name);
#else
  return PyString_InternFromString(name);
#endif
}

// A unicode object on both (the database's text values, file names read back).
inline PyObject* unicode_text(const char* utf8, Py_ssize_t size) {
  return PyUnicode_DecodeUTF8(utf8, size, "replace");
}

// The native text object (str) of a UTF-8 text: on 2.7 a byte string, so that
// the exception's own str() works there. New reference or null.
inline PyObject* text_from_utf8(const char* utf8, Py_ssize_t size) {
#if FW_PY3
  return PyUnicode_DecodeUTF8(utf8, size, nullptr);
#else
  return PyString_FromStringAndSize(utf8, size);
#endif
}

inline PyObject* bytes_object(const void* data, Py_ssize_t size) {
#if FW_PY3
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), size);
#else
  return PyString_FromStringAndSize(static_cast<const char*>(data), size);
#endif
}

// True for what callers pass as text: str and unicode on 2.7, str on 3.
inline bool is_text(PyObject* o) {
#if FW_PY3
  return PyUnicode_Check(o);
#else
  return PyString_Check(o) || PyUnicode_Check(o);
#endif
}

inline bool is_bytes(PyObject* o) {
#if FW_PY3
  return PyBytes_Check(o);
#else
  return PyString_Check(o);
#endif
}

inline bool is_integer(PyObject* o) {
#if FW_PY3
  return PyLong_Check(o);
#else
  return PyInt_Check(o) || PyLong_Check(o);
#endif
}

inline PyObject* integer(long long v) {
#if FW_PY3
  return PyLong_FromLongLong(v);
#else
  if (v >= LONG_MIN && v <= LONG_MAX) return PyInt_FromLong(static_cast<long>(v));
  return PyLong_FromLongLong(v);
#endif
}

// int(o): a text of digits parsed, a real number cut toward zero (an int on 2.7 where
// it fits, as int() gives it there). New reference or null.
inline PyObject* integer_of(PyObject* o) {
#if FW_PY3
  return PyNumber_Long(o);
#else
  return PyNumber_Int(o);
#endif
}

// The low 64 bits of an integer of any size (two's complement for negatives).
// Sets a Python error and returns (unsigned long long)-1 when `o` is no integer.
inline unsigned long long low_bits(PyObject* o) {
#if FW_PY3
  return PyLong_AsUnsignedLongLongMask(o);
#else
  if (PyInt_Check(o)) return static_cast<unsigned long long>(PyInt_AsLong(o));
  return PyLong_AsUnsignedLongLongMask(o);
#endif
}

// The text of a string object as UTF-8 bytes (2.7 byte strings are taken as they are).
// Returns false with a Python error set when `o` is no text.
inline bool utf8_of(PyObject* o, std::string& out) {
  if (PyUnicode_Check(o)) {
#if FW_PY3
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out.assign(s, static_cast<size_t>(n));
    return true;
#else
    PyObject* b = PyUnicode_AsUTF8String(o);
    if (!b) return false;
    out.assign(PyString_AS_STRING(b), static_cast<size_t>(PyString_GET_SIZE(b)));
    Py_DECREF(b);
    return true;
#endif
  }
  if (is_bytes(o)) {
#if FW_PY3
    out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
#else
    out.assign(PyString_AS_STRING(o), static_cast<size_t>(PyString_GET_SIZE(o)));
#endif
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected a text, got %.200s", Py_TYPE(o)->tp_name);
  return false;
}

// str(o) as UTF-8; on 2.7 unicode(o), so that non-ASCII exception texts survive.
inline PyObject* text_of_object(PyObject* o) {
#if FW_PY3
  return PyObject_Str(o);
#else
  PyObject* u = PyObject_Unicode(o);
  if (u) return u;
  PyErr_Clear();
  return PyObject_Str(o);
#endif
}

// True for a text (str, or unicode on 2.7) that is empty or begins with a newline;
// false for anything else, a text or not.
inline bool empty_or_newline_first(PyObject* o) {
  if (PyUnicode_Check(o)) {
#if FW_PY3
    return PyUnicode_GET_LENGTH(o) == 0 || PyUnicode_READ_CHAR(o, 0) == '\n';
#else
    return PyUnicode_GET_SIZE(o) == 0 || PyUnicode_AS_UNICODE(o)[0] == '\n';
#endif
  }
#if !FW_PY3
  if (PyString_Check(o)) return PyString_GET_SIZE(o) == 0 || PyString_AS_STRING(o)[0] == '\n';
#endif
  return false;
}

// The interpreter's own % operator on a format text and a tuple of values.
inline PyObject* percent_format(const char* format, PyObject* args) {
#if FW_PY3
  PyObject* f = PyUnicode_FromString(format);
  if (!f) return nullptr;
  PyObject* r = PyUnicode_Format(f, args);
#else
  PyObject* f = PyString_FromString(format);
  if (!f) return nullptr;
  PyObject* r = PyString_Format(f, args);
#endif
  Py_DECREF(f);
  return r;
}

// The traceback of the exception that the running code is handling (the one
// sys.exc_info() gives inside an except block), as a new reference, or null.
inline PyObject* handled_traceback() {
#if FW_PY3
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_GetExcInfo(&t, &v, &tb);
  Py_XDECREF(t);
  Py_XDECREF(v);
  if (tb == Py_None) {
    Py_DECREF(tb);
    tb = nullptr;
  }
  return tb;
#else
  PyThreadState* ts = PyThreadState_GET();
  PyObject* tb = ts->exc_traceback;
  if (!tb || tb == Py_None) return nullptr;
  Py_INCREF(tb);
  return tb;
#endif
}

// A static type object starts life with one reference, as PyVarObject_HEAD_INIT
// would give it; the types here are filled in at module load instead.
inline void init_static_type(PyTypeObject& t, const char* name, Py_ssize_t basicsize) {
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
}

// The buffer slots of a type whose objects are one writable block of memory:
// `block(self, &size)` answers its address. Python 3 reads it through the buffer
// protocol; 2.7's ctypes (from_buffer) through the old single-segment slots.
template <void* (*block)(PyObject*, Py_ssize_t*)>
void set_block_buffer(PyTypeObject& t, PyBufferProcs& procs) {
  procs.bf_getbuffer = [](PyObject* self, Py_buffer* view, int flags) {
    Py_ssize_t size = 0;
    void* data = block(self, &size);
    return PyBuffer_FillInfo(view, self, data, size, 0, flags);
  };
#if !FW_PY3
  procs.bf_getreadbuffer = [](PyObject* self, Py_ssize_t segment, void** ptr) -> Py_ssize_t {
    if (segment != 0) {
      PyErr_SetString(PyExc_SystemError, "accessing non-existent buffer segment");
      return -1;
    }
    Py_ssize_t size = 0;
    *ptr = block(self, &size);
    return size;
  };
  procs.bf_getwritebuffer = procs.bf_getreadbuffer;
  procs.bf_getsegcount = [](PyObject* self, Py_ssize_t* lenp) -> Py_ssize_t {
    if (lenp) block(self, lenp);
    return 1;
  };
  t.tp_flags |= Py_TPFLAGS_HAVE_NEWBUFFER;
#endif
  t.tp_as_buffer = &procs;
}

inline void init_threads() {
#if !FW_PY3
  PyEval_InitThreads();  // 2.7 needs it before any thread releases the lock
#endif
}

// fn(*args), the n arguments in args[0..n) with a free slot at args[-1]: through
// the vectorcall protocol on 3, so that no argument tuple is made. New reference
// or null.
inline PyObject* call_with(PyObject* fn, PyObject** args, size_t n) {
#if FW_PY3
  return PyObject_Vectorcall(fn, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!t) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), args[i]);
  }
  PyObject* r = PyObject_Call(fn, t, nullptr);
  Py_DECREF(t);
  return r;
#endif
}

// getattr(obj, name)(*args), obj in args[0] and the n arguments after it, with a
// free slot at args[-1]: on 3 the method is found and called as obj.name(...) in
// Python code calls it, without a bound method object in between. New reference
// or null.
inline PyObject* call_method_with(PyObject* name, PyObject** args, size_t n) {
#if FW_PY3
  return PyObject_VectorcallMethod(name, args, (n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
  PyObject* fn = PyObject_GetAttr(args[0], name);
  if (!fn) return nullptr;
  PyObject* r = call_with(fn, args + 1, n);
  Py_DECREF(fn);
  return r;
#endif
}

}  // namespace fw::compat

// Module entry point for both interpreters: `FW_MODULE(Halvick, doc, methods, populate)`
// where populate(PyObject* module) fills the module and returns false on error.
#if FW_PY3
#define FW_MODULE(NAME, DOC, METHODS, POPULATE)                                      \
  static PyModuleDef NAME##_definition = {PyModuleDef_HEAD_INIT, #NAME, DOC, -1, METHODS, \
                                          nullptr, nullptr, nullptr, nullptr};      \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME(void) { \
    PyObject* m = PyModule_Create(&NAME##_definition);                               \
    if (m && !POPULATE(m)) {                                                         \
      Py_DECREF(m);                                                                  \
      return nullptr;                                                                \
    }                                                                                \
    return m;                                                                        \
  }
#else
#define FW_MODULE(NAME, DOC, METHODS, POPULATE)                                    \
  extern "C" __attribute__((visibility("default"))) void init##NAME(void) {        \
    fw::compat::init_threads();                                                    \
    PyObject* m = Py_InitModule3(#NAME, METHODS, DOC);                             \
    if (m) POPULATE(m);                                                            \
  }
#endif
