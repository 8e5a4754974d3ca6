// Interrupt lines, the kernel's logical interrupts and the installable-ISR chain.
//
// An IRQ line is the wired-OR of its sources' levels (each UART's INTR gated by its OUT2). When a
// line is asserted and not masked, the chain of installable handlers loaded for it runs after
// the board's ISR latency, in load order, until one claims the interrupt by naming a SysIntr.
// A claim of a SysIntr bound by IntrInit masks the line and, one thread switch later, sets the
// bound event; IntrDone unmasks it, and a line still asserted then runs the chain again.
//
// A line whose assertion nobody claimed is parked instead of storming: its chain runs again
// only at its next rising edge, at the next IntrDone of any SysIntr, or when a handler is
// loaded onto it or configured.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

class Device;
class IoBus;

// The kernel-side view of an installable interrupt handler (what IsrChainLoad loads).
class InstallableIsr {
  public:
    virtual ~InstallableIsr() = default;
    // Runs in interrupt context when its line fires: the SysIntr it claims, or nothing to pass
    // the interrupt on down the chain.
    virtual std::optional<std::uint32_t> service(IoBus& bus) = 0;
    // An IsrControl request; false fails it.
    virtual bool control(std::uint32_t code, const void* input, std::uint32_t inputSize,
                         void* output, std::uint32_t outputSize) = 0;
};

class InterruptController {
  public:
    explicit InterruptController(Device& device);
    ~InterruptController();
    InterruptController(const InterruptController&) = delete;
    InterruptController& operator=(const InterruptController&) = delete;

    static constexpr std::uint32_t kMaxIrq = 255;

    // --- IRQ lines ---------------------------------------------------------------------------
    using SourceId = int;
    // A device output wired onto line `irq` (0..kMaxIrq), low until it says otherwise.
    SourceId addSource(std::uint32_t irq, std::string name);
    void setSourceLevel(SourceId source, bool asserted);
    bool lineAsserted(std::uint32_t irq) const;
    bool lineMasked(std::uint32_t irq) const;

    // --- Logical interrupts --------------------------------------------------------------------
    // IntrInit: binds sysIntr (not 0, not yet bound) to a kernel event.
    bool bind(std::uint32_t sysIntr, void* event);
    // IntrDone: unmasks the lines its claim masked; re-runs lines still asserted or parked.
    void done(std::uint32_t sysIntr);
    // IntrDisable: unbinds; the lines it masked are unmasked (and parked if still asserted).
    void disable(std::uint32_t sysIntr);
    bool bound(std::uint32_t sysIntr) const;

    // --- Installable handlers ------------------------------------------------------------------
    using IsrFactory = std::function<std::unique_ptr<InstallableIsr>()>;
    // Makes a library entry loadable (library names compare without case, entries exactly).
    void registerIsrLibrary(const std::string& library, const std::string& entry,
                            IsrFactory factory);
    // IsrChainLoad: a new instance chained onto `irq`, or null for an unknown library or entry,
    // or when the factory gives none (the library's instances are all in use).
    void* loadHandler(const std::string& library, const std::string& entry, std::uint32_t irq);
    // IsrControl: UnknownHandle for a handle that IsrChainLoad did not give, Refused for a
    // failed request.
    enum class ControlResult { UnknownHandle, Refused, Done };
    ControlResult control(void* handle, std::uint32_t code, const void* input,
                          std::uint32_t inputSize, void* output, std::uint32_t outputSize);
    // The instance behind a handle (null when the handle is not one), for tests.
    InstallableIsr* handler(void* handle) const;

    // --- Figures -------------------------------------------------------------------------------
    struct LineFigures {
        std::uint64_t isrRuns = 0;     // times the chain ran
        std::uint64_t claims = 0;      // runs claimed for a bound SysIntr
        std::uint64_t unclaimed = 0;   // runs nobody claimed (or claimed for an unbound one)
        std::uint64_t istWakeups = 0;  // bound events set
    };
    LineFigures figures(std::uint32_t irq) const;

  private:
    struct Handler;
    struct Line {
        std::uint32_t irq = 0;
        int sourcesAsserted = 0;  // the line is their wired-OR
        bool asserted = false;
        bool masked = false;
        std::uint32_t maskedBy = 0;
        bool parked = false;  // asserted, ran unclaimed, waiting for something to change
        EventQueue::Id isrEvent = 0;
        std::vector<Handler*> chain;
        LineFigures figures;
    };
    struct Handler {
        std::unique_ptr<InstallableIsr> isr;
        Line* line;  // into lines_, whose nodes never move
    };

    Line& line(std::uint32_t irq);
    void scheduleChain(Line& l);
    void runChain(Line& l);
    void wake(Line& l, std::uint32_t sysIntr, void* event);
    void unpark(Line& l);

    Device& device_;
    std::map<std::uint32_t, Line> lines_;          // the lines in use, in IRQ order
    std::array<Line*, kMaxIrq + 1> line_index_{};  // into lines_, for the interrupt path
    std::vector<Line*> lines_in_order_;            // into lines_, in IRQ order, for IntrDone's walk
    struct Source {
        Line* line;  // into lines_, whose nodes never move
        bool asserted = false;
    };
    std::vector<Source> sources_;  // by SourceId - 1
    SourceId next_source_ = 1;
    struct Binding {
        std::uint32_t sysIntr;
        void* event;
    };
    // The event bound to sysIntr, or null. A plain list: a card binds one or two, and every
    // claim looks its SysIntr up.
    void* boundEvent(std::uint32_t sysIntr) const {
        for (const Binding& b : bindings_) {
            if (b.sysIntr == sysIntr) return b.event;
        }
        return nullptr;
    }
    std::vector<Binding> bindings_;
    std::map<std::pair<std::string, std::string>, IsrFactory> libraries_;
    std::vector<std::unique_ptr<Handler>> handlers_;
};

}  // namespace zan::sim
