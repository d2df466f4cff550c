#pragma once
/// The items of one document of the resume log, packed into one binary field. A store that
/// pays for every document and every field it reads (FerretDB parses each one) then reads
/// a block of hundreds of items for about the price of one document; compressed, since it
/// also pays for every byte.
///
/// Each item is: sequence number (8 bytes), time in ms (8), then the key, the source and
/// the JSON, each as a 4-byte length and its bytes; numbers little-endian. The field holds
/// the items as one zstd frame.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tidewire::resume_block {

/// One item of a block; its texts are views into the block's bytes.
struct ItemView {
  std::uint64_t seq = 0;
  std::int64_t at_ms = 0;
  std::string_view key;
  std::string_view source;
  std::string_view json;
};

/// Appends the item to `packed`.
void append_item(std::string& packed, const ItemView& item);

/// Calls `each(const ItemView&)` for the items of `packed`, in order. A block that is cut
/// short or holds a length past its end is an error, found before any item is handed out.
template <typename Each>
Result<std::size_t> for_each_item(std::string_view packed, const Each& each);

/// Bytes a block's items may take once decompressed: past any item a delivery or request
/// may bring (deliveries over 16 MiB are dropped).
inline constexpr std::size_t max_packed_bytes = std::size_t{64} << 20;

/// The packed items as stored: one zstd frame.
std::string compress(std::string_view packed);
/// The packed items of a stored block: an error when it is not one zstd frame that says
/// its size, or when that is over `max_packed_bytes`.
Result<std::string> decompress(std::string_view stored);

/// Reads the item at the start of `packed`: its length, or an error when it is not whole.
Result<std::size_t> read_item(std::string_view packed, ItemView& item);

template <typename Each>
Result<std::size_t> for_each_item(std::string_view packed, const Each& each) {
  // Checked whole first: a faulty block gives nothing rather than part of its items.
  std::size_t count = 0;
  for (std::string_view rest = packed; !rest.empty(); ++count) {
    ItemView item;
    Result<std::size_t> length = read_item(rest, item);
    if (!length) return std::move(length).error();
    rest.remove_prefix(*length);
  }
  for (std::string_view rest = packed; !rest.empty();) {
    ItemView item;
    rest.remove_prefix(*read_item(rest, item));
    each(item);
  }
  return count;
}

}  // namespace tidewire::resume_block
