// The functions the engine calls, over the registry of simulated devices.
#include <chrono>
#include <string>
#include <thread>

#include "c_entry.h"
#include "call_journal.h"
#include "device_registry.h"
#include "firmware_handover.h"
#include "host_interface.h"

using fwhost::EngineCall;
using fwhost::find_device;
using fwhost::journal_call;
using fwhost::LockedDevice;

namespace {

// Lets a data phase of `length` bytes take the time the device's rate gives it;
// called with no lock held, so devices transfer in parallel.
void transfer_time(int32_t rate, int32_t length) {
  if (rate <= 0 || length <= 0) return;
  auto micros = static_cast<int64_t>(length) * 1000000 / rate;
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace

extern "C" {

int32_t Py_Send(int32_t tid, const uint8_t* cmd16, const uint8_t* data, int32_t length) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::Send)) return *fault;
    int32_t result, rate;
    {
      LockedDevice d(find_device(tid, true));
      result = d->send(cmd16, data, length);
      rate = d->rate();
    }
    transfer_time(rate, length);
    return result;
  });
}

int32_t Py_Recv(int32_t tid, const uint8_t* cmd16, uint8_t* dest, int32_t length) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::Recv)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->recv(cmd16, dest, length);
  });
}

int32_t Py_ShowMessage(int32_t kind, int32_t tid, const char* text, int32_t length) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::ShowMessage)) return *fault;
    std::string t;
    if (text != nullptr && length > 0) t.assign(text, static_cast<size_t>(length));
    {
      LockedDevice d(find_device(tid, true));
      d->message(kind, t);
    }
    fwhost::notify(tid, "message", kind, t);
    return 0;
  });
}

int32_t Py_UpdateStatus(int32_t tid, const char* text) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::UpdateStatus)) return *fault;
    std::string t = text != nullptr ? text : "";
    {
      LockedDevice d(find_device(tid, true));
      d->status(t);
    }
    fwhost::notify(tid, "status", 0, t);
    return 0;
  });
}

int32_t Py_UpdateProgress(int32_t tid, int32_t percent) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::UpdateProgress)) return *fault;
    {
      LockedDevice d(find_device(tid, true));
      d->progress(percent);
    }
    fwhost::notify(tid, "progress", percent, "");
    return 0;
  });
}

int32_t Py_GetFirmwareBin(uint8_t* buffer, uint8_t* handle) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::GetFirmwareBin)) return *fault;
    return fwhost::hand_over_package(fwhost::package_for_this_thread(), buffer, handle);
  });
}

int32_t Py_PyThreadExit(int32_t tid, int32_t code) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::PyThreadExit)) return *fault;
    LockedDevice d(find_device(tid, true));
    d->exit(code);
    return 0;
  });
}

int32_t StartupDbg(const char* path) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::StartupDbg)) return *fault;
    return fwhost::start_debug(path != nullptr ? path : "");
  });
}

int32_t TerminateDbg(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::TerminateDbg)) return *fault;
    return fwhost::end_debug(tid);
  });
}

int32_t SetProductionCfg(const char* key, const char* value) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::SetProductionCfg)) return *fault;
    fwhost::add_config(key != nullptr ? key : "", value != nullptr ? value : "");
    return 0;
  });
}

int32_t Py_OpenDevice(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::OpenDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->open();
  });
}

int32_t Py_CloseDevice(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::CloseDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->close();
  });
}

int32_t Py_EjectDevice(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::EjectDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->eject();
  });
}

int32_t Py_DetachDevice(int32_t tid) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::DetachDevice)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->detach();
  });
}

int32_t Py_SwitchToTrov(int32_t tid, int32_t timeout_ms, int32_t flags) {
  return pkg::c_entry<int32_t>(FWHOST_E_INTERNAL, [&]() -> int32_t {
    if (auto fault = journal_call(EngineCall::SwitchToTrov)) return *fault;
    LockedDevice d(find_device(tid, true));
    return d->switch_to_trov(timeout_ms, flags);
  });
}

}  // extern "C"
