// brix's standard output redirect: every trace line goes to the debug output, and
// to the console that was in place when the redirect was made when its tid is 0
// (debug mode, where the operator watches the console).
#include "firmware_op.h"

#include "debug_output.h"
#include "dict_object.h"
#include "module_util.h"

namespace brix {

namespace {

PyTypeObject StdoutType{};

int stdout_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return fw::guard_status([&] {
    static const char* const names[] = {"tid"};
    auto [tid] = arguments(args, kwargs, "stdout", names);
    PyObject* console = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    fw::set_attr<"tid">(self, BorrowedRef(tid));
    fw::set_attr<"__console__">(self, console ? BorrowedRef(console) : BorrowedRef(Py_None));
    return 0;
  });
}

// write(buf): an empty text, or one that starts with a newline (the separate
// newline of a trace line), is dropped; any other goes out with one newline.
PyObject* stdout_write(PyObject* self, PyObject* buf) {
  return fw::guard([&] {
    if (fw::compat::empty_or_newline_first(buf)) return OwnedRef::none().release();  // told without converting it
    std::string text = fw::utf8(buf);
    if (!text.empty() && text[0] != '\n') {
      text += '\n';
      fw::debug_output(text);
      if (equals(fw::attr<"tid">(self), 0)) {
        OwnedRef console = fw::attr<"__console__">(self);
        if (!console.is_none()) {
          OwnedRef line = fw::check(PyNumber_Add(buf, fw::to_py("\n").get()));
          fw::method<"write">(console)(line);
        }
      }
    }
    return OwnedRef::none().release();
  });
}

// Nothing is buffered; the interpreter flushes its standard output at exit.
PyObject* stdout_flush(PyObject*, PyObject*) { return OwnedRef::none().release(); }

PyMethodDef stdout_methods[] = {
    {"write", stdout_write, METH_O, "write(buf): send one trace text to the debug output."},
    {"flush", stdout_flush, METH_NOARGS, "flush(): nothing to do; every write goes out at once."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject& stdout_type() { return StdoutType; }

void add_stdout_type(BorrowedRef module) {
  fw::init_dict_type(StdoutType, "brix.stdout",
                     "stdout(tid): standard output redirect to the debug output; echoes to the console "
                     "it replaced when tid is 0.",
                     nullptr);
  StdoutType.tp_init = stdout_init;
  StdoutType.tp_methods = stdout_methods;
  fw::add_type(module, StdoutType, "stdout");
}

}  // namespace brix
