// Field conversions shared by the package file and the profile report file: texts are checked
// for UTF-8 both ways, enumerations for their range both ways, so a writer never produces what
// its reader refuses.
#pragma once

#include <capnp/any.h>
#include <capnp/blob.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "vez_package/application.capnp.h"
#include "vez_package/package_error.hpp"
#include "vez_package/records.hpp"

// Evaluates an expression that yields std::expected, returning its error from the enclosing
// function, or binds its value to `name`.
#define VEZ_PACKAGE_TRY(name, expr)                        \
  auto name = (expr);                                      \
  if (!name) return std::unexpected(std::move(name).error())

namespace vez_package::detail {

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text);
// `text` as the message's Text, or the UTF-8 error that would stop the reader.
std::expected<capnp::Text::Reader, PackageError> checked_text(const std::string& text);

// A list length for the builder; one past what the format can hold makes the builder itself
// refuse the list instead of silently truncating the count.
unsigned element_count(std::size_t size);

// At least what following pointers charges a message reader against its traversal limit: the
// words of every object reached, with the list tag and far-pointer landing pad each may take.
struct TraversalTally {
  std::uint64_t words = 0;

  // A null pointer (`present` false) reaches nothing.
  void text(bool present, capnp::Text::Reader text) {
    if (present) words += (text.size() + 8) / 8 + 2;
  }
  template <class List>
  void structs(const List& list) {
    std::uint64_t element = 1;  // a zero-sized element is charged as a word all the same
    if (list.size() != 0) {
      capnp::AnyStruct::Reader first(list[0]);
      element = std::max<std::uint64_t>(1, (first.getDataSection().size() + 7) / 8 + first.getPointerSection().size());
    }
    words += std::uint64_t{list.size()} * element + 3;
  }
};

// `list`, fresh from the builder, with its zeros written over. The builder reads each pointer of
// a struct before it sets it: a fresh page that is read first is mapped to the shared zero page
// and copied on the write that follows, and that copy flushes the page's address from every core
// the process's other threads run on. Written first, each page is made once, writable.
template <class List>
List written_first(List list) {
  if (list.size() != 0) {
    capnp::AnyStruct::Builder first(list[0]);
    auto data = first.getDataSection();
    const std::size_t element = data.size() + first.getPointerSection().size() * sizeof(capnp::word);
    std::memset(data.begin(), 0, element * list.size());
  }
  return list;
}

// With a `tally`, what the step's pointers reach is added to it.
std::expected<ProfileStep, PackageError> read_step(schema::ProfileStepPlan::Reader step,
                                                   TraversalTally* tally = nullptr);
// Whether every text of `step` is UTF-8, as write_step checks them.
bool texts_are_utf8(const ProfileStep& step);
// With `texts_checked`, the step's texts are known to be UTF-8 (texts_are_utf8) and are not
// checked again; the enumerations always are.
std::expected<void, PackageError> write_step(const ProfileStep& step, schema::ProfileStepPlan::Builder out,
                                             bool texts_checked = false);

}  // namespace vez_package::detail
