// Class stdout: a text sink whose write() hands each text to the platform's debug
// output. The card maker installs one as sys.stdout, so every trace line goes there.
#include "arguments.h"
#include "helpers.h"

#include "convert.h"
#include "debug_output.h"
#include "dict_object.h"
#include "module_util.h"

namespace halvick {

namespace {

PyTypeObject StdoutType;

// write(buf): a text that is empty or begins with a newline is dropped whole (print
// writes its newline on its own); every other text goes on unchanged.
PyObject* sink_write(PyObject*, PyObject* args, PyObject* kwargs) {
  return fw::guard([&] {
    static const char* const names[] = {"buf"};
    auto [buf] = fw::arguments(args, kwargs, "write", names);
    std::string text = fw::utf8(buf);
    if (!text.empty() && text[0] != '\n') fw::debug_output(text);
    return fw::OwnedRef::none().release();
  });
}

// flush(): nothing is held back; Python 3 flushes sys.stdout at exit and would
// report a sink without it.
PyObject* sink_flush(PyObject*, PyObject*) { return fw::OwnedRef::none().release(); }

PyMethodDef sink_methods[] = {
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(sink_write)),
     METH_VARARGS | METH_KEYWORDS, "write(buf): sends the text to the debug output unless it begins with a newline."},
    {"flush", sink_flush, METH_NOARGS, "flush(): does nothing."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void add_text_sink(fw::BorrowedRef module) {
  // An instance dict as on any Python object: Python 2's print keeps its softspace
  // flag on the file object, so `print a, b` gets its separating blank.
  fw::init_dict_type(StdoutType, "Halvick.stdout",
                     "stdout(): a text sink that sends what is written to the debug output.", nullptr);
  StdoutType.tp_methods = sink_methods;
  fw::add_type(module, StdoutType, "stdout");
}

}  // namespace halvick
