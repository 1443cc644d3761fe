// The role decision: child when VESPRA_ONEFILE_PARENT names a running process
// whose executable, in canonical form, is the launcher's own; parent otherwise.
#pragma once

namespace role {

// The kept value of VESPRA_ONEFILE_PARENT (a heap copy, never freed) when this
// process takes the child role; nullptr for the parent role. Every check that
// fails gives the parent role, silently.
const wchar_t* Decide();

}  // namespace role
