/*
 * Prints the physical exchange types as debug text, each record as its type name followed by named
 * fields. The names are string literals, so renaming a member leaves the output as it was until
 * the text here is changed too.
 */
#include "vez_codegen/exchange/physical_exchange_phase.hpp"

#include "vez_base/debug.hpp"

namespace vez_codegen::exchange {

// Any value other than Sender prints as Receiver, so a further role would need its own case.
void debug_fmt(std::string& out, ExchangeRole role) { out += role == ExchangeRole::Sender ? "Sender" : "Receiver"; }

void debug_fmt(std::string& out, const ExchangeActivity& activity) {
  vez_base::debug_record(out, "ExchangeActivity", "start", activity.start, "end", activity.end, "role",
                         activity.role);
}

void debug_fmt(std::string& out, const ExchangeRowPatch& patch) {
  vez_base::debug_record(out, "ExchangeRowPatch", "values", patch.values, "word_offset", patch.word_offset);
}

void debug_fmt(std::string& out, const PhysicalExchangePhase& phase) {
  vez_base::debug_record(out, "PhysicalExchangePhase", "participating", phase.participating, "rows", phase.rows,
                         "control_words", phase.control_words, "horizons", phase.horizons, "activity",
                         phase.activity, "row_patches", phase.row_patches, "phase", phase.phase, "horizon",
                         phase.horizon);
}

}  // namespace vez_codegen::exchange
