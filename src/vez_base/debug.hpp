// The printed (debug) form, shared by log fields and error messages:
//   record          Name { field: value, field: value }     (no fields: Name)
//   unnamed payload Name(value, value)                        (no payload: Name)
//   list            [a, b]          map {k: v}      set {a, b}
//   pair, tuple     (a, b)          optional Some(x) / None   expected Ok(x) / Err(e)
//   text            "quoted \"and\" escaped\n"
//   float           1.0, 0.05, 1e-5, 1e16, -0.0, NaN, inf
// A type gets its form from an ADL function `void debug_fmt(std::string&, const T&)`, usually
// written with DebugStruct or DebugTuple.
#pragma once

#include "vez_base/format.hpp"

namespace vez_base {

template <class T>
void write_debug(std::string& out, const T& value) {
  static const FormatSpec debug_spec = [] {
    FormatSpec spec;
    spec.type = '?';
    return spec;
  }();
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    detail::write_debug_char(out, static_cast<unsigned char>(value));
  } else if constexpr (detail::is_integer_v<T> || std::is_floating_point_v<T>) {
    detail::format_one(out, debug_spec, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    detail::write_debug_text(out, lossy_utf8(value.native()));
  } else if constexpr (detail::HasDebug<T>) {
    debug_fmt(out, value);
  } else if constexpr (detail::is_string_like_v<T>) {
    detail::write_debug_text(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    out += "None";
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      out += "Some(";
      write_debug(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (detail::is_vector_like<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, item);
    }
    out += ']';
  } else if constexpr (detail::is_map_like<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, key);
      out += ": ";
      write_debug(out, item);
    }
    out += '}';
  } else if constexpr (detail::is_set_like<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_debug(out, item);
    }
    out += '}';
  } else if constexpr (detail::is_pair_or_tuple<T>::value) {
    out += '(';
    std::apply(
        [&](const auto&... items) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, write_debug(out, items)), ...);
        },
        value);
    out += ')';
  } else if constexpr (detail::is_variant<T>::value) {
    std::visit([&](const auto& alt) { write_debug(out, alt); }, value);
  } else if constexpr (detail::is_expected<T>::value) {
    if (value) {
      out += "Ok(";
      if constexpr (std::is_void_v<typename T::value_type>) {
        out += "()";
      } else {
        write_debug(out, *value);
      }
      out += ')';
    } else {
      out += "Err(";
      write_debug(out, value.error());
      out += ')';
    }
  } else if constexpr (std::is_enum_v<T>) {
    static_assert(detail::HasDebug<T>, "enumeration has no debug_fmt");
  } else {
    static_assert(detail::HasDebug<T>, "type has no debug_fmt");
  }
}

// `Name { a: 1, b: 2 }`, or `Name` without fields.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += fields_ ? ", " : " { ";
    ++fields_;
    out_ += name;
    out_ += ": ";
    write_debug(out_, value);
    return *this;
  }
  void finish() {
    if (fields_) out_ += " }";
  }

 private:
  std::string& out_;
  std::size_t fields_ = 0;
};

// `Name(a, b)`, or `Name` without payload.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugTuple& field(const T& value) {
    out_ += fields_ ? ", " : "(";
    ++fields_;
    write_debug(out_, value);
    return *this;
  }
  void finish() {
    if (fields_) out_ += ')';
  }

 private:
  std::string& out_;
  std::size_t fields_ = 0;
};

// Debug form of a record given as alternating field names and values:
// debug_record(out, "Name", "a", a, "b", b).
template <class... Rest>
void debug_record(std::string& out, std::string_view name, const Rest&... rest) {
  DebugStruct record(out, name);
  if constexpr (sizeof...(Rest) > 0) {
    auto fields = std::forward_as_tuple(rest...);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (record.field(std::get<2 * I>(fields), std::get<2 * I + 1>(fields)), ...);
    }(std::make_index_sequence<sizeof...(Rest) / 2>{});
  }
  record.finish();
}

// Debug form of a variant with unnamed payload: debug_tuple(out, "Name", a, b).
template <class... Items>
void debug_tuple(std::string& out, std::string_view name, const Items&... items) {
  DebugTuple tuple(out, name);
  (tuple.field(items), ...);
  tuple.finish();
}

}  // namespace vez_base
