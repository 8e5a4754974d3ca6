/*
 * Carries a device's interrupt from its output level to the kernel event a driver thread waits on.
 * A rising line schedules its handler chain after the ISR latency; a claim masks the line and
 * schedules wake(), which sets the bound event, and done() unmasks the line and runs the chain
 * again if it is still asserted. Delayed steps go through the device's event queue, so each one
 * checks again on arrival that the line or binding it was scheduled for still holds.
 */
#include "sim/interrupts.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "sim/device.h"
#include "sim/io_bus.h"
#include "sim/isr/zan_isr.h"
#include "sim/kernel.h"

namespace zan::sim {

namespace {
// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

InterruptController::InterruptController(Device& device) : device_(device) {
    registerIsrLibrary(ZanIsr::kLibrary, ZanIsr::kPciEntry,
                       [&device] { return ZanIsr::create(ZanIsr::Variant::Pci, device); });
    registerIsrLibrary(ZanIsr::kLibrary, ZanIsr::kIsaEntry,
                       [&device] { return ZanIsr::create(ZanIsr::Variant::Isa, device); });
}

InterruptController::~InterruptController() = default;

// Creates the line on first use. The index array has no bounds check, so callers must reject
// numbers above kMaxIrq first. The sorted insert keeps the walk in IRQ order: 7 added to 4 and 10
// lands between them.
InterruptController::Line& InterruptController::line(std::uint32_t irq) {
    Line*& known = line_index_[irq];
    if (!known) {
        known = &lines_[irq];
        known->irq = irq;
        auto at = std::lower_bound(lines_in_order_.begin(), lines_in_order_.end(), irq,
                                   [](const Line* l, std::uint32_t n) { return l->irq < n; });
        lines_in_order_.insert(at, known);
    }
    return *known;
}

// --- Lines ----------------------------------------------------------------------------------

InterruptController::SourceId InterruptController::addSource(std::uint32_t irq, std::string name) {
    (void)name;
    if (irq > kMaxIrq) throw std::invalid_argument("irq " + std::to_string(irq) + " out of range");
    // Ids start at 1 and grow in step with sources_, so id n is entry n - 1.
    SourceId id = next_source_++;
    sources_.push_back({&line(irq)});
    return id;
}

void InterruptController::setSourceLevel(SourceId source, bool asserted) {
    if (source < 1 || static_cast<std::size_t>(source) > sources_.size()) return;
    Source& s = sources_[static_cast<std::size_t>(source) - 1];
    Line& l = *s.line;
    // Only a real change moves the count, so repeating a level cannot skew it. With two sources
    // high, dropping one leaves the count at 1: the line stays asserted and there is no new edge.
    if (s.asserted != asserted) {
        s.asserted = asserted;
        l.sourcesAsserted += asserted ? 1 : -1;
    }
    bool now = l.sourcesAsserted > 0;
    bool rose = now && !l.asserted;
    l.asserted = now;
    if (!now) l.parked = false;
    // A rise on a masked line schedules nothing here; done() finds the line asserted and runs the
    // chain then.
    if (rose && !l.masked) scheduleChain(l);
}

bool InterruptController::lineAsserted(std::uint32_t irq) const {
    auto it = lines_.find(irq);
    return it != lines_.end() && it->second.asserted;
}

bool InterruptController::lineMasked(std::uint32_t irq) const {
    auto it = lines_.find(irq);
    return it != lines_.end() && it->second.masked;
}

void InterruptController::scheduleChain(Line& l) {
    l.parked = false;
    // A nonzero id means a run is already pending, and that run serves further requests too. The
    // callback clears the id before runChain(), so that a new run can be scheduled from within it.
    if (l.isrEvent) return;
    Line* target = &l;
    l.isrEvent = device_.events().after(device_.kernel().timing().isrLatency, [this, target] {
        target->isrEvent = 0;
        runChain(*target);
    });
}

void InterruptController::runChain(Line& l) {
    // The line may have dropped, or been masked, before the CPU took the interrupt.
    if (!l.asserted || l.masked) return;
    ++l.figures.isrRuns;
    // By index over the handlers loaded when the run began: a handler loaded meanwhile waits for
    // the next run, and no copy of the chain is made on every interrupt.
    for (std::size_t i = 0, loaded = l.chain.size(); i < loaded; ++i) {
        Handler* h = l.chain[i];
        std::optional<std::uint32_t> claim = h->isr->service(device_.bus());
        if (!claim) continue;
        void* event = boundEvent(*claim);
        if (!event) break;  // claimed for nobody: as good as unclaimed
        ++l.figures.claims;
        // Masking holds off further runs while the driver works, and maskedBy records which
        // SysIntr must be passed to done() or disable() to lift it.
        l.masked = true;
        l.maskedBy = *claim;
        std::uint32_t sysIntr = *claim;
        Line* target = &l;
        device_.events().after(device_.kernel().timing().threadSwitch,
                               [this, target, sysIntr, event] { wake(*target, sysIntr, event); });
        return;
    }
    ++l.figures.unclaimed;
    l.parked = true;
}

void InterruptController::wake(Line& l, std::uint32_t sysIntr, void* event) {
    // Comparing with the event captured at the claim also drops the wakeup if the SysIntr was
    // unbound and then bound to a different event during the thread switch.
    if (boundEvent(sysIntr) != event) return;  // disabled meanwhile
    // The handle may have stopped being an event since bind(). The line then stays masked until
    // done() or disable().
    if (!device_.kernel().isEvent(event)) return;
    ++l.figures.istWakeups;
    device_.kernel().setEvent(event, "interrupt controller");
}

void InterruptController::unpark(Line& l) {
    if (l.parked && l.asserted && !l.masked) scheduleChain(l);
}

// --- Logical interrupts ---------------------------------------------------------------------

bool InterruptController::bind(std::uint32_t sysIntr, void* event) {
    // SysIntr 0 is refused because maskedBy uses 0 for no owner.
    if (sysIntr == 0 || !event || !device_.kernel().isEvent(event)) return false;
    if (boundEvent(sysIntr)) return false;
    bindings_.push_back({sysIntr, event});
    return true;
}

void InterruptController::done(std::uint32_t sysIntr) {
    for (Line* l : lines_in_order_) {
        if (l->masked && l->maskedBy == sysIntr) {
            l->masked = false;
            l->maskedBy = 0;
            if (l->asserted) scheduleChain(*l);
        }
    }
    // Parked lines get another run whichever SysIntr was finished. Lines rescheduled above are no
    // longer parked, so they are not scheduled twice.
    for (Line* l : lines_in_order_) unpark(*l);
}

void InterruptController::disable(std::uint32_t sysIntr) {
    // Unbinding also cancels a wakeup still under way, since wake() will no longer find the event.
    std::erase_if(bindings_, [&](const Binding& b) { return b.sysIntr == sysIntr; });
    for (auto& [irq, l] : lines_) {
        if (l.masked && l.maskedBy == sysIntr) {
            l.masked = false;
            l.maskedBy = 0;
            // Parked rather than rescheduled: the binding that served this line is gone, so the
            // chain waits for a new edge, a done() or a handler being loaded or configured.
            if (l.asserted) l.parked = true;
        }
    }
}

bool InterruptController::bound(std::uint32_t sysIntr) const {
    return boundEvent(sysIntr) != nullptr;
}

// --- Installable handlers -------------------------------------------------------------------

void InterruptController::registerIsrLibrary(const std::string& library, const std::string& entry,
                                             IsrFactory factory) {
    // Registering the same pair again replaces the factory; handlers already loaded keep their
    // instances.
    libraries_[{lowerCase(library), entry}] = std::move(factory);
}

void* InterruptController::loadHandler(const std::string& library, const std::string& entry,
                                       std::uint32_t irq) {
    if (irq > kMaxIrq) return nullptr;
    auto it = libraries_.find({lowerCase(library), entry});
    if (it == libraries_.end()) return nullptr;
    auto handler = std::make_unique<Handler>();
    // The line is looked up only after the factory succeeds, so a failed load leaves no new line
    // behind.
    handler->isr = it->second();
    if (!handler->isr) return nullptr;  // the library has no instance left
    Line& l = line(irq);
    handler->line = &l;
    Handler* raw = handler.get();
    // handlers_ owns the handler while the chain just points to it. The handle is the handler's
    // own address, which stays valid as the vector grows because the vector holds pointers.
    handlers_.push_back(std::move(handler));
    l.chain.push_back(raw);
    unpark(l);
    return raw;
}

InstallableIsr* InterruptController::handler(void* handle) const {
    for (const auto& h : handlers_) {
        if (h.get() == handle) return h->isr.get();
    }
    return nullptr;
}

InterruptController::ControlResult InterruptController::control(void* handle, std::uint32_t code,
                                                                const void* input,
                                                                std::uint32_t inputSize,
                                                                void* output,
                                                                std::uint32_t outputSize) {
    Handler* found = nullptr;
    for (const auto& h : handlers_) {
        if (h.get() == handle) {
            found = h.get();
            break;
        }
    }
    if (!found) return ControlResult::UnknownHandle;
    // A null buffer is accepted only with size 0; either mismatch is refused before the handler
    // sees the request.
    if ((!input && inputSize != 0) || (!output && outputSize != 0)) return ControlResult::Refused;
    if (!found->isr->control(code, input, inputSize, output, outputSize)) {
        return ControlResult::Refused;
    }
    unpark(*found->line);  // a handler just configured may claim what it passed before
    return ControlResult::Done;
}

InterruptController::LineFigures InterruptController::figures(std::uint32_t irq) const {
    auto it = lines_.find(irq);
    // An unused line gives zeros and is not created by asking.
    return it == lines_.end() ? LineFigures{} : it->second.figures;
}

}  // namespace zan::sim
