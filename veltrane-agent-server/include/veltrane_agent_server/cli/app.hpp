// The program entry: builds the runtime, initialises logging, parses the command line,
// runs the chosen subcommand and turns its outcome into the exit status.
#pragma once

namespace veltrane_agent_server::cli {

// The whole program; returns the process exit status.
int program_main(int argc, char** argv);

}  // namespace veltrane_agent_server::cli
