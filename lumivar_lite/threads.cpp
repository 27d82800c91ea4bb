#include "lumivar_lite/threads.hpp"

#include <dirent.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumivar {

namespace {

// Runnable tasks of the whole machine right now (the running count of
// /proc/loadavg, which includes the caller); -1 when it cannot be read.
int running_tasks() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return -1;
  double l1, l5, l15;
  int running = -1, total = 0;
  if (std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) != 5) running = -1;
  std::fclose(f);
  return running;
}

// Threads of this process that are running right now (the caller and, for a
// moment after a parallel job, the team's threads still waiting for work).
int own_running_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 1;
  int running = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (name) S ...": the state follows the last parenthesis.
    const char* close = std::strrchr(buf, ')');
    if (close && close[1] == ' ' && close[2] == 'R') ++running;
  }
  closedir(dir);
  return std::max(running, 1);
}

}  // namespace

int machine_threads() {
  static const int n = std::max(1, omp_get_max_threads());
  return n;
}

int free_threads() {
  const int machine = machine_threads();
  if (machine == 1) return 1;
  const int running = running_tasks();
  if (running < 0) return machine;
  const int busy = std::max(0, running - own_running_threads());
  return std::clamp(machine - busy, 1, machine);
}

}  // namespace lumivar
