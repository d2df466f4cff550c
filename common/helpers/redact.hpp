#pragma once
/// Keeping credentials out of logs and error texts.

#include <string>
#include <string_view>

namespace tidewire {

/// Replaces the user-info part of every URL in `text` ("scheme://user:secret@host") by
/// "***", so that "amqp://guest:pw@host/" becomes "amqp://***@host/". A password may hold
/// an unescaped '/', '?' or '#': the user-info ends at the last '@' of the URL, so that a
/// URL with an '@' in its path or query loses a little more than its user-info, never less.
std::string redact_url_credentials(std::string_view text);

/// Scheme, host and port of a URL ("https://node.example:8899"), for URLs whose path or
/// query may carry a key (chain nodes: "https://node.example/v2/<key>"). Anything that
/// is not "scheme://..." gives "<url>".
std::string url_origin(std::string_view url);

}  // namespace tidewire
