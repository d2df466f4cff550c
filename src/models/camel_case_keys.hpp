#pragma once
/// Lower-camel-case renaming of JSON object keys, with Unicode word rules and case mapping.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tidewire {

/// The lower-camel-case form of one key: "event_message_id" -> "eventMessageId",
/// "XMLParser" -> "xmlParser", "tx-hash v2" -> "txHashV2".
std::string to_lower_camel_case(std::string_view key);

/// Renames the keys of every object inside `value`, at every depth, keeping their order.
/// When two keys of one object get the same new name, the later value wins and keeps the
/// position of the first. Strings, numbers, booleans and null are left as they are.
void rename_keys_to_camel_case(boost::json::value& value);

}  // namespace tidewire
