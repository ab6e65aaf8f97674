// A test program in a session of its own, so that the long chains of short programs its work
// runs (a lynis audit starts about five thousand, a package install a few hundred) get a
// scheduling group of their own.
//
// Where the kernel groups tasks by session (/proc/sys/kernel/sched_autogroup_enabled), the
// processor is shared fairly between the sessions first and only then between the tasks of
// each. CTest and the launcher start every test of the suite in CTest's session: there a
// program a test starts waits behind every busy task of the tests running beside it before it
// gets its turn, and a chain of thousands of such programs grows with the suite's own work (at
// load 70 on 8 cores, a whole bounded audit took 304 s beside eight busy tasks of its session,
// 40 to 52 s in a session of its own). In a session of its own the test's work is one group
// beside the others, as the agent in its own service unit is on a host.
//
//   const bool kOwnSession = rmm_testing::enter_own_session();  // at namespace scope
#pragma once

#include <unistd.h>

namespace rmm_testing {

// Makes the calling process the leader of a new session (and process group). False where it
// cannot be (it already leads a process group); the test then runs as it is.
inline bool enter_own_session() {
    return ::setsid() != -1;
}

}  // namespace rmm_testing
