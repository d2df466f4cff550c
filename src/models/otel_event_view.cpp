#include "models/otel_event_view.hpp"

#include "common/json/json_writer.hpp"

namespace tidewire {

OtelEventView OtelEventView::from_payload(const GenericOtelEventPayload& payload) {
  return OtelEventView{payload.event_payload_publishing_source, payload.attributes};
}

boost::json::value OtelEventView::to_json_value() const {
  boost::json::object out;
  out.reserve(2);
  out["source"] = wire_form(source);
  out["attributes"] = attributes ? *attributes : boost::json::value(nullptr);
  return out;
}

std::string OtelEventView::to_json_text() const { return json::to_json_text(to_json_value()); }

}  // namespace tidewire
