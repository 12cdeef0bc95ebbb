// Record types for Python callers: ctypes Structure subclasses with _pack_ 1, made
// at import from a field table, so sizeof, addressof, fields by name, arrays and
// nested records behave exactly as ctypes gives them. Each table stands beside a
// packed C++ struct of the same layout that is size-checked at compile time.
#pragma once

#include "call.h"

#include <initializer_list>

namespace fw {

struct RecordField {
  const char* name;
  // "c_uint8", "c_uint16", "c_uint32", or the name of a record type already
  // added to the same module (a nested record).
  const char* type;
  unsigned count = 0;  // 0: one value; n: an array of n
};

// Makes the record type, checks that ctypes gives it `size` bytes, adds it to
// `module` under `name` and answers it.
OwnedRef add_record_type(BorrowedRef module, const char* name, std::initializer_list<RecordField> fields,
                         size_t size);

// A new, zero-filled instance of a record type or of a ctypes array type.
inline OwnedRef new_instance(BorrowedRef type, Where where = Where::here()) {
  return callable(type, where)();
}

// (ctypes.c_ubyte * size)(): a zero-filled byte array of `size` bytes.
OwnedRef new_byte_array(size_t size, Where where = Where::here());

// The same array type, new each call, over an anonymous mapping of memory that
// reads all zeros: pages never touched cost neither a fill nor memory. The array
// keeps the mapping alive (ctypes holds its owner in the array's _objects). When
// the array and every view of it are gone, the mapping is cleared (with the
// interpreter lock released) and kept for the next array of that size. A kept
// mapping is never unmapped: kept and live mappings together are never more than
// were alive at once at the busiest moment.
OwnedRef new_mapped_byte_array(size_t size, Where where = Where::here());

}  // namespace fw
