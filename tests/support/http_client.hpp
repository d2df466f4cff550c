#pragma once
// A small blocking HTTP/1.1 client for tests.

#include <map>
#include <string>

namespace tidewire::testing {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lowercase
  std::string body;
};

/// Sends one request to 127.0.0.1:port and reads the whole reply (Connection: close).
HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {},
                       const std::string& body = {});

/// The status of a GET of `target`; 0 when the connection ends without an answer (as at
/// the connection cap).
unsigned http_status(unsigned short port, const std::string& target);

}  // namespace tidewire::testing
