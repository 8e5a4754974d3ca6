// The version zan-sim reports (--version, --help).
#pragma once

namespace zan::tools {

// "0.1.0 (commit 647975f1a2b3)": the project's version and the commit it was built from.
const char* versionText();

}  // namespace zan::tools
