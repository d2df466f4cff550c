#include "admin/readiness.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/json_writer.hpp"
#include "common/log_targets.hpp"
#include "common/logging.hpp"
#include "state/build_info.hpp"
#include "store/mongodb_client.hpp"

namespace tidewire::admin {

PeerHealth peer_health_of(const ServiceStatus& status, std::int64_t now_ms) {
  const std::int64_t answered = status.store_answered_ms.load();
  return PeerHealth{
      .broker_connected = status.broker_connected.load(),
      .store_answering = answered != 0 &&
                         now_ms - answered <= std::chrono::milliseconds(store_answer_max_age).count() &&
                         !status.store_login_refused.load(),
      .stopping = status.stopping.load(),
  };
}

Readiness readiness_of(const ServiceStatus& status, std::int64_t now_ms) {
  const std::int64_t answered = status.store_answered_ms.load();
  const auto [broker, store, stopping] = peer_health_of(status, now_ms);
  const bool catching_up = status.catching_up.load();
  const bool ready = broker && store && !stopping && !catching_up;
  boost::json::object body;
  body["ready"] = ready;
  body["broker_connected"] = broker;
  if (answered != 0) {
    body["store_answered_seconds_ago"] = static_cast<double>(now_ms - answered) / 1000.0;
  } else {
    body["store_answered_seconds_ago"] = nullptr;
  }
  boost::json::array missing;
  if (!broker) missing.emplace_back("broker");
  if (!store) missing.emplace_back("store");
  if (stopping) missing.emplace_back("stopping");
  if (catching_up) missing.emplace_back("catching-up");
  body["missing"] = std::move(missing);
  body["version"] = build_version();
  body["commit"] = build_commit();
  return Readiness{ready, json::to_json_text(body)};
}

StorePinger::StorePinger(std::shared_ptr<MongoDbClient> store, std::shared_ptr<ServiceStatus> status,
                         std::chrono::milliseconds period)
    : store_(std::move(store)), status_(std::move(status)), period_(period) {
  thread_ = std::thread([this] { run(); });
}

StorePinger::~StorePinger() {
  stop(std::chrono::milliseconds::max());
  thread_.join();
}

bool StorePinger::stop(std::chrono::milliseconds grace) {
  request_stop();
  if (grace == std::chrono::milliseconds::max()) {
    std::unique_lock lock(mutex_);
    stop_requested_.wait(lock, [this] { return finished_; });
    return true;
  }
  return wait_stopped(std::chrono::steady_clock::now() + grace);
}

void StorePinger::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  stop_requested_.notify_all();
}

bool StorePinger::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return stop_requested_.wait_until(lock, deadline, [this] { return finished_; });
}

void StorePinger::run() {
  static const auto logger = logging::logger_for(log_targets::readiness);
  bool answering = true;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    Result<void> ping = store_->ping_blocking();
    if (ping) status_->store_answered_ms.store(ServiceStatus::now_ms());
    // Told once per change, not at every ping.
    if (!ping && answering) logger->warn("The store does not answer pings: {}", ping.error().message);
    if (ping && !answering) logger->info("The store answers pings again");
    answering = static_cast<bool>(ping);
    lock.lock();
    stop_requested_.wait_for(lock, period_, [this] { return stopping_; });
  }
  finished_ = true;
  stop_requested_.notify_all();
}

}  // namespace tidewire::admin
