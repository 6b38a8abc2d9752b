/*
 * Converts profile steps between their in-memory records and message form, refusing invalid text
 * or enumeration values in either direction. Reading copies out of the message and can tally the
 * traversal it causes; writing fills a builder supplied by the caller. Both stop at the first
 * error, so a failed write leaves a partly filled step that must not be used. A caller can run the
 * text check ahead of time and have the writer skip it, but enumeration ranges are checked
 * regardless.
 */
#include "vez_package/field_codec.hpp"

#include <limits>

namespace vez_package::detail {
namespace {

// Valid raw values are 0 to 3. Conversions cast by number, so the record and schema enumerations
// must keep the same numbering, and a new value needs this count raised.
constexpr std::uint16_t category_count = 4;
constexpr std::uint16_t role_count = 2;

}  // namespace

unsigned element_count(std::size_t size) {
  // A size of 2^32 + 2 becomes 4294967295, where a plain cast would give 2.
  return size > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(size);
}

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  std::string_view bytes(text.begin(), text.size());
  if (auto error = check_utf8(bytes)) return std::unexpected(PackageError::Utf8{*error});
  // The copy lets the result outlive the message, and its explicit length keeps embedded zero
  // bytes.
  return std::string(bytes);
}

std::expected<capnp::Text::Reader, PackageError> checked_text(const std::string& text) {
  if (auto error = check_utf8(text)) return std::unexpected(PackageError::Utf8{*error});
  // This is a view, not a copy: the string must stay alive and unchanged until a setter has copied
  // it into the message. The reader type also needs a zero byte after the text, which std::string
  // provides.
  return capnp::Text::Reader(text.data(), text.size());
}

std::expected<ProfileStep, PackageError> read_step(schema::ProfileStepPlan::Reader in, TraversalTally* tally) {
  const auto text = [&](bool present, capnp::Text::Reader text) {
    // A missing text and an empty one read alike, so presence is passed separately: a present
    // empty text counts (0 + 8) / 8 + 2 = 3 words, a missing one none.
    if (tally != nullptr) tally->text(present, text);
    return read_text(text);
  };
  ProfileStep step;
  step.index = in.getIndex();
  step.source = in.getSource();
  step.reserved0 = in.getReserved0();
  // A message can carry a number its schema doesn't name, so the range is tested before the cast
  // to the record's type.
  auto category = static_cast<std::uint16_t>(in.getCategory());
  if (category >= category_count) return std::unexpected(PackageError::SchemaEnum{category});
  step.category = static_cast<ProfileStepCategory>(category);
  step.phase_cycles = in.getPhaseCycles();
  auto name = text(in.hasName(), in.getName());
  if (!name) return std::unexpected(name.error());
  step.name = std::move(*name);
  auto kind = text(in.hasKind(), in.getKind());
  if (!kind) return std::unexpected(kind.error());
  step.kind = std::move(*kind);
  // The list is fetched once and kept, since each fetch through the pointer is charged against the
  // reader's limit again.
  auto metadata = in.getMetadata();
  if (tally != nullptr) tally->structs(metadata);
  step.metadata.reserve(metadata.size());
  for (auto item : metadata) {
    auto key = text(item.hasKey(), item.getKey());
    if (!key) return std::unexpected(key.error());
    auto value = text(item.hasValue(), item.getValue());
    if (!value) return std::unexpected(value.error());
    step.metadata.push_back({std::move(*key), std::move(*value)});
  }
  auto activity = in.getExchangeActivity();
  if (tally != nullptr) tally->structs(activity);
  step.exchange_activity.reserve(activity.size());
  for (auto item : activity) {
    auto role = static_cast<std::uint16_t>(item.getRole());
    if (role >= role_count) return std::unexpected(PackageError::SchemaEnum{role});
    step.exchange_activity.push_back(
        {static_cast<ExchangeActivityRole>(role), item.getStartCycle(), item.getCycle()});
  }
  return step;
}

bool texts_are_utf8(const ProfileStep& step) {
  // Must cover the same four kinds of text that write_step sets; one left out here would go
  // unchecked when the caller passes texts_checked.
  if (check_utf8(step.name) || check_utf8(step.kind)) return false;
  for (const auto& item : step.metadata) {
    if (check_utf8(item.key) || check_utf8(item.value)) return false;
  }
  return true;
}

std::expected<void, PackageError> write_step(const ProfileStep& step, schema::ProfileStepPlan::Builder out,
                                             bool texts_checked) {
  const auto text = [&](const std::string& text) {
    return texts_checked ? std::expected<capnp::Text::Reader, PackageError>(capnp::Text::Reader(text.data(), text.size()))
                         : checked_text(text);
  };
  out.setIndex(step.index);
  out.setSource(step.source);
  out.setReserved0(step.reserved0);
  auto name = text(step.name);
  if (!name) return std::unexpected(name.error());
  out.setName(*name);
  auto category = static_cast<std::uint16_t>(step.category);
  if (category >= category_count) return std::unexpected(PackageError::SchemaEnum{category});
  out.setCategory(static_cast<schema::ProfileStepCategory>(category));
  auto kind = text(step.kind);
  if (!kind) return std::unexpected(kind.error());
  out.setKind(*kind);
  out.setPhaseCycles(step.phase_cycles);
  // Clearing has to come before the first setter, as it would wipe any values and pointers already
  // stored in the list.
  auto metadata = written_first(out.initMetadata(element_count(step.metadata.size())));
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    auto item = metadata[i];
    auto key = text(step.metadata[i].key);
    if (!key) return std::unexpected(key.error());
    item.setKey(*key);
    auto value = text(step.metadata[i].value);
    if (!value) return std::unexpected(value.error());
    item.setValue(*value);
  }
  auto activity = out.initExchangeActivity(element_count(step.exchange_activity.size()));
  for (unsigned i = 0; i < step.exchange_activity.size(); ++i) {
    const auto& from = step.exchange_activity[i];
    auto role = static_cast<std::uint16_t>(from.role);
    // An in-memory enumeration can also hold an out-of-range number; 2 is refused here just as the
    // reader would refuse it.
    if (role >= role_count) return std::unexpected(PackageError::SchemaEnum{role});
    auto item = activity[i];
    item.setRole(static_cast<schema::ExchangeActivityRole>(role));
    item.setStartCycle(from.start_cycle);
    item.setCycle(from.cycle);
  }
  return {};
}

}  // namespace vez_package::detail
