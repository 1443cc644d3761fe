// The run sequence of both roles, from start-up to the exit code.
#pragma once

namespace run {

// Everything wWinMain does; returns the process exit code.
int Main();

}  // namespace run
