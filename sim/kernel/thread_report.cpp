/*
 * Turns a thread's record into one line of text: `describeThread` writes identity, activity and
 * state, and hands a blocked thread to `describeWait` for the rest. Both follow the record's
 * pointers to the activity, the lock and its owner, so these must still exist.
 */
#include "sim/kernel/thread_report.h"

#include <sstream>

#include "sim/kernel/locks.h"

namespace zan::sim {

namespace {

void describeWait(std::ostringstream& out, const SimThread& t) {
    switch (t.waitKind) {
        case WaitKind::Event:
            out << "waits on an event";
            break;
        case WaitKind::Lock: {
            // `waitObject` is untyped; the cast holds only because `Scheduler::block` stores it
            // together with the wait kind.
            auto* l = static_cast<const SimLock*>(t.waitObject);
            out << "waits on lock " << l->cls;
            if (l->owner) out << " held by \"" << l->owner->name << "\"";
            break;
        }
        case WaitKind::Sleep:
            out << "sleeps";
            break;
        case WaitKind::Objects:
            // A handle passed twice to `waitAny` counts twice here.
            out << "waits on " << t.waitSet.size()
                << (t.waitSet.size() == 1 ? " object" : " objects");
            break;
        case WaitKind::None:
            out << "blocked";
            break;
    }
    // A `timeout` of 0 means no timer ends the wait: two objects then give "waits on 2 objects for
    // ever".
    if (t.timeout == 0 && t.waitKind != WaitKind::Sleep) out << " for ever";
    if (!t.waitSite.empty()) out << " at " << t.waitSite;
}

}  // namespace

std::string describeThread(const SimThread& t) {
    std::ostringstream out;
    out << "  thread " << t.id << " \"" << t.name << "\" (" << t.process << ", priority "
        << t.priority << "): ";
    if (t.activity && t.state != ThreadState::Finished) {
        out << "in " << t.activity->describe() << ": ";
    }
    switch (t.state) {
        case ThreadState::Ready:
            out << "runnable";
            break;
        case ThreadState::Running:
            out << "running";
            break;
        case ThreadState::Finished:
            out << "finished";
            break;
        case ThreadState::Blocked:
            describeWait(out, t);
            break;
    }
    out << "\n";
    return out.str();
}

}  // namespace zan::sim
