#pragma once
/// Keeping credentials out of logs and error texts.

#include <string>
#include <string_view>

namespace tidewire {

/// Replaces the user-info part of every URL in `text` ("scheme://user:secret@host") by
/// "***", so that "amqp://guest:pw@host/" becomes "amqp://***@host/".
std::string redact_url_credentials(std::string_view text);

}  // namespace tidewire
