// What the processes of a benchmark spend on its calls: CPU time and context switches, read from
// /proc and summed over every thread of each process, and a recorder of where the switches come
// from (perf's scheduler events with call graphs, summarised by bench/e2e/switch_profile.py).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2ebench {

// CPU time (user + system) the process has used, its ended threads included, in microseconds.
inline double CpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks * 1e6 / sysconf(_SC_CLK_TCK);
}

// The numbers after each of `keys` in a /proc status file, read in one pass; 0 for a key that is
// not there.
inline std::vector<long> StatusFields(const std::string& path,
                                      std::initializer_list<const char*> keys) {
  std::vector<long> numbers(keys.size(), 0);
  std::ifstream status(path);
  for (std::string line; std::getline(status, line);) {
    size_t i = 0;
    for (const char* key : keys) {
      const size_t length = std::strlen(key);
      if (line.compare(0, length, key) == 0) numbers[i] = std::atol(line.c_str() + length);
      ++i;
    }
  }
  return numbers;
}

// The number after `key` in a /proc status file; 0 when it is not there.
inline long StatusField(const std::string& path, const char* key) {
  return StatusFields(path, {key})[0];
}

// The number after `key` in /proc/PID/status; 0 when it is not there.
inline long ProcessStatusField(pid_t pid, const char* key) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", key);
}

// The thread ids of a process.
inline std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return threads;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') threads.push_back(std::atoi(entry->d_name));
  }
  closedir(tasks);
  return threads;
}

// `pid` and its child processes (nginx's master and its workers).
inline std::vector<pid_t> WithChildren(pid_t pid) {
  std::vector<pid_t> pids = {pid};
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    const pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    if (ProcessStatusField(candidate, "PPid:") == pid) {
      pids.push_back(candidate);
    }
  }
  closedir(proc);
  return pids;
}

// A reading of a group of processes: CPU time of each, and the context switches of each thread
// (a thread's counts are its own; those of threads that end during a run are lost with them).
struct UsageReading {
  double cpuUs = 0;
  std::map<pid_t, std::pair<long, long>> switches;  // thread -> voluntary, involuntary
};

inline void ReadCpu(const std::vector<pid_t>& pids, UsageReading& reading) {
  for (pid_t pid : pids) reading.cpuUs += CpuMicros(pid);
}

// Walks every thread: tens of milliseconds for a process of a thousand threads.
inline void ReadSwitches(const std::vector<pid_t>& pids, UsageReading& reading) {
  for (pid_t pid : pids) {
    for (pid_t tid : ThreadsOf(pid)) {
      const std::vector<long> counts = StatusFields(
          "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status",
          {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"});
      reading.switches[tid] = {counts[0], counts[1]};
    }
  }
}

// What a group of processes spent per call of a run.
struct CallCost {
  double cpuUs = 0;        // user + system time
  double voluntary = 0;    // context switches: the thread waited
  double involuntary = 0;  // ... it was preempted
  double switches() const { return voluntary + involuntary; }
};

inline CallCost CostPerCall(const UsageReading& before, const UsageReading& after, size_t calls) {
  CallCost cost;
  if (calls == 0) return cost;
  long voluntary = 0, involuntary = 0;
  for (const auto& thread : after.switches) {
    auto earlier = before.switches.find(thread.first);
    const std::pair<long, long> base =
        earlier != before.switches.end() ? earlier->second : std::pair<long, long>(0, 0);
    voluntary += thread.second.first - base.first;
    involuntary += thread.second.second - base.second;
  }
  cost.cpuUs = (after.cpuUs - before.cpuUs) / calls;
  cost.voluntary = static_cast<double>(voluntary) / calls;
  cost.involuntary = static_cast<double>(involuntary) / calls;
  return cost;
}

// Records the scheduler's switches and wake-ups of the machine, with call graphs, into a perf
// data file while it is enabled (the whole machine: perf would open events for each thread of a
// process it follows, and kwmd's Thrift pool alone has a thousand; the notes beside the file
// say which processes are which). perf starts with its events off and is switched through its
// control fifo, so that only the measured window is recorded. Inactive when perf cannot run.
class SwitchRecorder {
 public:
  explicit SwitchRecorder(const std::string& path) {
    control_ = path + ".ctl";
    ack_ = path + ".ack";
    unlink(control_.c_str());
    unlink(ack_.c_str());
    if (mkfifo(control_.c_str(), 0600) != 0 || mkfifo(ack_.c_str(), 0600) != 0) return;
    const std::string control = "fifo:" + control_ + "," + ack_;
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      dup2(quiet, 2);
      execlp("perf", "perf", "record", "-q", "-e", "sched:sched_switch", "-e",
             "sched:sched_waking", "-g", "-D", "-1", "--control", control.c_str(), "-a",
             "-o", path.c_str(), nullptr);
      _exit(127);
    }
    // perf opens both fifos as it starts; a perf that cannot run leaves the recorder inactive.
    for (int waitedMs = 0; pid_ > 0 && waitedMs < 10000; waitedMs += 10) {
      controlFd_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK);
      if (controlFd_ >= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) break;
      usleep(10000);
    }
    if (controlFd_ < 0) {
      std::fprintf(stderr, "perf did not start: no switch profile\n");
      return;
    }
    fcntl(controlFd_, F_SETFL, 0);
    ackFd_ = open(ack_.c_str(), O_RDONLY);
  }
  ~SwitchRecorder() {
    if (controlFd_ >= 0) close(controlFd_);
    if (ackFd_ >= 0) close(ackFd_);
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
    }
    unlink(control_.c_str());
    unlink(ack_.c_str());
  }
  SwitchRecorder(const SwitchRecorder&) = delete;
  SwitchRecorder& operator=(const SwitchRecorder&) = delete;

  void Enable() { Command("enable"); }
  void Disable() { Command("disable"); }

 private:
  // Sends a command and waits for perf's acknowledgement.
  void Command(const char* command) {
    if (controlFd_ < 0 || ackFd_ < 0) return;
    const std::string line = std::string(command) + "\n";
    // A perf that ended has closed its fifo: no SIGPIPE for the benchmark, only no profile.
    signal(SIGPIPE, SIG_IGN);
    if (write(controlFd_, line.data(), line.size()) < 0) return;
    char ack[8];
    if (read(ackFd_, ack, sizeof ack) < 0) return;
  }

  pid_t pid_ = -1;
  std::string control_, ack_;
  int controlFd_ = -1, ackFd_ = -1;
};

// The median and the range of a set of figures, one per round.
struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  spread.low = values.front();
  spread.high = values.back();
  return spread;
}

// "median (low-high)" with `format` for each figure.
inline std::string SpreadText(const Spread& spread, const char* format = "%.0f") {
  char median[32], low[32], high[32];
  std::snprintf(median, sizeof median, format, spread.median);
  std::snprintf(low, sizeof low, format, spread.low);
  std::snprintf(high, sizeof high, format, spread.high);
  return std::string(median) + " (" + low + "-" + high + ")";
}

}  // namespace e2ebench
