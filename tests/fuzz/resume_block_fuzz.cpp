// Blocks of the resume log as read back from the store: the reader refuses a faulty block
// whole and never reads past its end; a block it accepts packs again to the same bytes;
// the same bytes as a stored (compressed) block decompress within the bound or are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/resume_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string packed_again;
  auto read = tidewire::resume_block::for_each_item(
      bytes, [&](const tidewire::resume_block::ItemView& item) { tidewire::resume_block::append_item(packed_again, item); });
  if (read && packed_again != bytes) std::abort();
  if (!read && !packed_again.empty()) std::abort();
  tidewire::Result<std::string> unpacked = tidewire::resume_block::decompress(bytes);
  if (unpacked && unpacked->size() > tidewire::resume_block::max_packed_bytes) std::abort();
  return 0;
}
