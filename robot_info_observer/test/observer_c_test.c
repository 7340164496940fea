/* Loads libhesk_robot_info_observer with dlopen, as an outside C program
 * would, and checks its records and status against a publisher process.
 * usage: observer_c_test <library.so> <publisher program> <scenario>
 * scenarios: api, pair, two_nodes, wrong_type, flood, big, lagging
 * (lagging: LAGGING_CLOCK_SHIM names a preload library that turns the
 * publisher's wall clock back) */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hesk/robot_info_observer.h"

/* The publisher child is spawned with this environment; the lagging scenarios build an extended
   copy for the child and leave this array unchanged. */
extern char ** environ;

/* A failed check is counted and the scenario carries on, so one run can report several failures;
   main turns a nonzero count into exit status 1. */
static int failures = 0;
/* The condition is evaluated exactly once, and many checks contain the library call itself (open,
   reset, close), so taking a CHECK out also takes out that step of the scenario. The do/while
   makes it a single statement after an if. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Filled by BIND in main before a scenario runs. dlsym knows nothing of types, so these signatures
   must be kept equal to the library's by hand; the compiler cannot notice a difference. */
static int32_t (*abi_fn)(void);
static int32_t (*record_size_fn)(void);
static int32_t (*status_size_fn)(void);
static int32_t (*record_align_fn)(void);
static int32_t (*status_align_fn)(void);
static int32_t (*open_fn)(int32_t, const char *, const char *, hesk_observer **);
static int32_t (*take_fn)(hesk_observer *, HeskObserverRecord *, int32_t, void *, uint32_t);
static int32_t (*status_fn)(hesk_observer *, HeskObserverStatus *, int32_t);
static int32_t (*reset_fn)(hesk_observer *);
static int32_t (*close_fn)(hesk_observer **);

static const char * kInfo = "/robot/info/robot_info";
static const char * kProfile = "/robot/info/robot_profile";
static const char * publisher_program;
/* Shared by the scenarios and overwritten by a successful take, so a payload has to be compared
   before the next take. Its size is the payload limit, so the longest accepted payload fits. */
static unsigned char payload[HESK_OBSERVER_MAX_PAYLOAD];

/* Exits at once on a missing export, so the scenarios can call the bound pointers without testing
   them for null. */
static void * lookup(void * lib, const char * name)
{
  void * f = dlsym(lib, name);
  if (!f) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return f;
}

/* Reads the wall clock, not a monotonic one, because the result is compared with the source
   timestamps in the records. */
static int64_t now_ns(void)
{
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_ms(int ms)
{
  /* tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns. */
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Starts the publisher with one argument, its mode. The path is used as given, without a PATH
   search. The caller gets the pid and must pass it to stop_publisher, which reaps the child. */
static pid_t start_publisher_with(const char * mode, char ** env)
{
  char * argv[] = {(char *)publisher_program, (char *)mode, NULL};
  pid_t pid;
  if (posix_spawn(&pid, publisher_program, NULL, NULL, argv, env) != 0) {
    fprintf(stderr, "cannot start %s\n", publisher_program);
    exit(1);
  }
  return pid;
}

static pid_t start_publisher(const char * mode)
{
  return start_publisher_with(mode, environ);
}

/* Asks with SIGTERM and polls 100 times at 50 ms, about 5 s, before SIGKILL and a blocking wait.
   The child is reaped on both paths, and when this returns its topics have no living publisher
   process behind them. */
static void stop_publisher(pid_t pid)
{
  int status;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) { return; }
    sleep_ms(50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

/* Used on the publisher ids in the status, where 24 zero bytes mean that no publisher is shown for
   that topic. */
static int all_zero(const uint8_t * b, int n)
{
  for (int i = 0; i < n; ++i) {
    if (b[i]) { return 0; }
  }
  return 1;
}

/* Linux lists one entry per thread of the process in this directory; the test on the first
   character skips "." and "..". Gives 0 when the directory cannot be opened. */
static int count_threads(void)
{
  int n = 0;
  DIR * d = opendir("/proc/self/task");
  struct dirent * e;
  while (d && (e = readdir(d))) {
    if (e->d_name[0] != '.') { ++n; }
  }
  if (d) { closedir(d); }
  return n;
}

static HeskObserverStatus status_of(hesk_observer * h, int32_t * result)
{
  HeskObserverStatus s = {0};
  /* A nonzero pattern goes in first, so a field the library leaves unwritten does not pass for a
     valid zero in checks such as error == 0 or an empty publisher id. */
  memset(&s, 0xAB, sizeof s);
  *result = status_fn(h, &s, (int32_t)sizeof s);
  return s;
}

/* Polls status until ready is `want` or the time is up. */
static int wait_ready(hesk_observer * h, int want, int timeout_ms)
{
  int32_t r;
  /* Time is counted in sleeps, not read from a clock. The <= gives at least one poll even for a
     timeout of 0; 10000 ms makes up to 501 polls. */
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    HeskObserverStatus s = status_of(h, &r);
    if (s.ready == want) { return 1; }
    sleep_ms(20);
  }
  return 0;
}

/* Polls status until both topics show their one publisher. */
static int wait_both_publishers(hesk_observer * h)
{
  int32_t r;
  for (int waited = 0; waited <= 10000; waited += 20) {
    HeskObserverStatus s = status_of(h, &r);
    /* Looks at the ids rather than at ready, because a refused pair shows both publishers while
       ready stays 0. */
    if (!all_zero(s.robot_info_gid, 24) && !all_zero(s.string_gid, 24)) { return 1; }
    sleep_ms(20);
  }
  return 0;
}

static void scenario_api(void)
{
  CHECK(abi_fn() == 1);
  /* The library's own figure and this program's compilation of the header must both match, so a
     layout change on either side shows up here. */
  CHECK(record_size_fn() == 64 && sizeof(HeskObserverRecord) == 64);
  CHECK(status_size_fn() == 72 && sizeof(HeskObserverStatus) == 72);
  CHECK(record_align_fn() == 8 && status_align_fn() == 8);

  hesk_observer * h = NULL;
  /* Relative topic names, an ABI number other than 1 and null arguments are refused with -1, and
     the handle stays null. */
  CHECK(open_fn(1, "robot/info/robot_info", kProfile, &h) == -1 && h == NULL);
  CHECK(open_fn(1, kInfo, "info/robot_profile", &h) == -1 && h == NULL);
  CHECK(open_fn(2, kInfo, kProfile, &h) == -1 && h == NULL);
  CHECK(open_fn(1, NULL, kProfile, &h) == -1 && h == NULL);
  CHECK(open_fn(1, kInfo, kProfile, NULL) == -1);
  /* This name is absolute, so it gets past the argument checks but fails when the observer is
     built: -3 instead of -1. */
  CHECK(open_fn(1, "/bad topic!", kProfile, &h) == -3 && h == NULL);
  /* Open must refuse a handle variable that is already in use instead of overwriting it. The value
     0x1 is just a marker that is compared afterwards. */
  hesk_observer * occupied = (hesk_observer *)0x1;
  CHECK(open_fn(1, kInfo, kProfile, &occupied) == -1 && occupied == (hesk_observer *)0x1);

  /* The baseline for the count after the loop: with five rounds, one thread left behind per close
     would raise it by five. */
  const int threads_before = count_threads();
  for (int round = 0; round < 5; ++round) {
    CHECK(open_fn(1, kInfo, kProfile, &h) == 0 && h != NULL);
    int32_t r;
    HeskObserverStatus s = status_of(h, &r);
    CHECK(
      r == 0 && s.abi == 1 && s.size == 72 && s.generation == 1 && s.ready == 0 && s.error == 0);
    CHECK(all_zero(s.robot_info_gid, 24) && all_zero(s.string_gid, 24));
    HeskObserverRecord rec;
    /* An empty queue gives 0, which is not an error. The record size must match exactly: 63 and 65
       are both refused. */
    CHECK(take_fn(h, &rec, 64, payload, sizeof payload) == 0);
    CHECK(take_fn(h, &rec, 63, payload, sizeof payload) == -1);
    CHECK(take_fn(h, &rec, 65, payload, sizeof payload) == -1);
    CHECK(take_fn(h, &rec, 64, NULL, 0) == -1);
    CHECK(take_fn(h, NULL, 64, payload, sizeof payload) == -1);
    CHECK(take_fn(NULL, &rec, 64, payload, sizeof payload) == -1);
    CHECK(status_fn(h, &s, 64) == -1 && status_fn(NULL, &s, 72) == -1);
    CHECK(status_fn(h, NULL, 72) == -1);
    CHECK(reset_fn(NULL) == -1);
    CHECK(reset_fn(h) == 0);
    s = status_of(h, &r);
    /* No publisher has been started, so the step from generation 1 to 2 comes from the reset. */
    CHECK(r == 0 && s.generation == 2);
    /* Close takes the address of the handle and sets it to null, which makes a second close a
       harmless 0. A null address, checked after the loop, is an error instead. */
    CHECK(close_fn(&h) == 0 && h == NULL);
    CHECK(close_fn(&h) == 0);
  }
  CHECK(close_fn(NULL) == -1);
  /* Every close joined the observer's thread and shut its context down. */
  CHECK(count_threads() == threads_before);
}

/* Takes records for up to timeout_ms; returns how many, and sets *saw_profile
 * when the string record with `profile` arrived. Checks every record. */
static int take_some(
  hesk_observer * h, int timeout_ms, const char * profile, int * saw_profile, int * saw_info)
{
  int n = 0;
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    HeskObserverRecord rec;
    int32_t r = take_fn(h, &rec, 64, payload, sizeof payload);
    if (r != 1) {
      /* Reached when take returned no record, so the wanted records end the loop only once the
         queue has been drained. With nothing wanted, the first empty take ends it. */
      if ((!profile || *saw_profile) && (!saw_info || *saw_info)) { break; }
      sleep_ms(10);
      continue;
    }
    ++n;
    int32_t sr;
    HeskObserverStatus s = status_of(h, &sr);
    CHECK(rec.abi == 1 && rec.size == 64);
    CHECK(rec.kind == 0 || rec.kind == 1);
    /* Status is read after the take, so this holds only while the publisher pair is stable; a
       generation change between the two calls would fail the check. */
    CHECK(rec.generation == s.generation);
    CHECK(rec.source_timestamp_ns > 0 && rec.received_timestamp_ns >= 0);
    CHECK(memcmp(rec.publisher_gid, rec.kind == 0 ? s.robot_info_gid : s.string_gid, 24) == 0);
    /* The string payload is the bare text without a terminator, so length and bytes are compared:
       "profile-1" arrives with payload_len 9. */
    if (
      rec.kind == 1 && profile && rec.payload_len == strlen(profile) &&
      memcmp(payload, profile, rec.payload_len) == 0) {
      *saw_profile = 1;
    }
    if (rec.kind == 0 && saw_info) {
      CHECK(rec.payload_len > 4);
      *saw_info = 1;
    }
  }
  return n;
}

static void scenario_pair(void)
{
  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  const pid_t pid = start_publisher("pair");
  CHECK(wait_ready(h, 1, 10000));
  int32_t r;
  HeskObserverStatus s = status_of(h, &r);
  /* The observer was opened first at generation 1; the pair appearing later is a graph change,
     which starts a new generation, hence > 1. */
  CHECK(
    r == 0 && s.generation > 1 && !all_zero(s.robot_info_gid, 24) && !all_zero(s.string_gid, 24));

  /* The profile was published once, before the observer saw the pair: it is
   * still delivered. */
  int saw_profile = 0, saw_info = 0;
  take_some(h, 5000, "profile-1", &saw_profile, &saw_info);
  CHECK(saw_profile);
  CHECK(saw_info);

  /* A payload buffer too small keeps the record queued. */
  HeskObserverRecord rec;
  /* Take gives 0 while the queue is empty, so this waits for the next RobotInfo sample, due every
     100 ms, to see -2. */
  for (int waited = 0; waited < 2000; waited += 10) {
    r = take_fn(h, &rec, 64, payload, 0);
    if (r == -2) { break; }
    sleep_ms(10);
  }
  CHECK(r == -2);
  /* The same answer a second time shows that the refused take removed nothing; the full-size
     buffer then receives the record. */
  CHECK(take_fn(h, &rec, 64, payload, 0) == -2);
  CHECK(take_fn(h, &rec, 64, payload, sizeof payload) == 1 && rec.payload_len > 0);

  /* Reset: a new generation; older samples never come back. */
  s = status_of(h, &r);
  const uint64_t before = s.generation;
  /* Read before the reset, so it is no later than the new generation's start; a record stamped
     earlier would be a leftover from before the reset. */
  const int64_t reset_at = now_ns();
  CHECK(reset_fn(h) == 0);
  s = status_of(h, &r);
  /* Reset empties the queue but keeps the pair: the publishers have not changed, so ready stays 1. */
  CHECK(r == 0 && s.generation == before + 1 && s.ready == 1);
  saw_info = 0;
  int dummy = 0;
  for (int waited = 0; waited < 3000 && !saw_info; waited += 10) {
    r = take_fn(h, &rec, 64, payload, sizeof payload);
    if (r == 1) {
      CHECK(rec.generation == before + 1);
      CHECK(rec.source_timestamp_ns >= reset_at);
      saw_info = rec.kind == 0;
    } else {
      sleep_ms(10);
    }
  }
  CHECK(saw_info);
  (void)dummy;

  /* A second observer opened while the publisher runs gets the latched
   * profile too. */
  hesk_observer * late = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &late) == 0);
  CHECK(wait_ready(late, 1, 10000));
  saw_profile = 0;
  /* With NULL for saw_info the loop waits for the profile alone; RobotInfo records that come in
     between are still checked. */
  take_some(late, 5000, "profile-1", &saw_profile, NULL);
  CHECK(saw_profile);
  CHECK(close_fn(&late) == 0 && late == NULL);

  /* The publisher goes: the pair is gone, a new generation, not ready. */
  s = status_of(h, &r);
  /* Read before the publisher stops, so the rise in generation can be tied to its departure. */
  const uint64_t running_generation = s.generation;
  stop_publisher(pid);
  CHECK(wait_ready(h, 0, 10000));
  s = status_of(h, &r);
  CHECK(s.generation > running_generation);
  /* The new generation emptied the queue, so samples of the departed pair are not handed out. */
  CHECK(take_fn(h, &rec, 64, payload, sizeof payload) == 0);
  CHECK(close_fn(&h) == 0);
}

static void scenario_refused_pair(const char * mode)
{
  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  const pid_t pid = start_publisher(mode);
  /* Both publishers appear in the status, but the pair is refused. */
  int32_t r;
  HeskObserverStatus s = {0};
  CHECK(wait_both_publishers(h));
  /* 50 rounds of 20 ms cover about one second, in which the publisher sends some ten RobotInfo
     samples; none may be queued, and a refused pair is not reported as an error. */
  for (int i = 0; i < 50; ++i) {
    HeskObserverRecord rec;
    s = status_of(h, &r);
    CHECK(r == 0 && s.ready == 0 && s.error == 0);
    CHECK(take_fn(h, &rec, 64, payload, sizeof payload) == 0);
    sleep_ms(20);
  }
  stop_publisher(pid);
  CHECK(close_fn(&h) == 0);
}

static void scenario_flood(void)
{
  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  const pid_t pid = start_publisher("flood");
  CHECK(wait_ready(h, 1, 10000));
  /* Nobody takes: the 33rd sample overflows the queue. */
  int32_t r = 0;
  HeskObserverStatus s = {0};
  for (int waited = 0; waited < 5000 && r != -4; waited += 20) {
    s = status_of(h, &r);
    if (r != -4) { sleep_ms(20); }
  }
  CHECK(r == -4 && s.error == -4 && s.ready == 0);
  HeskObserverRecord rec;
  /* Take reports the overflow as well, instead of handing out the samples queued before it. */
  CHECK(take_fn(h, &rec, 64, payload, sizeof payload) == -4);
  const uint64_t before = s.generation;
  CHECK(reset_fn(h) == 0);
  s = status_of(h, &r);
  CHECK(s.generation == before + 1);
  /* At one sample per 5 ms, 33 samples need only about 165 ms. */
  CHECK(r == 0 || r == -4); /* the flood may overflow again at once */
  if (r == 0) { CHECK(s.error == 0); }
  stop_publisher(pid);
  CHECK(close_fn(&h) == 0);
}

static void scenario_big(void)
{
  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  const pid_t pid = start_publisher("big");
  CHECK(wait_ready(h, 1, 10000));
  /* A payload of exactly the limit is delivered... */
  int got = 0;
  HeskObserverRecord rec;
  /* RobotInfo records arrive in between and are taken and passed over; only the string record ends
     the loop. */
  for (int waited = 0; waited < 5000 && !got; waited += 10) {
    int32_t r = take_fn(h, &rec, 64, payload, sizeof payload);
    if (r == 1 && rec.kind == 1) {
      CHECK(rec.payload_len == 65536);
      got = 1;
    } else if (r != 1) {
      sleep_ms(10);
    }
  }
  CHECK(got);
  /* ...one byte more is malformed: sticky -4 until reset. */
  int32_t r = 0;
  /* Taking must go on while waiting: at 10 RobotInfo samples per second, an untouched queue of 32
     would overflow after some 3 s and give the same -4 for another reason. */
  for (int waited = 0; waited < 6000 && r != -4; waited += 10) {
    r = take_fn(h, &rec, 64, payload, sizeof payload);
    if (r != -4) { sleep_ms(10); }
  }
  CHECK(r == -4);
  HeskObserverStatus s = status_of(h, &r);
  CHECK(r == -4 && s.error == -4 && s.ready == 0);
  CHECK(reset_fn(h) == 0);
  s = status_of(h, &r);
  CHECK(r == 0 && s.error == 0);
  stop_publisher(pid);
  CHECK(close_fn(&h) == 0);
}

/* A publisher whose clock lags: its samples are dropped, and the status must
 * not look healthy while nothing is delivered. */
static void scenario_lagging(void)
{
  const char * shim = getenv("LAGGING_CLOCK_SHIM");
  CHECK(shim != NULL);
  if (!shim) { return; }
  size_t n = 0;
  while (environ[n]) { ++n; }
  /* Room for the n inherited entries, the preload entry and the closing null pointer, which
     calloc's zeroing supplies. */
  char ** env = calloc(n + 2, sizeof(char *));
  char preload[4096];
  snprintf(preload, sizeof preload, "LD_PRELOAD=%s", shim);
  for (size_t i = 0; i < n; ++i) { env[i] = environ[i]; }
  /* Points into the local buffer, which therefore has to live until the child is spawned;
     free(env) later releases just the pointer array. */
  env[n] = preload;

  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  /* Only the child gets the shim, so the observer's clock stays right. The shim's lag of 10 s is
     well beyond the 1 s grace time. */
  const pid_t pid = start_publisher_with("pair", env);
  int32_t r;
  HeskObserverStatus s = {0};
  CHECK(wait_both_publishers(h));
  /* Drain what was accepted (the latched profile), then only lagging
   * samples arrive: after the grace time the status says not ready. */
  int held_back = 0;
  for (int waited = 0; waited < 6000 && !held_back; waited += 20) {
    HeskObserverRecord rec;
    /* The latched profile may carry an old source time, but a RobotInfo record here would mean
       that a lagging sample was accepted. */
    while (take_fn(h, &rec, 64, payload, sizeof payload) == 1) { CHECK(rec.kind == 1); }
    s = status_of(h, &r);
    /* The nonzero id tells this state from a publisher that has gone, and r == 0 tells it from a
       sticky error. */
    held_back = r == 0 && s.ready == 0 && !all_zero(s.robot_info_gid, 24);
    if (!held_back) { sleep_ms(20); }
  }
  CHECK(held_back);
  stop_publisher(pid);
  CHECK(close_fn(&h) == 0);
  free(env);
}

/* A refused pair whose clock lags: its samples all belong to an earlier
 * generation, so they are dropped without starting new generations. */
static void scenario_lagging_refused(void)
{
  const char * shim = getenv("LAGGING_CLOCK_SHIM");
  CHECK(shim != NULL);
  if (!shim) { return; }
  size_t n = 0;
  while (environ[n]) { ++n; }
  char ** env = calloc(n + 2, sizeof(char *));
  char preload[4096];
  snprintf(preload, sizeof preload, "LD_PRELOAD=%s", shim);
  for (size_t i = 0; i < n; ++i) { env[i] = environ[i]; }
  env[n] = preload;

  hesk_observer * h = NULL;
  CHECK(open_fn(1, kInfo, kProfile, &h) == 0);
  const pid_t pid = start_publisher_with("two_nodes", env);
  int32_t r;
  CHECK(wait_both_publishers(h));
  /* Lets the graph settle, so that generation changes caused by discovery are over before the
     first status is read. */
  sleep_ms(300);
  const HeskObserverStatus before = status_of(h, &r);
  /* Ten RobotInfo samples at 100 ms, every one of them old. */
  sleep_ms(1000);
  const HeskObserverStatus after = status_of(h, &r);
  CHECK(r == 0 && after.ready == 0 && after.error == 0);
  /* Dropping an old sample must not count as a change of the pair, or the generation would climb
     with the samples. */
  CHECK(after.generation == before.generation);
  stop_publisher(pid);
  CHECK(close_fn(&h) == 0);
  free(env);
}

/* POSIX's way to turn dlsym's object pointer into a function pointer. */
#define BIND(fn, name) (*(void **)(&(fn)) = lookup(lib, (name)))

/* Exit status 0 means the scenario passed, 1 a load failure or failed checks, 2 a wrong argument
   count or an unknown scenario. */
int main(int argc, char ** argv)
{
  if (argc != 4) {
    fprintf(stderr, "usage: observer_c_test <library> <publisher> <scenario>\n");
    return 2;
  }
  /* RTLD_NOW resolves the library's functions at load, so an unresolved one fails here and not in
     the middle of a scenario; RTLD_LOCAL keeps its symbols out of the global scope. */
  void * lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  publisher_program = argv[2];
  BIND(abi_fn, "hesk_observer_abi");
  BIND(record_size_fn, "hesk_observer_record_size");
  BIND(status_size_fn, "hesk_observer_status_size");
  BIND(record_align_fn, "hesk_observer_record_align");
  BIND(status_align_fn, "hesk_observer_status_align");
  BIND(open_fn, "hesk_observer_open");
  BIND(take_fn, "hesk_observer_take");
  BIND(status_fn, "hesk_observer_status");
  BIND(reset_fn, "hesk_observer_reset");
  BIND(close_fn, "hesk_observer_close");

  const char * scenario = argv[3];
  if (strcmp(scenario, "api") == 0) {
    scenario_api();
  } else if (strcmp(scenario, "pair") == 0) {
    scenario_pair();
  } else if (strcmp(scenario, "two_nodes") == 0 || strcmp(scenario, "wrong_type") == 0) {
    /* The scenario name doubles as the publisher's mode argument, so the two must stay spelled
       alike. */
    scenario_refused_pair(scenario);
  } else if (strcmp(scenario, "flood") == 0) {
    scenario_flood();
  } else if (strcmp(scenario, "big") == 0) {
    scenario_big();
  } else if (strcmp(scenario, "lagging") == 0) {
    scenario_lagging();
  } else if (strcmp(scenario, "lagging_refused") == 0) {
    scenario_lagging_refused();
  } else {
    fprintf(stderr, "unknown scenario %s\n", scenario);
    return 2;
  }
  /* The bound function pointers are invalid from here on, so this comes after the scenario has
     closed its observers. */
  dlclose(lib);
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("scenario %s passed\n", scenario);
  return 0;
}
