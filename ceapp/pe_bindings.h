// The application calls of the target's core library (coredll.dll) for a CE program built as a
// PE executable: bound to this folder's functions, so a PE program makes the very calls the
// program built for the simulator makes.
#pragma once

#include <span>

#include "sim/pe/bindings.h"

namespace zan::ceapp {

std::span<const sim::pe::Binding> applicationBindings();

// A PE program's imports: the application calls first, then the system's.
sim::pe::ImportResolver programResolver();

}  // namespace zan::ceapp
