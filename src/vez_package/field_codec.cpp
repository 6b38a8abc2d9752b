#include "vez_package/field_codec.hpp"

#include <limits>

namespace vez_package::detail {
namespace {

constexpr std::uint16_t category_count = 4;
constexpr std::uint16_t role_count = 2;

}  // namespace

unsigned element_count(std::size_t size) {
  return size > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(size);
}

std::expected<std::string, PackageError> read_text(capnp::Text::Reader text) {
  std::string_view bytes(text.begin(), text.size());
  if (auto error = check_utf8(bytes)) return std::unexpected(PackageError::Utf8{*error});
  return std::string(bytes);
}

std::expected<capnp::Text::Reader, PackageError> checked_text(const std::string& text) {
  if (auto error = check_utf8(text)) return std::unexpected(PackageError::Utf8{*error});
  return capnp::Text::Reader(text.data(), text.size());
}

std::expected<ProfileStep, PackageError> read_step(schema::ProfileStepPlan::Reader in) {
  ProfileStep step;
  step.index = in.getIndex();
  step.source = in.getSource();
  step.reserved0 = in.getReserved0();
  auto category = static_cast<std::uint16_t>(in.getCategory());
  if (category >= category_count) return std::unexpected(PackageError::SchemaEnum{category});
  step.category = static_cast<ProfileStepCategory>(category);
  step.phase_cycles = in.getPhaseCycles();
  auto name = read_text(in.getName());
  if (!name) return std::unexpected(name.error());
  step.name = std::move(*name);
  auto kind = read_text(in.getKind());
  if (!kind) return std::unexpected(kind.error());
  step.kind = std::move(*kind);
  auto metadata = in.getMetadata();
  step.metadata.reserve(metadata.size());
  for (auto item : metadata) {
    auto key = read_text(item.getKey());
    if (!key) return std::unexpected(key.error());
    auto value = read_text(item.getValue());
    if (!value) return std::unexpected(value.error());
    step.metadata.push_back({std::move(*key), std::move(*value)});
  }
  auto activity = in.getExchangeActivity();
  step.exchange_activity.reserve(activity.size());
  for (auto item : activity) {
    auto role = static_cast<std::uint16_t>(item.getRole());
    if (role >= role_count) return std::unexpected(PackageError::SchemaEnum{role});
    step.exchange_activity.push_back(
        {static_cast<ExchangeActivityRole>(role), item.getStartCycle(), item.getCycle()});
  }
  return step;
}

std::expected<void, PackageError> write_step(const ProfileStep& step, schema::ProfileStepPlan::Builder out) {
  out.setIndex(step.index);
  out.setSource(step.source);
  out.setReserved0(step.reserved0);
  auto name = checked_text(step.name);
  if (!name) return std::unexpected(name.error());
  out.setName(*name);
  auto category = static_cast<std::uint16_t>(step.category);
  if (category >= category_count) return std::unexpected(PackageError::SchemaEnum{category});
  out.setCategory(static_cast<schema::ProfileStepCategory>(category));
  auto kind = checked_text(step.kind);
  if (!kind) return std::unexpected(kind.error());
  out.setKind(*kind);
  out.setPhaseCycles(step.phase_cycles);
  auto metadata = out.initMetadata(element_count(step.metadata.size()));
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    auto key = checked_text(step.metadata[i].key);
    if (!key) return std::unexpected(key.error());
    metadata[i].setKey(*key);
    auto value = checked_text(step.metadata[i].value);
    if (!value) return std::unexpected(value.error());
    metadata[i].setValue(*value);
  }
  auto activity = out.initExchangeActivity(element_count(step.exchange_activity.size()));
  for (unsigned i = 0; i < step.exchange_activity.size(); ++i) {
    const auto& item = step.exchange_activity[i];
    auto role = static_cast<std::uint16_t>(item.role);
    if (role >= role_count) return std::unexpected(PackageError::SchemaEnum{role});
    activity[i].setRole(static_cast<schema::ExchangeActivityRole>(role));
    activity[i].setStartCycle(item.start_cycle);
    activity[i].setCycle(item.cycle);
  }
  return {};
}

}  // namespace vez_package::detail
