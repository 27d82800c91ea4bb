// The loaded mode of the optics benchmarks: while a BusyMachine lives, every
// core runs one busy-loop process (children of the benchmark, ended when it
// goes), so a job's threads compete with as many busy processes as there are
// cores, as on a shared machine in full use.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace bench_support {

class BusyMachine {
 public:
  explicit BusyMachine(bool on) {
    if (!on) return;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
    usleep(20000);  // let them reach the cores
  }
  ~BusyMachine() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace bench_support
