#pragma once
/// `GET /` of the admin listener: a small page for people, that shows the live figures of
/// `/metrics`, the readiness of `/ready` and the last events of the service's `/events`.

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewire::admin {

/// The page; its `/events` connection goes to `events_port` on the host it was loaded from.
std::string status_page(std::uint16_t events_port);
/// The page's style sheet (`GET /status.css`) and script (`GET /status.js`).
std::string_view status_page_style();
std::string_view status_page_script();
/// The Content-Security-Policy of the page loaded from `host` (a checked Host name or IP
/// literal, without its port): its own resources, and its `/events` connection.
std::string status_page_policy(std::string_view host, std::uint16_t events_port);

}  // namespace tidewire::admin
