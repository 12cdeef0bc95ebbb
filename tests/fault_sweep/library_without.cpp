// A stand-in for the host library or the disk library that lacks one function:
// every other function of the library's engine-facing interface forwards to the
// real library, loaded by path at the first call, so the tests watch and steer the
// same devices and cards through the real library's control functions. Which
// function is missing is the linker's business: each build hides one name with a
// version script. FW_DISK_LIBRARY picks the disk library's interface.
#include <dlfcn.h>

#ifdef FW_DISK_LIBRARY
#include "disk_library.h"
#else
#include "host_interface.h"
#endif

namespace {

void* real_function(const char* name) {
  static void* library = dlopen(FW_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

}  // namespace

// Every function answers a 32-bit integer; the pointer is looked up once.
#define FORWARD(name, params, args)                                                \
  int32_t name params {                                                            \
    static auto real = reinterpret_cast<decltype(&name)>(real_function(#name));   \
    return real args;                                                              \
  }

extern "C" {

#ifdef FW_DISK_LIBRARY
FORWARD(Py_ShowMessage, (int32_t kind, intptr_t arg, const char* text, int32_t length),
        (kind, arg, text, length))
FORWARD(StartupDbg, (const char* fw, int32_t disk), (fw, disk))
FORWARD(TerminateDbg, (void), ())
FORWARD(Py_GetFirmwareBin, (uint8_t* buffer, uint8_t* handle), (buffer, handle))
FORWARD(Py_PyThreadExit, (int32_t code), (code))
FORWARD(Py_OpenDisk, (void), ())
FORWARD(Py_CloseDisk, (void), ())
FORWARD(Py_DiskRead, (int32_t first, int32_t count, uint8_t* buffer), (first, count, buffer))
FORWARD(Py_DiskWrite, (int32_t first, int32_t count, const uint8_t* buffer), (first, count, buffer))
#else
FORWARD(Py_Send, (int32_t tid, const uint8_t* cmd16, const uint8_t* data, int32_t length),
        (tid, cmd16, data, length))
FORWARD(Py_Recv, (int32_t tid, const uint8_t* cmd16, uint8_t* dest, int32_t length),
        (tid, cmd16, dest, length))
FORWARD(Py_ShowMessage, (int32_t kind, int32_t tid, const char* text, int32_t length),
        (kind, tid, text, length))
FORWARD(Py_UpdateStatus, (int32_t tid, const char* text), (tid, text))
FORWARD(Py_UpdateProgress, (int32_t tid, int32_t percent), (tid, percent))
FORWARD(Py_GetFirmwareBin, (uint8_t* buffer, uint8_t* handle), (buffer, handle))
FORWARD(Py_PyThreadExit, (int32_t tid, int32_t code), (tid, code))
FORWARD(StartupDbg, (const char* path), (path))
FORWARD(TerminateDbg, (int32_t tid), (tid))
FORWARD(SetProductionCfg, (const char* key, const char* value), (key, value))
FORWARD(Py_OpenDevice, (int32_t tid), (tid))
FORWARD(Py_CloseDevice, (int32_t tid), (tid))
FORWARD(Py_EjectDevice, (int32_t tid), (tid))
FORWARD(Py_DetachDevice, (int32_t tid), (tid))
FORWARD(Py_SwitchToTrov, (int32_t tid, int32_t timeout_ms, int32_t flags), (tid, timeout_ms, flags))
#endif

}  // extern "C"
