/*
 * Pins down the exact text of error reports and the typed lookup through a chain. Two small error
 * types, one holding the other, stand for a library error that wraps a second one; their display
 * functions and the cause function are found by argument-dependent lookup when Error::from builds
 * the links. The remaining tests cover column alignment, equality and the debug form.
 */
#include "tovarin/error.hpp"

#include <gtest/gtest.h>

#include "vez_base/checked.hpp"

namespace tovarin {
namespace {

// A library error that wraps another, as the runtime's error wraps the driver's.
struct InnerError {
  bool timeout;
};
void display_fmt(std::string& out, const InnerError& e) { out += e.timeout ? "device timeout: sync" : "invalid"; }

struct OuterError {
  InnerError inner;
};
void display_fmt(std::string& out, const OuterError& e) {
  out += "driver error: ";
  display_fmt(out, e.inner);
}
// Points into the outer error that the chain keeps; from then copies the inner error into a link
// of its own.
const InnerError* error_cause(const OuterError& e) { return &e.inner; }

TEST(ErrorReport, Goldens) {
  // Covers no cause, one cause and several causes, and messages with line breaks at the front, in
  // the middle and at the end of a chain.
  const std::pair<Error, const char*> cases[] = {
      {Error("--mlp-blocks must be nonzero"), "--mlp-blocks must be nonzero"},
      {Error::from(vez_base::TryFromIntError{}).context("tile count exceeds u16"),
       "tile count exceeds u16\n"
       "\n"
       "Caused by:\n"
       "    out of range integral type conversion attempted"},
      {Error::from(std::make_error_code(std::errc::no_such_file_or_directory))
           .context("read /x/capture")
           .context("hardware execution failed after vez-reset -m"),
       "hardware execution failed after vez-reset -m\n"
       "\n"
       "Caused by:\n"
       "    0: read /x/capture\n"
       "    1: No such file or directory"},
      {Error("line one\nline two").context("outer\nsecond outer line"),
       "outer\n"
       "second outer line\n"
       "\n"
       "Caused by:\n"
       "    line one\n"
       "    line two"},
      {Error("inner\nmore").context("middle\nmore").context("outer"),
       "outer\n"
       "\n"
       "Caused by:\n"
       "    0: middle\n"
       "       more\n"
       "    1: inner\n"
       "       more"},
  };
  for (const auto& [error, golden] : cases) EXPECT_EQ(error.report(), golden);
}

TEST(ErrorReport, ElevenCausesKeepTheirColumn) {
  Error error("cause 10");
  // Each context becomes the new front, so counting down from 9 leaves "cause 0" outermost among
  // the causes and "cause 10" last.
  for (int i = 9; i >= 0; --i) error = std::move(error).context(vez_base::format("cause {}", i));
  error = std::move(error).context("outer");
  // Number 9 gets four blanks and number 10 gets three, so the colons line up.
  EXPECT_NE(error.report().find("\n    9: cause 9\n   10: cause 10"), std::string::npos) << error.report();
}

TEST(Error, TypedErrorsStayRecognisableThroughContextAndWrapping) {
  Error error = Error::from(OuterError{InnerError{true}}).context("deviceFailureDiagnostics=none");
  // One link for the context, one for OuterError and one for the InnerError it wraps.
  ASSERT_EQ(error.chain().size(), 3u);
  EXPECT_EQ(error.report(),
            "deviceFailureDiagnostics=none\n\nCaused by:\n    0: driver error: device timeout: sync\n"
            "    1: device timeout: sync");
  ASSERT_NE(error.find<InnerError>(), nullptr);
  EXPECT_TRUE(error.find<InnerError>()->timeout);
  EXPECT_TRUE(error.any_of<InnerError>([](const InnerError& e) { return e.timeout; }));
  // The OuterError is found, but its inner error is a timeout, so the predicate rejects it.
  EXPECT_FALSE(error.any_of<OuterError>([](const OuterError& e) { return !e.inner.timeout; }));
  EXPECT_EQ(error.find<std::error_code>(), nullptr);

  Error plain = Error::from(InnerError{false}).context("open /dev/vez0");
  // Finding the type is not enough: the kept value has timeout false.
  EXPECT_FALSE(plain.any_of<InnerError>([](const InnerError& e) { return e.timeout; }));
}

TEST(Error, EqualityAndDebugFormReadTheChain) {
  Error a = Error("x").context("y");
  EXPECT_EQ(a, Error("x").context("y"));
  EXPECT_NE(a, Error("y"));
  EXPECT_EQ(vez_base::format("{} / {:?}", a, a), "y / Error { chain: [\"y\", \"x\"] }");
}

}  // namespace
}  // namespace tovarin
