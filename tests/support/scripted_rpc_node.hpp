#pragma once
// A chain node stand-in for tests: an HTTP/1.1 server on loopback that answers each POST
// with the next scripted answer and records what it was sent.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tidewire::testing {

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Wait this long before answering (for time-outs).
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
};

class ScriptedRpcNode {
 public:
  ScriptedRpcNode();
  ~ScriptedRpcNode();

  std::string url() const;
  unsigned short port() const { return port_; }
  /// Answers are used in order; with none left the node answers 500.
  void push(ScriptedAnswer answer);
  /// A 200 answer with `{"jsonrpc":"2.0","result":<result_json>,"id":<id>}`.
  void push_result(const std::string& result_json, int id = 0);
  std::vector<RecordedRequest> requests() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;
  };

  boost::asio::io_context io_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace tidewire::testing
