#include "record_types.h"

#include "anonymous_memory.h"
#include "buffer.h"
#include "gil.h"

#include <utility>
#include <vector>

#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif


namespace fw {

namespace {
OwnedRef field_type(BorrowedRef ctypes, BorrowedRef module, const RecordField& f) {
  std::string t = f.type;
  OwnedRef base = t.rfind("c_", 0) == 0 ? attr(ctypes, f.type) : attr(module, f.type);
  // A count of 1 still gives an array type, of length one; only 0 means a plain value. With type
  // c_uint8 and count 4 the result is c_uint8 * 4.
  if (f.count == 0) return base;
  OwnedRef n = to_py(static_cast<long long>(f.count));
  return check(PyNumber_Multiply(base.get(), n.get()));
}
}  // namespace

OwnedRef add_record_type(BorrowedRef module, const char* name, std::initializer_list<RecordField> fields,
                         size_t size) {
  OwnedRef ctypes = import_module("ctypes");
  OwnedRef list = check(PyList_New(0));
  for (const RecordField& f : fields) {
    OwnedRef entry = tuple_of(f.name, field_type(ctypes, module, f));
    check_status(PyList_Append(list.get(), entry.get()));
  }
  OwnedRef dict = check(PyDict_New());
  check_status(PyDict_SetItemString(dict.get(), "_pack_", to_py(1).get()));
  check_status(PyDict_SetItemString(dict.get(), "_fields_", list.get()));
  check_status(PyDict_SetItemString(dict.get(), "__module__", attr<"__name__">(module).get()));
  OwnedRef bases = tuple_of(attr<"Structure">(ctypes));
  OwnedRef type = callable(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, dict);
  OwnedRef got = method<"sizeof">(ctypes)(type);
  if (static_cast<size_t>(low_bits(got)) != size)
    throw Failure(Kind::TypeError, std::string("record ") + name + " is " + std::to_string(low_bits(got)) +
                                       " bytes, expected " + std::to_string(size));
  check_status(PyModule_AddObject(module.get(), name, OwnedRef(type).release()));
  return type;
}

namespace {

// c_ubyte * size, made once for each of the few sizes the modules use (a handle,
// a transfer buffer) and kept, as ctypes keeps the type anyway.
OwnedRef byte_array_type(size_t size, Where where) {
  struct Kept {
    size_t size;
    ImmortalRef type;
  };
  static Kept kept[8];
  for (Kept& k : kept)
    if (k.type && k.size == size) return OwnedRef::share(k.type.borrow());
  OwnedRef ctypes = import_module("ctypes", where);
  OwnedRef ubyte = attr<"c_ubyte">(ctypes, where);
  OwnedRef n = to_py(static_cast<long long>(size));
  OwnedRef array_type = check(PyNumber_Multiply(ubyte.get(), n.get()), where);
  for (Kept& k : kept) {
    if (!k.type) {
      k.size = size;
      k.type.keep_first(array_type);
      break;
    }
  }
  return array_type;
}

}  // namespace

OwnedRef new_byte_array(size_t size, Where where) {
  return callable(byte_array_type(size, where), where)();
}

namespace {

// The owner of one anonymous mapping: the object that a mapped array is made from.
struct MappedBlock {
  PyObject_HEAD
  void* data;
  size_t size;
};

PyTypeObject MappedBlockType{};
PyBufferProcs mapped_block_buffer{};

// Mappings whose block is gone, kept for the next block of the same size, so that a
// run does not pay the kernel for a fresh mapping zeroed page by page as it is
// first written, nor for unmapping it. Every kept mapping reads all zeros: it is
// cleared as its block goes, whoever wrote into it. A mapping is made only when
// none is kept, so kept and live mappings together are never more than the blocks
// that were alive at once at the busiest moment: memory never grows past what that
// moment took. Guarded by the interpreter lock, like the blocks themselves.
struct KeptMappings {
  std::vector<std::pair<void*, size_t>> free;
};

KeptMappings& kept_mappings() {
  static KeptMappings* kept = new KeptMappings;  // never destroyed: blocks may go after exit handlers ran
  return *kept;
}

// The mapping kept last (its pages are the likeliest to be in the caches still).
void* take_kept_mapping(size_t size) {
  auto& free = kept_mappings().free;
  for (size_t i = free.size(); i-- > 0;) {
    if (free[i].second == size) {
      void* data = free[i].first;
      free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
      return data;
    }
  }
  return nullptr;
}

void* mapped_block(PyObject* self, Py_ssize_t* size) {
  auto* b = reinterpret_cast<MappedBlock*>(self);
  *size = static_cast<Py_ssize_t>(b->size);
  return b->data;
}

// Clears a mapping whatever wrote into it, touching only the pages that can hold
// anything: a page of an anonymous mapping that is neither present nor swapped out
// was never written (or was given back) and reads as zeros. The kernel tells which
// are which in /proc/self/pagemap, one 64-bit word a page (bit 63 present, bit 62
// swapped). Reading a page that was never touched would map it, so those are
// skipped rather than checked; without the page map every page is checked.
void clear_mapping(uint8_t* data, size_t size) {
  constexpr size_t kPage = 4096;
#ifdef __linux__
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  if (start % kPage == 0) {
    const size_t pages = (size + kPage - 1) / kPage;
    std::vector<uint64_t> words(pages);
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (fd >= 0) {
      got = ::pread(fd, words.data(), pages * sizeof(uint64_t), static_cast<off_t>(start / kPage * sizeof(uint64_t)));
      ::close(fd);
    }
    if (got == static_cast<ssize_t>(pages * sizeof(uint64_t))) {
      for (size_t i = 0; i < pages; ++i) {
        if (!(words[i] & (uint64_t{3} << 62))) continue;  // neither present nor swapped: zeros
        size_t at = i * kPage;
        zero_fill(data + at, size - at < kPage ? size - at : kPage);
      }
      return;
    }
  }
#endif
  zero_fill(data, size);
}

void mapped_block_dealloc(PyObject* self) {
  auto* b = reinterpret_cast<MappedBlock*>(self);
  if (b->data) {
    // Only now, with no reference and no view of the block left, can nobody write
    // into it any more. Clearing writes just the pieces that are not zero, so
    // pages never touched stay untouched.
    without_gil([&] { clear_mapping(static_cast<uint8_t*>(b->data), b->size); });
    kept_mappings().free.emplace_back(b->data, b->size);
  }
  Py_TYPE(self)->tp_free(self);
}

BorrowedRef mapped_block_type(Where where) {
  if (!MappedBlockType.tp_name) {
    compat::init_static_type(MappedBlockType, "fw.MappedBlock", sizeof(MappedBlock));
    MappedBlockType.tp_doc = "Zero-filled memory of an anonymous mapping, owned by the arrays made from it.";
    MappedBlockType.tp_dealloc = mapped_block_dealloc;
    compat::set_block_buffer<mapped_block>(MappedBlockType, mapped_block_buffer);
    check_status(PyType_Ready(&MappedBlockType), where);
  }
  return reinterpret_cast<PyObject*>(&MappedBlockType);
}

OwnedRef new_mapped_block(size_t size, Where where) {
  BorrowedRef type = mapped_block_type(where);
  OwnedRef obj = check(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0), where);
  void* data = take_kept_mapping(size);
  if (!data) data = without_gil([&] { return map_anonymous(size); });  // asking the kernel may wait
  if (!data) {
    PyErr_NoMemory();
    throw Failure::fetch(where);
  }
  auto* b = reinterpret_cast<MappedBlock*>(obj.get());
  b->data = data;
  b->size = size;
  return obj;
}

}  // namespace

OwnedRef new_mapped_byte_array(size_t size, Where where) {
  return method<"from_buffer">(byte_array_type(size, where), where)(new_mapped_block(size, where));
}

}  // namespace fw
