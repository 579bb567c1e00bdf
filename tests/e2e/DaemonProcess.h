// A daemon run as a child process for end-to-end tests: started with its arguments, waited on
// until it says where it listens, and stopped with SIGTERM. A thread of the object reads the
// child's stdout and stderr all the while it runs, so a chatty child never blocks on a full pipe
// however long its caller leaves it alone. Used from one thread (besides that reader).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();  // stops the process when it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Start and Run may be called again once the last process has ended (output() then holds
  // only the new one's).
  // Starts `argv` and waits up to `timeoutMs` for a stdout line holding "listening on", from
  // which the port is taken. False (with output() holding what it printed) when the process
  // ended or stayed silent.
  bool Start(const std::vector<std::string>& argv, int timeoutMs = 10000);
  // Runs `argv` to its end (at most `timeoutMs`); returns its exit status, or -1 when it did not
  // end in time or ended by a signal.
  int Run(const std::vector<std::string>& argv, int timeoutMs = 10000);
  // SIGTERM, then waits up to `timeoutMs`; returns the exit status, or -1 (it was killed).
  int Stop(int timeoutMs = 10000);
  // Starts `argv` without waiting for anything.
  bool Launch(const std::vector<std::string>& argv) { return Spawn(argv); }
  // Sends `signal` to the running process.
  void Signal(int signal);
  // Waits up to `timeoutMs` until stdout, from byte `from` on, holds `text`; false when it
  // does not (the process ended, or stayed silent).
  bool WaitForOutput(const std::string& text, size_t from = 0, int timeoutMs = 10000);
  // How much the process printed on stdout so far (an offset for WaitForOutput).
  size_t StdoutSize();
  // Waits up to `timeoutMs` for the process to end on its own; its exit status, or -1 (it was
  // killed, or ended by a signal).
  int WaitForExit(int timeoutMs = 10000) { return WaitExit(timeoutMs); }

  // Extra environment entries ("NAME=value") for the processes started from now on.
  void SetEnvironment(std::vector<std::string> environment) { environment_ = std::move(environment); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the process printed so far on stdout and stderr (stderr after "\n--stderr--\n").
  std::string output();

 private:
  // One of the child's output pipes: the read end and what came through it.
  struct Pipe {
    int fd = -1;
    bool ended = false;  // the child's side is closed (or the read failed)
    std::string text;
  };

  bool Spawn(const std::vector<std::string>& argv);
  // The reader's body: drains both pipes until they end or StopReading wakes it.
  void ReadUntilEnd();
  // Appends what the pipes hold right now. Requires lock_ held.
  void DrainLocked();
  // Waits until `done()` holds (under lock_), both pipes ended, or `timeoutMs` passed; whether
  // `done()` holds.
  template <typename Done>
  bool WaitUntil(Done done, int timeoutMs);
  // Ends the reader and closes the pipes of the last process.
  void StopReading();
  int WaitExit(int timeoutMs);

  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> environment_;
  std::mutex lock_;                // guards out_ and err_
  std::condition_variable grew_;   // a pipe brought more, or ended
  Pipe out_, err_;
  std::thread reader_;
  int wake_[2] = {-1, -1};  // written by StopReading to end the reader
};

// The programs and files of the build that the end-to-end runs use.
inline std::string KwmdPath() { return KWMD_PATH; }
inline std::string SampleServicedPath() { return SAMPLE_SERVICED_PATH; }
inline std::string KwmRegisterPath() { return KWM_REGISTER_PATH; }
inline std::string SampleDescriptorPath() { return SAMPLE_DESCRIPTOR_PATH; }

}  // namespace e2e
