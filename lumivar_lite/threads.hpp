// Thread counts of the optics' parallel jobs. A job whose caller asks for no particular count
// (0) runs on the threads the machine has free when it starts (core/threads.hpp); results
// never depend on the count.
#pragma once

#include "core/threads.hpp"

namespace lumivar {

// requested when it is positive, else core::usable_threads().
inline int job_threads(int requested) { return requested > 0 ? requested : core::usable_threads(); }

}  // namespace lumivar
