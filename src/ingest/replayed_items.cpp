/*
 * Rebuilds a page's items in up to two passes and publishes nothing. The first pass makes each
 * message's items from its own headers and body plus one fact, whether an event was stored from
 * its offset, and notes the messages that could also use a chain read. The second pass fetches
 * those reads for one range of offsets and makes just those messages again. Building an item never
 * touches the store, so a message can be made twice without side effects. The result stays
 * parallel to the page: a message that yields nothing keeps an empty entry.
 */
#include "ingest/replayed_items.hpp"

#include <map>
#include <set>

#include "common/json/json_document.hpp"
#include "common/shared_structs/checkpoint_event.hpp"
#include "common/shared_structs/data_envelope.hpp"
#include "fleet/broadcast_seal.hpp"
#include "fleet/stream_place.hpp"
#include "ingest/delivery_handler.hpp"
#include "models/camel_case_keys.hpp"
#include "models/os_event_payload.hpp"
#include "models/otel_event_view.hpp"
#include "models/sse_notification.hpp"

namespace tidewire {
namespace {

fleet::MadeItem all_events_item(const MongodbOsEventPayload& document, bool broadcast = false) {
  OsEventPayload item = all_events_item_of(document);
  // A broadcast's keys are renamed once more, as its live item's are.
  if (broadcast) rename_keys_to_camel_case(item.payload);
  return fleet::MadeItem{StreamKind::all_events, "", item.to_json_text()};
}

/// The items of one message, given whether an event was stored from its place and the
/// chain read kept for it; `wants_chain_read` is set when it is a program event whose
/// deposit comes from a chain read.
std::vector<fleet::MadeItem> items_of(const AppConfig& config, const amqp::Delivery& delivery,
                                      const fleet::StreamPlace& place, bool stored_here,
                                      const FleetRecords::ChainRead* chain_read, bool& wants_chain_read) {
  std::vector<fleet::MadeItem> items;
  // A body shorter than its declared size, say 100 bytes held of 250, is incomplete and gives no
  // items.
  if (delivery.body.size() < delivery.body_size) return items;
  if (!delivery.own_headers.empty()) {
    // Headers alone don't make a broadcast: a message whose seal isn't accepted goes on to be
    // parsed as a checkpoint event.
    if (std::optional<fleet::SealedBroadcast> broadcast =
            fleet::sealed_broadcast(delivery.own_headers, delivery.body, config.broadcast_token)) {
      Result<json::JsonDocument> parsed = json::parse_json_document(delivery.body);
      if (!parsed || !stored_here) return items;
      MongodbOsEventPayload document =
          MongodbOsEventPayload::create(std::move(parsed->value), "broadcast:" + broadcast->id);
      document.event_created_at_ms = broadcast->created_at_ms;
      items.push_back(all_events_item(document, true));
      return items;
    }
  }
  Result<GenericOtelEventPayload> event = parse_checkpoint_event(delivery.body);
  if (!event || !event->attributes) return items;
  switch (event->event_payload_publishing_source) {
    case EventPayloadPublishingSource::IntentEngine: {
      Result<MinimalIntentEngineEventAttributes> attributes =
          parse_event_attributes<MinimalIntentEngineEventAttributes>(*event);
      // Both items of this case depend on the stored event, the notification included.
      if (!attributes || !stored_here) return items;
      // The event and its attributes are moved from here, so the document below is built from the
      // notification; the other cases still need the event and pass it by reference.
      NotificationMessage notification =
          NotificationMessage::from_intent_engine_event_payload(std::move(*event), std::move(*attributes));
      MongodbOsEventPayload document =
          MongodbOsEventPayload::create(notification.to_json_value(), fleet::place_key(place));
      items.push_back(fleet::MadeItem{StreamKind::request, notification.request_account_address,
                                      notification.to_json_text()});
      items.push_back(all_events_item(document));
      return items;
    }
    case EventPayloadPublishingSource::DepositIndexer: {
      Result<DepositIndexerEventAttributes> attributes = parse_event_attributes<DepositIndexerEventAttributes>(*event);
      if (!attributes) return items;
      // Made before the stored check: a deposit goes out even when no event was stored from this
      // place, which is why a replay of deposits alone can skip that look-up.
      DepositMessage deposit = DepositMessage::from_deposit_indexer_event_payload(*event, *attributes);
      items.push_back(fleet::MadeItem{StreamKind::deposit, deposit.zephyx_account_address, deposit.to_json_text()});
      if (stored_here) {
        items.push_back(all_events_item(MongodbOsEventPayload::create(
            OtelEventView::from_payload(*event).to_json_value(), deposit_event_key(*attributes))));
      }
      return items;
    }
    case EventPayloadPublishingSource::ZephyxProgramIndexer: {
      Result<DataEnvelope> envelope = parse_event_attributes<DataEnvelope>(*event);
      if (!envelope) return items;
      const auto* bridge = std::get_if<DataBridgeInstructions>(&envelope->instructions);
      if (bridge == nullptr) return items;
      // The address may be absent; the all-events item is still made, with its key computed from
      // the empty optional.
      const std::optional<std::string> address =
          bridge->get_request_pda_str(envelope->accounts, config.claim_marker_address);
      if (stored_here) {
        items.push_back(all_events_item(MongodbOsEventPayload::create(
            OtelEventView::from_payload(*event).to_json_value(), program_event_key(*envelope, address))));
      }
      // Set whether or not a chain read was passed in, so the second pass sets it again and the
      // caller ignores it.
      wants_chain_read = bridge->member == DataBridgeInstruction::Deposit && address.has_value();
      // A kept chain read with empty JSON gave no deposit, so it adds no item.
      if (chain_read != nullptr && !chain_read->json.empty()) {
        items.push_back(fleet::MadeItem{StreamKind::deposit, chain_read->key, chain_read->json});
      }
      return items;
    }
  }
  return items;
}

}  // namespace

// Every delivery must carry its stream offset and the page must be in ascending order, since its
// ends are used as range bounds. A failed store read fails the whole page, never returning part of
// it.
Result<std::vector<std::vector<fleet::MadeItem>>> replayed_items_blocking(
    const AppConfig& config, FleetRecords& records, const std::string& epoch,
    const std::vector<amqp::Delivery>& page, const fleet::StreamReplays::WantedKinds& wanted) {
  std::vector<std::vector<fleet::MadeItem>> made;
  if (page.empty()) return made;
  const std::int64_t first = *page.front().stream_offset;
  const std::int64_t last = *page.back().stream_offset;
  // Which events were stored from these places matters to all-events items and
  // notifications only; the chain reads to deposits only.
  Result<std::set<std::int64_t>> stored = std::set<std::int64_t>{};
  // When neither kind is wanted the set stays empty, so every message counts as not stored and its
  // all-events items and notifications are left out.
  if (wanted[static_cast<std::size_t>(StreamKind::all_events)] || wanted[static_cast<std::size_t>(StreamKind::request)]) {
    stored = records.stored_offsets_blocking(epoch, first, last);
    if (!stored) return std::move(stored).error();
  }
  made.reserve(page.size());
  std::vector<std::size_t> chain_deposits;  // the messages whose deposit is a chain read's
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::int64_t offset = *page[i].stream_offset;
    bool wants_chain_read = false;
    made.push_back(items_of(config, page[i], fleet::StreamPlace{epoch, offset}, stored->count(offset) > 0, nullptr,
                            wants_chain_read));
    if (wants_chain_read) chain_deposits.push_back(i);
  }
  // The chain reads kept for the page's program events, read only when there are some and
  // deposits are wanted; those messages' items are made again with them.
  if (chain_deposits.empty() || !wanted[static_cast<std::size_t>(StreamKind::deposit)]) return made;
  // Indexes were collected in page order, so front and back bound the range: for a page starting
  // at offset 100 without gaps, indexes 2, 5 and 7 ask for 102 to 107 in one read.
  Result<std::map<std::int64_t, FleetRecords::ChainRead>> reads = records.chain_reads_blocking(
      epoch, *page[chain_deposits.front()].stream_offset, *page[chain_deposits.back()].stream_offset);
  if (!reads) return std::move(reads).error();
  for (const std::size_t i : chain_deposits) {
    const std::int64_t offset = *page[i].stream_offset;
    auto read = reads->find(offset);
    // Nothing was kept for this place: the items of the first pass stand.
    if (read == reads->end()) continue;
    bool wants_chain_read = false;
    // Replaces the first pass's items instead of appending, so the all-events item isn't doubled
    // and still comes before the deposit.
    made[i] = items_of(config, page[i], fleet::StreamPlace{epoch, offset}, stored->count(offset) > 0, &read->second,
                       wants_chain_read);
  }
  return made;
}

}  // namespace tidewire
