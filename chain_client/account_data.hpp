#pragma once
/// The account object of a `getAccountInfo` answer and the decoding of its data.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "chain_client/address.hpp"
#include "common/json/record_reader.hpp"

namespace tidewire::chain {

enum class UiAccountEncoding { Binary, Base58, Base64, JsonParsed, Base64Zstd };

/// A parsed-account form of the data: {"program", "parsed", "space"}.
struct ParsedAccount {
  std::string program;
  boost::json::value parsed;
  std::uint64_t space = 0;
};

/// [text, encoding]
struct EncodedData {
  std::string text;
  UiAccountEncoding encoding{};
};

/// The three shapes of account data, tried in this order: legacy base58 text, parsed
/// account, [text, encoding].
using UiAccountData = std::variant<std::string, ParsedAccount, EncodedData>;

struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;
};

/// The decoded account of an answer.
struct Account {
  std::vector<std::uint8_t> data;
  std::uint64_t lamports = 0;
  Address owner{};
  bool executable = false;
  std::uint64_t rent_epoch = 0;
};

/// Largest account data accepted from a node (the chain's own limit, 10 MiB); also the
/// bound for zstd decompression.
inline constexpr std::size_t max_account_data_bytes = 10 * 1024 * 1024;
/// Longest base58 data text decoded (base58 decoding is quadratic; nodes send base58
/// only for small accounts).
inline constexpr std::size_t max_base58_data_text = 16 * 1024;

/// The data bytes, or nothing for encodings that give no bytes and for undecodable data.
std::optional<std::vector<std::uint8_t>> decode_account_data(const UiAccountData& data);

/// The account, or nothing when its data gives no bytes or its owner is not an address.
std::optional<Account> decode_ui_account(const UiAccount& account);

/// Decompresses one or more zstd frames, failing beyond `max_bytes` of output.
std::optional<std::vector<std::uint8_t>> zstd_decompress(const std::vector<std::uint8_t>& frame,
                                                         std::size_t max_bytes);

}  // namespace tidewire::chain

namespace tidewire::json {

template <>
struct EnumShape<chain::UiAccountEncoding> {
  static constexpr std::string_view name = "UiAccountEncoding";
  static constexpr std::array<std::string_view, 5> wire_forms{"binary", "base58", "base64",
                                                              "jsonParsed", "base64+zstd"};
};

template <>
struct RecordShape<chain::ParsedAccount> {
  using R = chain::ParsedAccount;
  static constexpr std::string_view name = "ParsedAccount";
  static constexpr auto fields = std::tuple{field("program", &R::program),
                                            field("parsed", &R::parsed),
                                            field("space", &R::space)};
};

template <>
struct ValueReader<chain::UiAccountData> {
  static bool read(const boost::json::value& v, chain::UiAccountData& out, ReadContext& ctx);
};

template <>
struct RecordShape<chain::UiAccount> {
  using R = chain::UiAccount;
  static constexpr std::string_view name = "UiAccount";
  static constexpr auto fields = std::tuple{
      field("lamports", &R::lamports),     field("data", &R::data),
      field("owner", &R::owner),           field("executable", &R::executable),
      field("rentEpoch", &R::rent_epoch),  field("space", &R::space)};
};

}  // namespace tidewire::json
