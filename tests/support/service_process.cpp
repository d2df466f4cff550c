#include "support/service_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace tidewire::testing {

std::string service_binary() { return TIDEWIRE_BINARY; }

unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool listens_on(pid_t pid, unsigned short port) {
  // The process's sockets, by inode...
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (!unreadable && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  if (inodes.empty()) return false;
  // ...and the listening sockets of the port: "sl local_address rem_address st ... inode".
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(wanted) && inodes.contains(inode)) return true;
    }
  }
  return false;
}

ServiceProcess::ServiceProcess(Options options) {
  if (options.working_directory) {
    scratch_dir_.clear();
  } else {
    char pattern[] = "/tmp/tidewire-process-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch_dir_ = pattern;
    options.working_directory = scratch_dir_;
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : options.environment) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = service_binary();
  std::vector<std::string> arg_strings{binary};
  if (options.open_file_limit) {
    const std::string limit = std::to_string(*options.open_file_limit);
    arg_strings = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--", binary};
    binary = arg_strings.front();
  }
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + binary);
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_into(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_into(fd, err_); });
}

ServiceProcess::~ServiceProcess() {
  if (!status_) {
    // The test did not see it end: it must stop cleanly on SIGINT, so that a crash during
    // the test or a sanitizer's report at exit fails the test.
    kill(pid_, SIGINT);
    const std::optional<int> status = wait_for_exit(std::chrono::seconds(10));
    auto tail = [](const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); };
    if (!status) {
      kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
      ADD_FAILURE() << "the service did not stop within 10 s of SIGINT:\n" << tail(standard_output());
    } else if (*status != 0) {
      ADD_FAILURE() << "the service stopped with status " << *status << ":\n"
                    << tail(standard_output()) << tail(standard_error());
    }
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (!scratch_dir_.empty()) std::filesystem::remove_all(scratch_dir_);
}

void ServiceProcess::read_into(int fd, std::string& sink) {
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

std::size_t ServiceProcess::output_count(const std::string& needle) const {
  const std::string out = standard_output();
  std::size_t n = 0;
  for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

std::size_t ServiceProcess::peak_resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

void ServiceProcess::send_signal(int signal) {
  if (!status_) kill(pid_, signal);
}

std::optional<int> ServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

bool ServiceProcess::wait_until_listening(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (listens_on(pid_, port)) return true;
    if (wait_for_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (standard_output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServiceProcess::standard_output() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ServiceProcess::standard_error() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace tidewire::testing
