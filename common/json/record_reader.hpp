#pragma once
/// Declarative reading of records from JSON. A record type declares its keys once, in a
/// `RecordShape` specialisation; the reader applies the same rules to every record: keys
/// matched exactly, unknown keys skipped, a declared key given twice is an error, missing
/// or `null` optional values become "no value", integers must be JSON integers within the
/// field's range, booleans and texts must be JSON booleans and strings, and a record may
/// also be given as an array of its values in declaration order.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json/json_document.hpp"
#include "common/result.hpp"

namespace tidewire::json {

/// One declared key of a record and the member it fills. A member of type
/// `std::optional<T>` is optional; every other member is required.
template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

/// Specialise with `static constexpr std::string_view name` and
/// `static constexpr auto fields = std::tuple{field("key", &Record::member), ...}`.
template <typename T>
struct RecordShape;

/// Specialise for enumerations written as their member names, with
/// `static constexpr std::string_view name` and `static constexpr std::array wire_forms`
/// (position i is the wire form of the member with value i).
template <typename T>
struct EnumShape;

template <typename T>
concept DeclaredRecord = requires { RecordShape<T>::fields; };

template <typename T>
concept WireEnum = std::is_enum_v<T> && requires { EnumShape<T>::wire_forms; };

/// Where reading stands (a JSON pointer kept as segments) and why it failed, if it did.
class ReadContext {
 public:
  explicit ReadContext(const std::vector<std::string>* repeated_keys = nullptr)
      : repeated_keys_(repeated_keys) {}

  void enter(std::string_view key) { path_.push_back(Segment{key, 0, true}); }
  void enter(std::size_t index) { path_.push_back(Segment{{}, index, false}); }
  void leave() { path_.pop_back(); }

  /// Whether `key` occurred more than once in the object being read.
  bool is_repeated(std::string_view key) const;

  /// Records the failure at the current place and returns false.
  bool fail(std::string problem, ValueEdge edge = ValueEdge::start, int occurrence = 1);

  const std::string& problem() const { return problem_; }
  const std::string& pointer() const { return pointer_; }
  ValueEdge edge() const { return edge_; }
  int occurrence() const { return occurrence_; }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  std::string current_pointer() const;

  std::vector<Segment> path_;
  const std::vector<std::string>* repeated_keys_;
  std::string problem_;
  std::string pointer_;
  ValueEdge edge_ = ValueEdge::start;
  int occurrence_ = 1;
};

/// How a JSON value is described in error messages: `string "17"`, `integer `1``, ...
std::string describe_value(const boost::json::value& v);

bool fail_invalid_type(const boost::json::value& v, std::string_view expected, ReadContext& ctx);

/// Reads the name of an enumeration member written as "Name" (`content` is then null) or
/// as a one-key object {"Name": content}; sets `position` to the member's place.
bool read_variant(const boost::json::value& v, std::string_view enum_name,
                  const std::string_view* wire_forms, std::size_t count, std::size_t& position,
                  const boost::json::value*& content, ReadContext& ctx);

/// Reads one enumeration member given as "Name" or {"Name": null}; sets `position`.
bool read_unit_variant(const boost::json::value& v, std::string_view enum_name,
                       const std::string_view* wire_forms, std::size_t count,
                       std::size_t& position, ReadContext& ctx);

/// "unknown variant `x`, expected one of `A`, `B`"
std::string unknown_variant_problem(std::string_view given, const std::string_view* wire_forms,
                                    std::size_t count);

template <typename T>
struct ValueReader;

template <>
struct ValueReader<std::string> {
  static bool read(const boost::json::value& v, std::string& out, ReadContext& ctx) {
    if (const auto* s = v.if_string()) {
      out.assign(s->data(), s->size());
      return true;
    }
    return fail_invalid_type(v, "a string", ctx);
  }
};

template <>
struct ValueReader<bool> {
  static bool read(const boost::json::value& v, bool& out, ReadContext& ctx) {
    if (const auto* b = v.if_bool()) {
      out = *b;
      return true;
    }
    return fail_invalid_type(v, "a boolean", ctx);
  }
};

template <typename T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else static_assert(sizeof(T) == 0, "add a name for this integer type");
}

bool fail_integer_out_of_range(const boost::json::value& v, std::string_view type_name,
                               ReadContext& ctx);

/// JSON integers only (no fraction, no exponent), within the range of T.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueReader<T> {
  static bool read(const boost::json::value& v, T& out, ReadContext& ctx) {
    constexpr std::string_view name = integer_type_name<T>();
    if (const auto* i = v.if_int64()) {
      if (std::in_range<T>(*i)) {
        out = static_cast<T>(*i);
        return true;
      }
      return fail_integer_out_of_range(v, name, ctx);
    }
    if (const auto* u = v.if_uint64()) {
      if (std::in_range<T>(*u)) {
        out = static_cast<T>(*u);
        return true;
      }
      return fail_integer_out_of_range(v, name, ctx);
    }
    return fail_invalid_type(v, name, ctx);
  }
};

/// Any JSON value, kept as it is.
template <>
struct ValueReader<boost::json::value> {
  static bool read(const boost::json::value& v, boost::json::value& out, ReadContext&) {
    out = v;
    return true;
  }
};

/// `null` means "no value"; anything else must be a T.
template <typename T>
struct ValueReader<std::optional<T>> {
  static bool read(const boost::json::value& v, std::optional<T>& out, ReadContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!ValueReader<T>::read(v, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
};

template <typename T>
struct ValueReader<std::vector<T>> {
  static bool read(const boost::json::value& v, std::vector<T>& out, ReadContext& ctx) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail_invalid_type(v, "a sequence", ctx);
    out.clear();
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      ctx.enter(i);
      T element{};
      if (!ValueReader<T>::read((*array)[i], element, ctx)) return false;
      ctx.leave();
      out.push_back(std::move(element));
    }
    return true;
  }
};

template <WireEnum E>
struct ValueReader<E> {
  static bool read(const boost::json::value& v, E& out, ReadContext& ctx) {
    constexpr auto& forms = EnumShape<E>::wire_forms;
    std::size_t position = 0;
    if (!read_unit_variant(v, EnumShape<E>::name, forms.data(), forms.size(), position, ctx)) {
      return false;
    }
    out = static_cast<E>(position);
    return true;
  }
};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <DeclaredRecord R>
struct ValueReader<R> {
  static constexpr auto& fields = RecordShape<R>::fields;
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  static bool read(const boost::json::value& v, R& out, ReadContext& ctx) {
    if (const auto* object = v.if_object()) return read_object(*object, out, ctx);
    if (const auto* array = v.if_array()) return read_array(*array, out, ctx);
    return fail_invalid_type(v, record_expectation(), ctx);
  }

 private:
  static std::string record_expectation() {
    return std::string("struct ").append(RecordShape<R>::name);
  }

  static bool read_object(const boost::json::object& object, R& out, ReadContext& ctx) {
    return std::apply(
        [&](const auto&... f) { return (read_member(object, f, out, ctx) && ...); }, fields);
  }

  template <typename Member>
  static bool read_member(const boost::json::object& object, const Field<R, Member>& f, R& out,
                          ReadContext& ctx) {
    const boost::json::value* found = object.if_contains(f.key);
    if (found == nullptr) {
      if constexpr (is_optional_v<Member>) {
        (out.*f.member).reset();
        return true;
      } else {
        return ctx.fail("missing field `" + std::string(f.key) + "`", ValueEdge::end);
      }
    }
    ctx.enter(f.key);
    if (ctx.is_repeated(f.key)) return ctx.fail("duplicate field `" + std::string(f.key) + "`",
                                                ValueEdge::start, 2);
    if (!ValueReader<Member>::read(*found, out.*f.member, ctx)) return false;
    ctx.leave();
    return true;
  }

  static bool read_array(const boost::json::array& array, R& out, ReadContext& ctx) {
    if (array.size() != field_count) {
      return ctx.fail("invalid length " + std::to_string(array.size()) + ", expected " +
                          record_expectation() + " with " + std::to_string(field_count) +
                          " elements",
                      ValueEdge::end);
    }
    std::size_t index = 0;
    return std::apply(
        [&](const auto&... f) { return (read_element(array, index++, f, out, ctx) && ...); },
        fields);
  }

  template <typename Member>
  static bool read_element(const boost::json::array& array, std::size_t index,
                           const Field<R, Member>& f, R& out, ReadContext& ctx) {
    ctx.enter(index);
    if (!ValueReader<Member>::read(array[index], out.*f.member, ctx)) return false;
    ctx.leave();
    return true;
  }
};

/// Error text for a failure while reading a parsed text: the problem, then where.
Error located_error(std::string_view text, const ReadContext& ctx);
/// Error text for a failure while reading a JSON value: the problem, then its pointer.
Error pointed_error(const ReadContext& ctx);

/// Reads a T from a JSON value. `repeated_keys` lists the JSON pointers (relative to `v`)
/// of keys that the source text repeated, when known.
template <typename T>
Result<T> read_json_value(const boost::json::value& v,
                          const std::vector<std::string>* repeated_keys = nullptr) {
  ReadContext ctx(repeated_keys);
  T out{};
  if (!ValueReader<T>::read(v, out, ctx)) return pointed_error(ctx);
  return out;
}

/// Reads a T from a document already parsed from `text`.
template <typename T>
Result<T> read_json_document(std::string_view text, const JsonDocument& document) {
  ReadContext ctx(&document.repeated_keys);
  T out{};
  if (!ValueReader<T>::read(document.value, out, ctx)) return located_error(text, ctx);
  return out;
}

/// Parses `text` and reads a T from it; errors name the line and column.
template <typename T>
Result<T> read_json_text(std::string_view text) {
  Result<JsonDocument> document = parse_json_document(text);
  if (!document) return std::move(document).error();
  return read_json_document<T>(text, *document);
}

}  // namespace tidewire::json
