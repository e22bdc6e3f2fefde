// What the process spent on one measured piece of work: CPU time in user
// and kernel mode, page faults and context switches (getrusage deltas).
// On a shared machine these compare two builds where one wall-clock
// figure cannot.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace kivo::bench {

class ProcessUsage {
 public:
  ProcessUsage() { getrusage(RUSAGE_SELF, &start_); }

  // "cpu user 12.3 s, sys 0.4 s (3 %), 1234 faults, 56/78 context switches (voluntary/involuntary)"
  std::string since_start() const {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    const double user = seconds(now.ru_utime) - seconds(start_.ru_utime);
    const double sys = seconds(now.ru_stime) - seconds(start_.ru_stime);
    char text[256];
    std::snprintf(text, sizeof text,
                  "cpu user %.2f s, sys %.2f s (%.1f %%), %ld faults, %ld/%ld context switches (voluntary/involuntary)",
                  user, sys, user + sys > 0 ? 100.0 * sys / (user + sys) : 0.0, now.ru_minflt - start_.ru_minflt,
                  now.ru_nvcsw - start_.ru_nvcsw, now.ru_nivcsw - start_.ru_nivcsw);
    return text;
  }

 private:
  static double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }
  rusage start_{};
};

}  // namespace kivo::bench
