// Structured logging: events and spans with named fields, at five levels, each targeted at the
// module that raises it (`vez_codegen::mid`) and named after the source file and line that
// raises it ("vez_codegen/mid/lower.cpp:120").
//
// Nothing is written until a subscriber is installed (vez_runtime::init_tracing does that for the
// program); until then every event is dropped. Field values are computed by the caller, so guard
// expensive ones with `enabled`.
//
//   vez_base::log::Span span(Level::info, "vez_codegen::mid", "vez_codegen.mid.lower",
//                            {{"tiles", tiles}});
//   vez_base::log::info("vez_codegen::mid", "selected operator plans", {{"plans", text}});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vez_base/format.hpp"

namespace vez_base::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;

  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(to_value(v)) {}

 private:
  template <class T>
  static FieldValue to_value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else {
      return to_display(v);
    }
  }
};

// The level filter: comma-separated directives, each a level ("info") or a target and a level
// ("vez_codegen::mid=debug"). A target directive covers its target and every module below it;
// the most specific one wins. Level names are case-insensitive; "off" silences.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter info() { return Filter{}; }

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through, for a fast reject.
  Level most_verbose() const { return most_verbose_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_{{"", Level::info}};
  Level most_verbose_ = Level::info;
};

enum class Format : std::uint8_t { text, json };

struct SpanRecord {
  std::string name;
  std::string target;
  std::vector<Field> fields;
};

struct EventRecord {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string name;  // "file:line"
  std::span<const Field> fields;
};

// Where formatted lines go; the default writes to standard output.
using LineSink = std::function<void(std::string_view line)>;

class Subscriber {
 public:
  Subscriber(Filter filter, Format format, LineSink sink = {});
  // The filter from SPDLOG_LEVEL ("info" when unset or unparsable) and the format from
  // VEZ_LOG_FORMAT ("json" exactly selects JSON lines), writing to standard output.
  static std::shared_ptr<Subscriber> from_environment();

  const Filter& filter() const { return filter_; }
  void write(const EventRecord& event, const std::vector<const SpanRecord*>& spans) const;

 private:
  Filter filter_;
  Format format_;
  LineSink sink_;
};

// Installs the process-wide subscriber; a second call keeps the first and returns false.
bool install(std::shared_ptr<Subscriber> subscriber);

// Routes this thread's events to `subscriber` while it lives, over the process-wide one.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

bool enabled(Level level, std::string_view target);

// Fields as a list built at run time, for events whose fields depend on the data.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           const std::source_location& location = std::source_location::current());
inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields, const std::source_location& location) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()), location);
}

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  const std::source_location& location = std::source_location::current()) {
  event(Level::trace, target, message, fields, location);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  const std::source_location& location = std::source_location::current()) {
  event(Level::debug, target, message, fields, location);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 const std::source_location& location = std::source_location::current()) {
  event(Level::info, target, message, fields, location);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                 const std::source_location& location = std::source_location::current()) {
  event(Level::warn, target, message, fields, location);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
                  const std::source_location& location = std::source_location::current()) {
  event(Level::error, target, message, fields, location);
}

// A span: while it lives, every event of this thread carries it (innermost last). A span the
// filter rejects is not entered.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

}  // namespace vez_base::log
