// Field conversions shared by the package file and the profile report file: texts are checked
// for UTF-8 both ways, enumerations for their range both ways, so a writer never produces what
// its reader refuses.
#pragma once

#include <capnp/blob.h>

#include <cstddef>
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

std::expected<ProfileStep, PackageError> read_step(schema::ProfileStepPlan::Reader step);
// Whether every text of `step` is UTF-8, as write_step checks them.
bool texts_are_utf8(const ProfileStep& step);
// With `texts_checked`, the step's texts are known to be UTF-8 (texts_are_utf8) and are not
// checked again; the enumerations always are.
std::expected<void, PackageError> write_step(const ProfileStep& step, schema::ProfileStepPlan::Builder out,
                                             bool texts_checked = false);

}  // namespace vez_package::detail
