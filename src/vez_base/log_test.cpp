/*
 * Checks the logger through lines captured in a vector, one entry per event. Each capturing
 * subscriber is scoped to the test's thread, so nothing is installed process-wide and tests do not
 * affect each other. The filter tests call Filter directly, while the others raise real events and
 * spans and compare the finished JSON or text.
 */
#include "vez_base/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace vez_base::log {
namespace {

// The sink keeps a reference to `lines`, so the vector must outlive the subscriber; the tests
// declare it before the scope. value() throws if the filter text does not parse.
std::shared_ptr<Subscriber> capture(std::vector<std::string>& lines, std::string_view filter, Format format) {
  return std::make_shared<Subscriber>(Filter::parse(filter).value(), format,
                                      [&lines](std::string_view line) { lines.emplace_back(line); });
}

TEST(Log, JsonLinesCarryLevelTargetNameFieldsAndSpan) {
  std::vector<std::string> lines;
  ScopedSubscriber scope(capture(lines, "info", Format::json));
  {
    // The inner block ends this span before the "outside" event is raised, which must then carry
    // no span at all.
    Span span(Level::info, "vez_codegen::package", "vez_codegen.package.phase", {{"phase", "lower_mid"}});
    info("vez_codegen::package", "package build phase finished",
         {{"elapsed_ms", 12u}, {"success", true}, {"ratio", 0.5}, {"delta", -3}});
  }
  info("tovarin", "outside");
  ASSERT_EQ(lines.size(), 2u);
  auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["target"], "vez_codegen::package");
  // The line number after the colon is left open, so edits to the test do not break it.
  EXPECT_TRUE(event["name"].get<std::string>().starts_with("src/vez_base/log_test.cpp:"))
      << event["name"];
  EXPECT_EQ(event["fields"]["message"], "package build phase finished");
  EXPECT_EQ(event["fields"]["elapsed_ms"], 12);
  EXPECT_EQ(event["fields"]["success"], true);
  // 0.5 has an exact binary form, so plain equality holds after the round trip through text.
  EXPECT_EQ(event["fields"]["ratio"], 0.5);
  EXPECT_EQ(event["fields"]["delta"], -3);
  EXPECT_EQ(event["span"]["name"], "vez_codegen.package.phase");
  EXPECT_EQ(event["span"]["phase"], "lower_mid");
  auto outside = nlohmann::json::parse(lines[1]);
  EXPECT_FALSE(outside.contains("span"));
}

TEST(Log, TextLinesShowSpansAndFields) {
  std::vector<std::string> lines;
  ScopedSubscriber scope(capture(lines, "debug", Format::text));
  Span outer(Level::info, "vez_codegen::mid", "vez_codegen.mid.lower", {{"tiles", 1472}});
  debug("vez_codegen::mid", "plan cache", {{"hits", 3}});
  ASSERT_EQ(lines.size(), 1u);
  // Searched for rather than compared whole, because the line starts with a timestamp that changes
  // on each run.
  EXPECT_NE(lines[0].find(" DEBUG vez_codegen.mid.lower{tiles=1472}: vez_codegen::mid: plan cache hits=3"),
            std::string::npos)
      << lines[0];
}

TEST(Log, PerTargetFilters) {
  auto filter = Filter::parse("warn,vez_codegen=debug,vez_codegen::low=off").value();
  EXPECT_TRUE(filter.enabled(Level::debug, "vez_codegen"));
  EXPECT_TRUE(filter.enabled(Level::debug, "vez_codegen::mid"));
  EXPECT_FALSE(filter.enabled(Level::trace, "vez_codegen::mid"));
  // All three directives cover this target; the longest one says off, so even an error is
  // silenced.
  EXPECT_FALSE(filter.enabled(Level::error, "vez_codegen::low"));
  // Not a module below vez_codegen, so the default "warn" applies and debug is too low.
  EXPECT_FALSE(filter.enabled(Level::debug, "vez_codegenx"));
  EXPECT_FALSE(filter.enabled(Level::info, "vez_driver"));
  EXPECT_TRUE(filter.enabled(Level::warn, "vez_driver"));
  auto only_target = Filter::parse("vez_driver=trace").value();
  EXPECT_TRUE(only_target.enabled(Level::trace, "vez_driver"));
  // The filter names no default, so parse adds "info": info passes here and debug does not.
  EXPECT_TRUE(only_target.enabled(Level::info, "tovarin"));
  EXPECT_FALSE(only_target.enabled(Level::debug, "tovarin"));
}

TEST(Log, UnparsableFiltersAreRefused) {
  // In turn: no directive, an unknown level, an empty level, an empty target, a space inside a
  // target, and a bad second part that the valid first one does not rescue.
  for (const char* text : {"", "loud", "vez=", "=info", "a b=info", "info,bogus=7"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  EXPECT_TRUE(Filter::parse("INFO"));
}

TEST(Log, NothingIsWrittenWithoutASubscriberOrBelowTheFilter) {
  std::vector<std::string> lines;
  ScopedSubscriber scope(capture(lines, "info", Format::text));
  debug("tovarin", "hidden");
  // Refused by the filter, so it never reaches the span stack, though the object is still alive
  // when "shown" is raised.
  Span hidden(Level::debug, "tovarin", "hidden.span");
  info("tovarin", "shown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("hidden.span"), std::string::npos);
}

// Text fields come from files too: in text lines their control characters are escaped as in the
// debug form, so a field can never start a line of its own; printable text stays as it is.
TEST(Log, TextLinesEscapeControlCharactersInTextFields) {
  // The fixed seed makes each run build the same texts, so a failure can be repeated.
  std::mt19937_64 random(0x5EED0016);
  // Holds a non-ASCII letter, a backslash and quotes, which must all come through unchanged.
  const std::string printable = "0.1.0-\u00fcn\\x/\"q\" numericalTest=PASS";
  for (int round = 0; round < 20; ++round) {
    std::string text;
    std::string escaped;
    for (int i = 0; i < 12; ++i) {
      const auto pick = random() % 6;
      if (pick == 0) {
        text += '\n';
        escaped += "\\n";
      } else if (pick == 1) {
        text += '\r';
        escaped += "\\r";
      } else if (pick == 2) {
        text += "\x1b[2K";
        // Only the escape byte is rewritten; the printable "[2K" after it stays.
        escaped += "\\u{1b}[2K";
      } else if (pick == 3) {
        text += "\xc2\x85";  // NEL, a line break to some terminals
        // The two bytes are one UTF-8 character, U+0085, and are escaped as that single code
        // point.
        escaped += "\\u{85}";
      } else {
        text += printable;
        escaped += printable;
      }
    }
    std::vector<std::string> lines;
    {
      ScopedSubscriber scope(capture(lines, "info", Format::text));
      Span span(Level::info, "vez_package", "read", {{"path", text}});
      info("vez_package", "application package read", {{"compiler", text}, {"tiles", 3u}});
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_NE(lines[0].find("read{path=" + escaped + "}: "), std::string::npos) << lines[0];
    // Matching at the end also proves that the next field follows on the same line.
    EXPECT_TRUE(lines[0].ends_with("application package read compiler=" + escaped + " tiles=3")) << lines[0];
  }
}

}  // namespace
}  // namespace vez_base::log
