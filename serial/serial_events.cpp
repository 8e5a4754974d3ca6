// Comm events: every source (receive path, transmit path, the UART layer's status handlers)
// hands its events to the open handles whose wait masks meet them.
#include "serial/serial_port.h"

namespace {

struct PostContext {
    DWORD Events;
};

void PostToHandle(SerialOpen* handle, void* context) {
    DWORD events = static_cast<PostContext*>(context)->Events;
    LockEnter(&handle->HandleLock);
    if (handle->WaitMask & events) {
        // All the posted bits, not only the masked ones; the waiter masks them when it collects.
        AtomicOr(&handle->PendingEvents, events);
        EventModify(handle->WaitEvent, EVENT_SET);
    }
    LockLeave(&handle->HandleLock);
}

}  // namespace

void PostPortEvents(SerialPort* port, DWORD events) {
    if ((port->EventMaskUnion & events) == 0) return;
    PostContext context = {events};
    // The walk holds EventListLock, so a handle being closed is either still linked and alive
    // or already unlinked; OpenListLock cannot be taken here (callers may hold RegisterLock).
    ForEachOpenHandle(port, PostToHandle, &context);
}
