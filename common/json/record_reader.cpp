#include "common/json/record_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/helpers/quoted_excerpt.hpp"
#include "common/json/json_writer.hpp"

namespace tidewire::json {

bool ReadContext::is_repeated(std::string_view key) const {
  if (repeated_keys_ == nullptr || repeated_keys_->empty()) return false;
  std::string pointer = current_pointer();
  (void)key;  // the current place already ends with the key
  return std::find(repeated_keys_->begin(), repeated_keys_->end(), pointer) !=
         repeated_keys_->end();
}

bool ReadContext::fail(std::string problem, ValueEdge edge, int occurrence) {
  problem_ = std::move(problem);
  pointer_ = current_pointer();
  edge_ = edge;
  occurrence_ = occurrence;
  return false;
}

std::string ReadContext::current_pointer() const {
  std::string pointer;
  for (const Segment& s : path_) {
    append_pointer_token(pointer, s.is_key ? s.key : std::string_view(std::to_string(s.index)));
  }
  return pointer;
}

std::string describe_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      return fmt::format("floating point `{}`", to_json_text(v));
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return "string " + quoted_excerpt(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

bool fail_invalid_type(const boost::json::value& v, std::string_view expected, ReadContext& ctx) {
  return ctx.fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
}

bool fail_integer_out_of_range(const boost::json::value& v, std::string_view type_name,
                               ReadContext& ctx) {
  return ctx.fail(fmt::format("invalid value: {}, expected {}", describe_value(v), type_name));
}

std::string unknown_variant_problem(std::string_view given, const std::string_view* wire_forms,
                                    std::size_t count) {
  std::string problem = fmt::format("unknown variant `{}`, expected one of ", given);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) problem += ", ";
    problem += fmt::format("`{}`", wire_forms[i]);
  }
  return problem;
}

bool read_variant(const boost::json::value& v, std::string_view enum_name,
                  const std::string_view* wire_forms, std::size_t count, std::size_t& position,
                  const boost::json::value*& content, ReadContext& ctx) {
  std::string_view given;
  content = nullptr;
  if (const auto* s = v.if_string()) {
    given = std::string_view(s->data(), s->size());
  } else if (const auto* object = v.if_object(); object != nullptr && object->size() == 1) {
    given = object->begin()->key();
    content = &object->begin()->value();
  } else if (v.is_object()) {
    return ctx.fail("invalid value: map, expected map with a single key");
  } else {
    return fail_invalid_type(v, fmt::format("enum {}", enum_name), ctx);
  }
  const std::string_view* end = wire_forms + count;
  const std::string_view* match = std::find(wire_forms, end, given);
  if (match == end) return ctx.fail(unknown_variant_problem(given, wire_forms, count));
  position = static_cast<std::size_t>(match - wire_forms);
  return true;
}

bool read_unit_variant(const boost::json::value& v, std::string_view enum_name,
                       const std::string_view* wire_forms, std::size_t count,
                       std::size_t& position, ReadContext& ctx) {
  const boost::json::value* content = nullptr;
  if (!read_variant(v, enum_name, wire_forms, count, position, content, ctx)) return false;
  if (content != nullptr && !content->is_null()) {
    ctx.enter(wire_forms[position]);
    return fail_invalid_type(*content, "unit variant", ctx);
  }
  return true;
}

Error located_error(std::string_view text, const ReadContext& ctx) {
  std::optional<TextPosition> at =
      locate_in_text(text, ctx.pointer(), ctx.edge(), ctx.occurrence());
  if (!at) return pointed_error(ctx);
  return Error{fmt::format("{} at line {} column {}", ctx.problem(), at->line, at->column)};
}

Error pointed_error(const ReadContext& ctx) {
  if (ctx.pointer().empty()) return Error{ctx.problem()};
  return Error{fmt::format("{} at {}", ctx.problem(), ctx.pointer())};
}

}  // namespace tidewire::json
