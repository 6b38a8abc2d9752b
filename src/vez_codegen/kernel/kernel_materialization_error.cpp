/*
 * Renders a materialization error either as a readable message or as a debug form that names the
 * alternative and its fields. Both functions visit the variant with one lambda per alternative, so
 * an alternative added without a matching lambda fails to compile. Text is appended to the
 * caller's string, leaving what it already holds in place.
 */
#include "vez_codegen/kernel/kernel_materialization_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::kernel {

void display_fmt(std::string& out, const KernelMaterializationError& error) {
  using vez_base::format_to;
  using E = KernelMaterializationError;
  // Abi and Storage print the nested error's text without a prefix; only debug_fmt shows which
  // alternative wrapped it.
  std::visit(vez_base::Overloaded{
                 [&](const E::Abi& e) { display_fmt(out, e.error); },
                 [&](const E::Storage& e) { vez_base::write_display(out, e.error); },
                 [&](const E::UnplacedShard& e) { format_to(out, "shard {} has no assigned address", e.shard); },
                 [&](const E::FragmentedView& e) {
                   // Shard 3 with 2 spans reads "kernel operand view of shard 3 has 2 physical
                   // byte spans". A run's output view can produce it too, as it goes through the
                   // same address lookup.
                   format_to(out, "kernel operand view of shard {} has {} physical byte spans", e.shard, e.spans);
                 },
                 [&](const E::AddressOverflow&) { out += "placed kernel address overflowed"; },
             },
             error);
}

void debug_fmt(std::string& out, const KernelMaterializationError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  using E = KernelMaterializationError;
  std::visit(vez_base::Overloaded{
                 [&](const E::Abi& e) { debug_tuple(out, "Abi", e.error); },
                 [&](const E::Storage& e) { debug_tuple(out, "Storage", e.error); },
                 [&](const E::UnplacedShard& e) { debug_tuple(out, "UnplacedShard", e.shard); },
                 [&](const E::FragmentedView& e) {
                   debug_record(out, "FragmentedView", "shard", e.shard, "spans", e.spans);
                 },
                 [&](const E::AddressOverflow&) { out += "AddressOverflow"; },
             },
             error);
}

}  // namespace vez_codegen::kernel
