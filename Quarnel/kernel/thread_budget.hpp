// How many threads the kernel's parallel loops may use. On a machine that other processes
// keep busy, threads beyond the cores they leave free cost more than they give: every region
// waits at its barrier for the slowest of its threads, and a thread that shares its core with
// another process waits for its turn. So the kernel sizes its teams by the cores left free.
#pragma once

#include <cstdint>

namespace quarnel::kernel {

// The processor maximum M of worker threads, read once on first use (OMP_NUM_THREADS sets it).
// The process-wide thread count is never changed; every parallel loop names its own count.
int32_t processor_max_threads();

// The threads a parallel loop may use now: the processor maximum, less the cores that other
// processes keep busy, at least one. The busy cores are the machine's CPU time (/proc/stat)
// less this process's own over the last window of at least 0.1 s (0.02 s for the first one
// after the library loaded, the load average before that); without those figures, the
// processor maximum. Cheap to call: it reads the figures again only when the window is over.
int32_t usable_threads();

// Fixes usable_threads at n (clamped to 1 .. the processor maximum); 0 lets the load of the
// machine decide again. For checks that must spread work over threads whatever the load.
void pin_usable_threads(int32_t n);

// The estimate of usable_threads from one window's figures: cores online, the CPU seconds
// the whole machine and this process spent busy in the window, and its length in seconds.
int32_t threads_left_free(int32_t max_threads, double cores, double machine_busy_s, double own_busy_s,
                          double window_s);

}  // namespace quarnel::kernel
