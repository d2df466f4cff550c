#pragma once
/// What the instances of a fleet sent for the messages of a page of its stream, made again
/// for resuming clients whose items the channels no longer hold: the same items, with the
/// same keys and bytes as the consumer made them (an event's receipt time is the replay's),
/// from what the fleet kept: an all-events item (and a notification) for each message whose
/// event was stored from its place, the deposit of every deposit-indexer event, and the
/// deposit of a program event when the chain read kept for its place gave one.

#include <string>
#include <vector>

#include "common/amqp/amqp_connection.hpp"
#include "common/result.hpp"
#include "fleet/stream_replays.hpp"
#include "settings/config.hpp"
#include "store/fleet_records.hpp"

namespace tidewire {

/// The items of each message of `page` (read from `epoch`), in order, of the kinds
/// `wanted` at least; reads the store (only what those kinds need).
Result<std::vector<std::vector<fleet::MadeItem>>> replayed_items_blocking(
    const AppConfig& config, FleetRecords& records, const std::string& epoch,
    const std::vector<amqp::Delivery>& page, const fleet::StreamReplays::WantedKinds& wanted);

}  // namespace tidewire
