/* LD_PRELOAD shim: the process's wall clock runs 10 s behind, so the
 * samples it publishes carry source times that lag the observer's clock. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int clock_gettime(clockid_t id, struct timespec * ts)
{
  const long r = syscall(SYS_clock_gettime, id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) { ts->tv_sec -= 10; }
  return (int)r;
}
