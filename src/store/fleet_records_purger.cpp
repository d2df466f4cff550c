#include "store/fleet_records_purger.hpp"

#include "common/log_targets.hpp"
#include "common/logging.hpp"

namespace tidewire {
namespace {

/// How long a stop waits for the round of a purge under way.
constexpr std::chrono::seconds stop_longest{2};

auto logger() {
  static const auto instance = logging::logger_for(log_targets::amqp_consumer);
  return instance;
}

}  // namespace

FleetRecordsPurger::FleetRecordsPurger(std::shared_ptr<FleetRecords> records) : records_(std::move(records)) {}

FleetRecordsPurger::~FleetRecordsPurger() {
  purger_.request_stop();
  purger_.wait_idle(std::chrono::steady_clock::now() + stop_longest);
}

void FleetRecordsPurger::purge(std::string epoch, std::int64_t live_since_ms,
                               std::optional<std::int64_t> chain_reads_before_ms) {
  if (purging_.exchange(true)) return;
  purger_.post([this, epoch = std::move(epoch), live_since_ms, chain_reads_before_ms] {
    if (!purger_.stopping()) {
      Result<std::int64_t> purged =
          records_->purge_claims_blocking(epoch, live_since_ms, [this] { return purger_.stopping(); });
      if (!purged) {
        logger()->warn("Failed to purge the records of where events of the event stream were stored from: {}",
                       purged.error().message);
      }
    }
    if (chain_reads_before_ms && !purger_.stopping()) {
      if (Result<std::int64_t> gone =
              records_->purge_chain_reads_blocking(*chain_reads_before_ms, [this] { return purger_.stopping(); });
          !gone) {
        logger()->warn("Failed to purge the chain reads kept for replays: {}", gone.error().message);
      }
    }
    purging_.store(false);
  });
}

}  // namespace tidewire
