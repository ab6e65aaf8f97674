// Runtime primitives: the runtime and blocking pool, tasks, timers, synchronisation and
// channels. See the headers under rmm_base/rt/ for each type; the race helpers
// (rt/select.hpp) and the guarded blocking job (rt/blocking_job.hpp) are included on their own.
#pragma once

#include <rmm_base/rt/channel.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/rt/timer.hpp>
