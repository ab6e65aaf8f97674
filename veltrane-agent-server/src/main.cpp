#include "veltrane_agent_server/cli/app.hpp"

int main(int argc, char** argv) { return veltrane_agent_server::cli::program_main(argc, argv); }
