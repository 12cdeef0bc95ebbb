// The journal of the engine's calls into the library on the threads that asked
// for one (fwhost_fail_call), with each thread's call fault: which functions the
// engine called on that thread, in order, whatever device (or none) they were for.
#pragma once

#include <cstdint>
#include <optional>

namespace fwhost {

// The engine-facing functions, in the order of host_interface.h.
enum class EngineCall : uint8_t {
  Send, Recv, ShowMessage, UpdateStatus, UpdateProgress, GetFirmwareBin, PyThreadExit,
  StartupDbg, TerminateDbg, SetProductionCfg, OpenDevice, CloseDevice, EjectDevice,
  DetachDevice, SwitchToTrov
};

// Journals one call; answers the fault's result when this call is the one to fail
// (the caller then returns it and does nothing else).
std::optional<int32_t> journal_call(EngineCall call);

const char* call_name(EngineCall call);
// The calling thread's journal: its length, the function of call `index` (0 =
// first; nullptr when there is none).
int32_t call_count();
const char* journaled_call(int32_t index);
// Starts the calling thread's journal afresh, with call `nth` (from 1; 0: none)
// to fail with `result`.
void fail_call(int32_t nth, int32_t result);
// Stops every journal.
void reset_calls();

}  // namespace fwhost
