// .env files: the parser stops at the first malformed line, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    return std::nullopt;
  };
  (void)tidewire::parse_dotenv(text, lookup);
  return 0;
}
