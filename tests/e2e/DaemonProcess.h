// A daemon run as a child process for end-to-end tests: started with its arguments, waited on
// until it says where it listens, and stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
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
  bool Spawn(const std::vector<std::string>& argv);
  // Reads what is available from the pipes, waiting at most `timeoutMs`; false when both
  // pipes are at their end.
  bool Pump(int timeoutMs);
  int WaitExit(int timeoutMs);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
  int port_ = 0;
  std::vector<std::string> environment_;
};

// The programs and files of the build that the end-to-end runs use.
inline std::string KwmdPath() { return KWMD_PATH; }
inline std::string SampleServicedPath() { return SAMPLE_SERVICED_PATH; }
inline std::string KwmRegisterPath() { return KWM_REGISTER_PATH; }
inline std::string SampleDescriptorPath() { return SAMPLE_DESCRIPTOR_PATH; }

}  // namespace e2e
