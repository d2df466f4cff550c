/*
 * Turns the account object of a node's answer into raw bytes and a binary owner address. The JSON
 * reader picks one of three shapes by the kind of JSON value, decode_account_data turns the shape
 * into bytes with the base58, base64 or zstd decoder, and decode_ui_account adds the owner and the
 * plain fields. Failures in the decoding half come back as an empty optional without a reason.
 */
#include "chain_client/account_data.hpp"

#include <memory>

#include <zstd.h>

#include "chain_client/base64.hpp"

namespace tidewire::json {

bool ValueReader<chain::UiAccountData>::read(const boost::json::value& v,
                                             chain::UiAccountData& out, ReadContext& ctx) {
  if (const auto* text = v.if_string()) {
    out = std::string(text->data(), text->size());
    return true;
  }
  // Collects the errors of shapes that did not fit, so that ctx gets only the one message at the
  // end.
  ReadContext attempt;
  if (v.is_object()) {
    chain::ParsedAccount parsed;
    if (ValueReader<chain::ParsedAccount>::read(v, parsed, attempt)) {
      out = std::move(parsed);
      return true;
    }
  }
  if (const auto* array = v.if_array(); array != nullptr && array->size() == 2) {
    chain::EncodedData encoded;
    if (ValueReader<std::string>::read((*array)[0], encoded.text, attempt) &&
        ValueReader<chain::UiAccountEncoding>::read((*array)[1], encoded.encoding, attempt)) {
      out = std::move(encoded);
      return true;
    }
  }
  return ctx.fail("data did not match any variant of untagged enum UiAccountData");
}

}  // namespace tidewire::json

namespace tidewire::chain {

std::optional<std::vector<std::uint8_t>> zstd_decompress(const std::vector<std::uint8_t>& frame,
                                                         std::size_t max_bytes) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                     &ZSTD_freeDStream);
  if (!stream) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::size_t remaining_hint = 0;
  while (true) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    remaining_hint = ZSTD_decompressStream(stream.get(), &output, &input);
    // The limit is tested before the chunk is added, so out never passes max_bytes, however far a
    // small frame expands.
    if (ZSTD_isError(remaining_hint) || out.size() + output.pos > max_bytes) return std::nullopt;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(output.pos));
    const bool output_full = output.pos == output.size;  // more may be buffered
    if (input.pos == input.size && !output_full) break;
  }
  // A non-zero hint means the last frame is incomplete: truncated data.
  if (remaining_hint != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_account_data(const UiAccountData& data) {
  if (const auto* legacy = std::get_if<std::string>(&data)) {
    if (legacy->size() > max_base58_data_text) return std::nullopt;
    return decode_base58(*legacy);
  }
  const auto* encoded = std::get_if<EncodedData>(&data);
  if (encoded == nullptr) return std::nullopt;  // parsed accounts carry no bytes
  switch (encoded->encoding) {
    case UiAccountEncoding::Base58:
      if (encoded->text.size() > max_base58_data_text) return std::nullopt;
      return decode_base58(encoded->text);
    case UiAccountEncoding::Base64:
      return decode_base64(encoded->text);
    // Two steps: base64 text to the compressed frame, then the frame to bytes, with the limit on
    // the expanded size.
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = decode_base64(encoded->text);
      if (!compressed) return std::nullopt;
      return zstd_decompress(*compressed, max_account_data_bytes);
    }
    // A pair may carry one of these labels and still be read from JSON, but it gives no bytes.
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed:
      return std::nullopt;
  }
  return std::nullopt;
}

// Both the data and the owner have to decode. The reason parse_address gives is dropped, and the
// optional space field is neither copied nor compared with the data's length.
std::optional<Account> decode_ui_account(const UiAccount& account) {
  auto data = decode_account_data(account.data);
  if (!data) return std::nullopt;
  auto owner = parse_address(account.owner);
  if (!owner) return std::nullopt;
  return Account{std::move(*data), account.lamports, *owner, account.executable,
                 account.rent_epoch};
}

}  // namespace tidewire::chain
