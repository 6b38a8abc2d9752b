/*
 * Turns log calls into lines of text or JSON. An event finds the subscriber in force (the thread's
 * scoped one, else the process-wide one), asks its filter, and only then builds a record, which
 * the subscriber formats and hands to its sink. Spans live on a per-thread stack that goes along
 * with each event, so a line shows the spans open on its own thread. Spans and scoped subscribers
 * both undo the latest change on their thread, so they must end in reverse order, on the thread
 * that made them.
 */
#include "vez_base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace vez_base::log {
namespace {

// Lower-cases ASCII letters only, so the result does not depend on the locale. An empty or unknown
// word gives nullopt, which makes Filter::parse refuse the whole text.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error" || lower == "err" || lower == "critical") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A space, dot or dash is not accepted, so one inside a target refuses the whole filter.
bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// A directive's target covers the target itself and the modules below it.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  // substr clamps to the end, so a target shorter than the directive compares unequal instead of
  // throwing.
  if (target.substr(0, directive.size()) != directive) return false;
  // The separator check keeps "vez_codegen" from covering "vez_codegenx": what follows must be
  // nothing or "::", as in "vez_codegen::mid".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Owns the installed subscriber, which keeps the raw pointer in global_pointer valid. Touch it
// only with install_mutex held.
std::shared_ptr<Subscriber>& global_subscriber() {
  static std::shared_ptr<Subscriber> subscriber;
  return subscriber;
}
// A raw copy of the owner above, so that raising an event takes no lock to find its subscriber.
std::atomic<Subscriber*> global_pointer{nullptr};
std::mutex install_mutex;

thread_local std::shared_ptr<Subscriber> scoped_subscriber;
// Outermost span first. The pointers refer to records owned by span_storage, and the two are
// pushed and popped together.
thread_local std::vector<const SpanRecord*> span_stack;
// Spans are owned here so that Span itself stays small and unmovable.
thread_local std::vector<std::unique_ptr<SpanRecord>> span_storage;

// Null when neither kind of subscriber is present; callers then drop the event. The acquire load
// pairs with the release store in install, so a thread that sees the pointer also sees the
// finished object.
const Subscriber* current() {
  if (scoped_subscriber) return scoped_subscriber.get();
  return global_pointer.load(std::memory_order_acquire);
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  // The remainder is padded to six digits: 1000042 microseconds become second 1 and ".000042".
  return vez_base::format("{}.{:06}Z", buffer, micros % 1000000);
}

// Texts in fields often come from files (a package's compiler version, binding and call names):
// escaped, so that none can forge a log or report line of its own.
void append_text_value(std::string& out, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    vez_base::write_escaped_controls(out, *text);
    return;
  }
  std::visit([&](const auto& v) { vez_base::write_display(out, v); }, value);
}

// Keeps the type of the alternative, so numbers and booleans stay unquoted in the JSON.
nlohmann::json json_value(const FieldValue& value) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

// Starts from an explicit object, so an empty list gives {} and not null. A repeated name keeps
// its last value.
nlohmann::json json_fields(const std::vector<Field>& fields) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& field : fields) object[field.name] = json_value(field.value);
  return object;
}

void write_stdout(std::string_view line) {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("vez", sink);
    // The line arrives fully formatted and filtered, so the logger adds nothing, drops nothing,
    // and flushes after each line.
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  // Passed as an argument, not as the format string, because braces in the line (those around span
  // fields) would otherwise be read as placeholders.
  logger->info("{}", line);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "OFF";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  filter.directives_.clear();
  bool any = false;
  std::size_t start = 0;
  // The bound is inclusive so that empty text still makes one pass; start then becomes size + 1
  // and ends the loop. Empty parts, as after a trailing comma, are skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    Directive directive;
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      directive = {"", *level};
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      for (char c : target) {
        if (!is_target_char(c)) return std::nullopt;
      }
      directive = {std::string(target), *level};
    }
    any = true;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  if (!any) return std::nullopt;
  // Targets that no directive names keep the default level "info".
  bool has_default = std::any_of(filter.directives_.begin(), filter.directives_.end(),
                                 [](const Directive& d) { return d.target.empty(); });
  if (!has_default) filter.directives_.push_back({"", Level::info});
  filter.most_verbose_ = Level::off;
  // Lower enumerators are more verbose, so the minimum is the loosest level:
  // "warn,vez_codegen=debug" gives debug.
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level < most_verbose_) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest covering target wins, whatever the order of the directives.
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  // The separate test for off matters for an event raised at Level::off itself, which would
  // otherwise satisfy level >= best->level.
  return best && best->level != Level::off && level >= best->level;
}

Subscriber::Subscriber(Filter filter, Format format, LineSink sink)
    : filter_(std::move(filter)), format_(format), sink_(sink ? std::move(sink) : LineSink(write_stdout)) {}

std::shared_ptr<Subscriber> Subscriber::from_environment() {
  Filter filter = Filter::info();
  if (const char* text = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = Filter::parse(text)) filter = std::move(*parsed);
  }
  const char* format = std::getenv("VEZ_LOG_FORMAT");
  bool json = format && std::string_view(format) == "json";
  return std::make_shared<Subscriber>(std::move(filter), json ? Format::json : Format::text);
}

void Subscriber::write(const EventRecord& event, const std::vector<const SpanRecord*>& spans) const {
  std::string line;
  if (format_ == Format::json) {
    nlohmann::json object;
    object["timestamp"] = timestamp();
    object["level"] = level_name(event.level);
    object["target"] = event.target;
    object["name"] = event.name;
    nlohmann::json fields = nlohmann::json::object();
    // Set before the event's fields, so a field named "message" replaces it.
    fields["message"] = event.message;
    for (const auto& field : event.fields) fields[field.name] = json_value(field.value);
    object["fields"] = std::move(fields);
    if (!spans.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const SpanRecord* span : spans) {
        nlohmann::json s = json_fields(span->fields);
        // Set after the span's fields, so the span's own name wins over a field called "name".
        s["name"] = span->name;
        list.push_back(std::move(s));
      }
      // Copies the innermost span, and must do so before the list is moved away.
      object["span"] = list.back();
      object["spans"] = std::move(list);
    }
    // Invalid UTF-8 is replaced, since dump would throw on it by default. The indent of -1 keeps
    // the object on one line.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = timestamp();
    line += ' ';
    std::string_view level = level_name(event.level);
    // Right-aligns the level in five columns, as in " INFO". A level name longer than five
    // characters would wrap this unsigned subtraction.
    line.append(5 - level.size(), ' ');
    line += level;
    line += ' ';
    for (const SpanRecord* span : spans) {
      line += span->name;
      if (!span->fields.empty()) {
        line += '{';
        bool first = true;
        for (const auto& field : span->fields) {
          if (!first) line += ' ';
          first = false;
          line += field.name;
          line += '=';
          append_text_value(line, field.value);
        }
        line += '}';
      }
      line += ": ";
    }
    line += event.target;
    line += ": ";
    line += event.message;
    for (const auto& field : event.fields) {
      line += ' ';
      line += field.name;
      line += '=';
      append_text_value(line, field.value);
    }
  }
  sink_(line);
}

bool install(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(install_mutex);
  if (global_subscriber()) return false;
  global_subscriber() = std::move(subscriber);
  // Published only once the owner holds it, so readers never get a pointer that nothing keeps
  // alive.
  global_pointer.store(global_subscriber().get(), std::memory_order_release);
  return true;
}

// Remembers the subscriber it displaces, so scopes can nest and each destructor restores the one
// before.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : previous_(std::exchange(scoped_subscriber, std::move(subscriber))) {}

ScopedSubscriber::~ScopedSubscriber() { scoped_subscriber = std::move(previous_); }

bool enabled(Level level, std::string_view target) {
  const Subscriber* subscriber = current();
  return subscriber && subscriber->filter().enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           const std::source_location& location) {
  const Subscriber* subscriber = current();
  if (!subscriber || !subscriber->filter().enabled(level, target)) return;
  // Built only after the filter has accepted the event. It views the caller's target, message and
  // fields, so a sink or subscriber must not keep it past write.
  EventRecord record{level, target, message, vez_base::format("{}:{}", location.file_name(), location.line()),
                     fields};
  subscriber->write(record, span_stack);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // Allocated on the heap so that its address, held in span_stack, survives the growth of
  // span_storage.
  auto record = std::make_unique<SpanRecord>(SpanRecord{std::string(name), std::string(target), fields});
  span_stack.push_back(record.get());
  span_storage.push_back(std::move(record));
  entered_ = true;
}

// Pops whatever is last without checking that it is this span's record. A span the filter refused
// pushed nothing, so it must pop nothing.
Span::~Span() {
  if (!entered_) return;
  span_stack.pop_back();
  span_storage.pop_back();
}

}  // namespace vez_base::log
