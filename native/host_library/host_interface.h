/* The functions libfwhost.so exports for the engine, as the host tool's device
 * library has them: C calling convention, 32-bit integers, NUL-terminated texts,
 * buffers by address (0 = null). What the simulated device does with them is in
 * host_control.h. */
#ifndef FWHOST_HOST_INTERFACE_H
#define FWHOST_HOST_INTERFACE_H

#include <stdint.h>

#include "host_control.h"

#ifdef __cplusplus
extern "C" {
#endif

FWHOST_API int32_t Py_Send(int32_t tid, const uint8_t* cmd16, const uint8_t* data, int32_t length);
FWHOST_API int32_t Py_Recv(int32_t tid, const uint8_t* cmd16, uint8_t* dest, int32_t length);
FWHOST_API int32_t Py_ShowMessage(int32_t kind, int32_t tid, const char* text, int32_t length);
FWHOST_API int32_t Py_UpdateStatus(int32_t tid, const char* text);
FWHOST_API int32_t Py_UpdateProgress(int32_t tid, int32_t percent);
/* buffer: the engine's transfer buffer; handle: a 520-byte package handle. */
FWHOST_API int32_t Py_GetFirmwareBin(uint8_t* buffer, uint8_t* handle);
FWHOST_API int32_t Py_PyThreadExit(int32_t tid, int32_t code);
FWHOST_API int32_t StartupDbg(const char* path);
FWHOST_API int32_t TerminateDbg(int32_t tid);
FWHOST_API int32_t SetProductionCfg(const char* key, const char* value);
FWHOST_API int32_t Py_OpenDevice(int32_t tid);
FWHOST_API int32_t Py_CloseDevice(int32_t tid);
FWHOST_API int32_t Py_EjectDevice(int32_t tid);
FWHOST_API int32_t Py_DetachDevice(int32_t tid);
FWHOST_API int32_t Py_SwitchToTrov(int32_t tid, int32_t timeout_ms, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif
