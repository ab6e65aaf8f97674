// The program entry: builds the runtime, initialises logging, parses the command line,
// runs the chosen subcommand and turns its outcome into the exit status.
#pragma once

#include "veltrane_agent_server/cli/daemon.hpp"

namespace veltrane_agent_server::cli {

// The whole program; returns the process exit status. `rewire` reaches the daemon
// subcommand's wiring (see daemon::run).
int program_main(int argc, char** argv, daemon::Rewire rewire = {});

}  // namespace veltrane_agent_server::cli
