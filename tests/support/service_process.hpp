#pragma once
// The real `tidewire` binary as a child process, with its output collected.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tidewire::testing {

class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    /// The child's whole environment is PATH and HOME plus these.
    std::map<std::string, std::string> environment;
    /// Working directory; a fresh empty one when not given.
    std::optional<std::filesystem::path> working_directory;
    /// Soft and hard limit of open files, when not the test's own.
    std::optional<unsigned> open_file_limit;
  };

  explicit ServiceProcess(Options options);
  /// Unless the test saw it end, stops the process with SIGINT and fails the test when it
  /// does not end with status 0 within 10 s.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void send_signal(int signal);
  pid_t pid() const { return pid_; }
  /// The most resident memory the process has had so far (VmHWM), in KiB.
  std::size_t peak_resident_kib() const;
  /// The exit status, once the process has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  /// How often standard output holds `needle` so far.
  std::size_t output_count(const std::string& needle) const;
  /// Waits until standard output holds `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  /// Waits until this process itself listens on TCP `port` (another program's listener on
  /// the port does not count); false when it ends first or `timeout` passes.
  bool wait_until_listening(unsigned short port, std::chrono::milliseconds timeout);

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  void read_into(int fd, std::string& sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  std::filesystem::path scratch_dir_;
};

/// The path of the service binary under test.
std::string service_binary();
/// A TCP port that was free a moment ago on 127.0.0.1.
unsigned short free_port();
/// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout);
/// Whether process `pid` holds a socket listening on TCP `port` (IPv4 or IPv6).
bool listens_on(pid_t pid, unsigned short port);

}  // namespace tidewire::testing
