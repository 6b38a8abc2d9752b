/*
 * Appends debug text for the records of per-tile work, and builds kernel runs. Each formatter adds
 * to the end of the caller's string and leaves what is already there, so one record can be written
 * inside another. Variant types are visited with one lambda per alternative, enum-tagged ones go
 * through a switch, and plain records list their fields by name. Nothing here changes the record
 * being printed.
 */
#include "vez_codegen/low/work.hpp"

#include "vez_base/overloaded.hpp"
#include "vez_codegen/low/repeat_run.hpp"

namespace vez_codegen::low {

// Only OperatorInput carries a number, so it alone prints as a record; the factories of the other
// kinds leave `input` at 0. The switch has no default and nothing follows it, so a kind added to
// the enum without a case here would print as nothing at all.
void debug_fmt(std::string& out, const WorkReason& reason) {
  using Kind = WorkReason::Kind;
  switch (reason.kind()) {
    case Kind::OperatorKernel:
      out += "OperatorKernel";
      return;
    case Kind::OperatorInput:
      vez_base::debug_record(out, "OperatorInput", "input", reason.input());
      return;
    case Kind::OperatorInputs:
      out += "OperatorInputs";
      return;
    case Kind::PrecisionCast:
      out += "PrecisionCast";
      return;
    case Kind::LayoutRearrangement:
      out += "LayoutRearrangement";
      return;
    case Kind::Repeat:
      out += "Repeat";
      return;
  }
}

void debug_fmt(std::string& out, const WorkProvenance& provenance) {
  vez_base::debug_record(out, "WorkProvenance", "operation", provenance.operation, "value", provenance.value,
                         "reason", provenance.reason);
}

void debug_fmt(std::string& out, const LogicalExchange& exchange) {
  vez_base::debug_record(out, "LogicalExchange", "source", exchange.source, "destinations", exchange.destinations);
}

void debug_fmt(std::string& out, const ExchangePhase& phase) {
  vez_base::debug_record(out, "ExchangePhase", "id", phase.id, "exchanges", phase.exchanges, "provenance",
                         phase.provenance);
}

void debug_fmt(std::string& out, const LocalCopyPattern& pattern) {
  // The visit must cover every alternative: a new pattern without its own lambda does not compile.
  std::visit(vez_base::Overloaded{
                 [&](const LocalCopyPattern::Contiguous&) { out += "Contiguous"; },
                 [&](const LocalCopyPattern::Strided& s) {
                   // With rows 3, row_bytes 8 and source_stride 32, the copy reads bytes 0..8,
                   // 32..40 and 64..72 past the source offset. The enclosing LocalCopy then has
                   // bytes 24.
                   vez_base::debug_record(out, "Strided", "rows", s.rows, "row_bytes", s.row_bytes, "source_stride",
                                          s.source_stride, "destination_stride", s.destination_stride);
                 },
             },
             pattern);
}

void debug_fmt(std::string& out, const LocalCopy& copy) {
  vez_base::debug_record(out, "LocalCopy", "source", copy.source, "source_offset", copy.source_offset, "destination",
                         copy.destination, "destination_offset", copy.destination_offset, "bytes", copy.bytes,
                         "pattern", copy.pattern);
}

// The operator form wraps a single value and prints as a tuple, while a conversion names its two
// sides. KernelRun's formatter does not call this, so requirements appear only when printed on
// their own.
void debug_fmt(std::string& out, const KernelRequirements& requirements) {
  std::visit(vez_base::Overloaded{
                 [&](const KernelRequirements::Operator& r) { vez_base::debug_tuple(out, "Operator", r.requirements); },
                 [&](const KernelRequirements::Conversion& r) {
                   vez_base::debug_record(out, "Conversion", "input", r.input, "output", r.output);
                 },
             },
             requirements);
}

// Reads through `metadata` without a null check, so the run must have its record set, as new_()
// does. Two runs that differ only in their requirements print the same text, yet operator== tells
// them apart.
void debug_fmt(std::string& out, const KernelRun& run) {
  vez_base::DebugStruct record(out, "KernelRun");
  record.field("provenance", run.metadata->provenance);
  record.field("kernel", run.metadata->kernel.spec());
  // Called on the spot to unwrap each KernelOperand into its bare list of views. Operand order and
  // view order are kept, so the outer position is the operand's index.
  record.field("operands", [&] {
    std::vector<std::vector<ShardView>> views;
    for (const KernelOperand& operand : run.operands) views.push_back(operand.views);
    return views;
  }());
  record.field("output", run.output);
  record.finish();
}

// Every call allocates a new metadata record. To share one, copy a finished run and replace its
// operands and output. Equality compares the records' contents, not the pointers, so two runs
// built separately from equal arguments are still equal.
KernelRun KernelRun::new_(WorkProvenance provenance, mid::TileKernelSpec kernel, std::vector<KernelOperand> operands,
                          ShardView output, KernelRequirements requirements) {
  return KernelRun{std::make_shared<const KernelRunMetadata>(KernelRunMetadata{
                       provenance, TileKernel{TileKernel::Planned{std::move(kernel)}}, std::move(requirements)}),
                   std::move(operands), std::move(output)};
}

// What the index means depends on the kind, so it is wrapped in the matching id type before
// printing: a phase id for Exchange, an operation id for Checkpoint, a plain list index for the
// rest. The payload is printed only for Checkpoint, since the other factories set it to 0.
void debug_fmt(std::string& out, const TileWork& work) {
  using Kind = TileWork::Kind;
  switch (work.kind()) {
    case Kind::Exchange:
      vez_base::debug_tuple(out, "Exchange", ExchangePhaseId{work.index()});
      return;
    case Kind::LocalCopy:
      vez_base::debug_tuple(out, "LocalCopy", work.index());
      return;
    case Kind::Kernel:
      vez_base::debug_tuple(out, "Kernel", work.index());
      return;
    case Kind::Repeat:
      vez_base::debug_tuple(out, "Repeat", work.index());
      return;
    case Kind::Checkpoint:
      vez_base::debug_record(out, "Checkpoint", "breakpoint", work.payload(), "operation",
                             graph::OperationId{work.index()});
      return;
  }
}

// Entries hold only tags and indices. The records they point to live outside the list, so this
// text shows the order of work but not what a given kernel or copy does.
void debug_fmt(std::string& out, const TileWorkList& list) {
  vez_base::debug_record(out, "TileWorkList", "work", list.work, "tile", list.tile);
}

void debug_fmt(std::string& out, const RepeatCarried& b) {
  vez_base::debug_record(out, "RepeatCarried", "input", b.input, "argument", b.argument, "yield", b.yield, "result",
                         b.result);
}

void debug_fmt(std::string& out, const RepeatInvariant& b) {
  vez_base::debug_record(out, "RepeatInvariant", "input", b.input, "argument", b.argument);
}

void debug_fmt(std::string& out, const RepeatIterated& b) {
  vez_base::debug_record(out, "RepeatIterated", "sources", b.sources, "argument", b.argument, "stride", b.stride,
                         "alignment", b.alignment);
}

void debug_fmt(std::string& out, const RepeatRun& run) {
  vez_base::debug_record(out, "RepeatRun", "carried", run.carried, "invariants", run.invariants, "iterated",
                         run.iterated, "body", run.body, "provenance", run.provenance, "count", run.count);
}

}  // namespace vez_codegen::low
