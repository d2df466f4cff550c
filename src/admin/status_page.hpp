#pragma once
/// `GET /` of the admin listener: a small page for people, that shows the live figures of
/// `/metrics`, the readiness of `/ready` and the last events of the service's `/events`.

#include <cstdint>
#include <string>

namespace tidewire::admin {

/// The page; its `/events` connection goes to `events_port` on the host it was loaded from.
std::string status_page(std::uint16_t events_port);

}  // namespace tidewire::admin
