// Thread counts of the optics' parallel jobs.
//
// Every job whose caller asks for no particular count (0) runs on the cores
// that are free when it starts: the machine's maximum less the tasks of other
// processes that are running at that moment. On a shared machine whose cores
// are all busy a team of the machine's size only queues behind the other
// work and loses to preemption at every barrier, so such a job runs on one
// thread and is never slower than one thread would be. Results never depend
// on the count.
#pragma once

namespace lumivar {

// The most threads a job may use (OpenMP's maximum, read once).
int machine_threads();

// Threads for a job that may use all free cores: between 1 and
// machine_threads(); machine_threads() when the load cannot be read.
int free_threads();

// requested when it is positive, else free_threads().
inline int job_threads(int requested) { return requested > 0 ? requested : free_threads(); }

}  // namespace lumivar
