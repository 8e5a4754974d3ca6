// Interrupt services of the platform interface: logical interrupts and installable handlers on
// the simulated interrupt controller.
#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/interrupts.h"
#include "sim/wide.h"

using zan::host::chargeCall;
using zan::host::device;
using zan::host::kernel;

namespace {
const DWORD kErrorProcNotFound = 127;  // the library has no such entry
}

int IntrInit(DWORD sysIntr, HANDLE event, void* data, DWORD size) {
    chargeCall();
    // Data for the platform's own interrupt code comes with its size, or neither is given.
    if ((data == nullptr) != (size == 0) || !device().interrupts().bind(sysIntr, event)) {
        kernel().setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

void IntrDone(DWORD sysIntr) {
    chargeCall();
    device().interrupts().done(sysIntr);
}

void IntrDisable(DWORD sysIntr) {
    chargeCall();
    device().interrupts().disable(sysIntr);
}

HANDLE IsrChainLoad(const WCHAR* library, const WCHAR* entry, DWORD irq) {
    chargeCall();
    if (!library || !entry || irq > zan::sim::InterruptController::kMaxIrq) {
        kernel().setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle =
        device().interrupts().loadHandler(zan::sim::toUtf8(library), zan::sim::toUtf8(entry), irq);
    if (!handle) kernel().setLastError(kErrorProcNotFound);
    return handle;
}

int IsrControl(HANDLE handler, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize) {
    chargeCall();
    using Result = zan::sim::InterruptController::ControlResult;
    Result result =
        handler ? device().interrupts().control(handler, code, input, inputSize, output, outputSize)
                : Result::UnknownHandle;
    if (result == Result::UnknownHandle) {
        kernel().setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (result == Result::Refused) {
        kernel().setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}
