/*
 * Turns a flat array of instruction words into a tree of operations such as calls, exchanges and
 * loops, refusing sequences that lack the expected shape. One cursor moves through the code while
 * a small register model records the constants and stack words it loads; that is how call
 * arguments, jump targets and loop bounds become known without running anything. Loops recurse
 * through operations(), their body ending at the first load of register 0 from the stack. Errors
 * report the word at the cursor, so it matters where the cursor stands when a check fails.
 */
#include "sim/card/tile/program_decoder.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_sim {

namespace {

using namespace instruction;
using Kind = DecodeError::Kind;
using register_value::Constant;
using register_value::StackWord;

// The decoder relies on fixed register roles: register 0 holds jump targets and values on their
// way to the stack, 11 moves stack frames, 8 carries an exchange's control word and 4 the entry
// count of an inline copy table.
constexpr std::uint8_t scratch = 0;
constexpr std::uint8_t stack_pointer = 11;
constexpr std::uint8_t control_register = 8;
constexpr std::uint8_t count_register = 4;
// Every instruction word lies at or above this; a table entry (a tile address) below it.
constexpr std::uint32_t first_instruction_word = 0x100000;
// Generated code nests an invocation loop and a repeat; deeper nesting is refused rather than
// followed down the stack.
constexpr std::size_t max_loop_depth = 8;

class ProgramDecoder {
 public:
  ProgramDecoder(std::span<const std::uint32_t> code, std::uint32_t base, const RoutineNames& routines)
      : code_(code), base_(base), routines_(routines) {}

  // Operations up to the end of the code, or up to the epilogue of the enclosing loop.
  std::expected<std::vector<TileOperation>, DecodeError> operations(bool in_loop) {
    std::vector<TileOperation> ops;
    while (pos_ < code_.size()) {
      auto at = current();
      if (!at) return std::unexpected(at.error());
      // A load into register 0 marks the start of a loop's epilogue. It is left unread for
      // stored_growth, which expects it; outside a loop it is refused.
      if (const auto* load = std::get_if<LoadStack>(&*at); load && load->register_ == scratch) {
        if (in_loop) return ops;
        return fail(Kind::unexpected);
      }
      auto op = operation(*at);
      if (!op) return std::unexpected(op.error());
      if (*op) ops.push_back(std::move(**op));
    }
    if (in_loop) return fail(Kind::out_of_code);
    return ops;
  }

 private:
  using Step = std::expected<std::optional<TileOperation>, DecodeError>;

  std::uint32_t address() const { return base_ + static_cast<std::uint32_t>(4 * pos_); }
  std::uint32_t word() const { return pos_ < code_.size() ? code_[pos_] : 0; }
  // A sequence cut short by the end of the code is out_of_code whatever it expected next.
  std::unexpected<DecodeError> fail(Kind kind) const {
    if (pos_ >= code_.size()) kind = Kind::out_of_code;
    return std::unexpected(DecodeError{kind, address(), word()});
  }

  std::expected<Instruction, DecodeError> current() const {
    if (pos_ >= code_.size()) return fail(Kind::out_of_code);
    return decode_instruction(code_[pos_], address());
  }

  // Applies a register instruction; false for any other instruction.
  std::expected<bool, DecodeError> track(const Instruction& in) {
    if (const auto* set = std::get_if<SetImmediate>(&in)) {
      registers_[set->register_] = Constant{set->value};
      return true;
    }
    if (const auto* shift = std::get_if<ShiftLeft12>(&in)) {
      // Shifting needs a known constant; a value loaded from the stack is refused. Setting 0x4C
      // and shifting gives 0x4C000.
      auto* value = constant(shift->register_);
      if (!value) return fail(Kind::unknown_value);
      value->value <<= 12;
      return true;
    }
    // Additions to the stack pointer are left out, because they open or close a loop frame and are
    // handled by operation() and loop().
    if (const auto* add = std::get_if<AddImmediate>(&in); add && add->register_ != stack_pointer) {
      auto& slot = registers_[add->register_];
      if (!slot) return fail(Kind::unknown_value);
      // Sign extension makes subtraction work modulo 2^32: -16 becomes 0xFFFFFFF0, and 0x4C010
      // plus that is 0x4C000.
      auto delta = static_cast<std::uint32_t>(static_cast<std::int32_t>(add->value));
      std::visit(vez_base::Overloaded{[&](Constant& c) { c.value += delta; }, [&](StackWord& s) { s.offset += delta; }},
                 *slot);
      return true;
    }
    if (const auto* load = std::get_if<LoadStack>(&in); load && load->register_ != scratch) {
      registers_[load->register_] = StackWord{load->slot, 0};
      return true;
    }
    return false;
  }

  Constant* constant(std::uint8_t r) {
    return registers_[r] ? std::get_if<Constant>(&*registers_[r]) : nullptr;
  }

  Step operation(const Instruction& in) {
    auto tracked = track(in);
    if (!tracked) return std::unexpected(tracked.error());
    if (*tracked) {
      ++pos_;
      return std::nullopt;
    }
    return std::visit(
        vez_base::Overloaded{
            [&](const Call& call) { return this->call(call); },
            [&](const Checkpoint& c) -> Step {
              TileOperation op = TileOperation::Checkpoint{address(), c.breakpoint};
              ++pos_;
              return op;
            },
            [&](const JumpRegister&) -> Step {
              auto* target = constant(scratch);
              if (!target) return fail(Kind::unknown_value);
              TileOperation op = TileOperation::Jump{address(), target->value};
              registers_ = {};
              ++pos_;
              return op;
            },
            [&](const Sync& sync) -> Step {
              if (sync.kind != SyncKind::phase_sync) return fail(Kind::unexpected);
              return exchange();
            },
            [&](const AddImmediate& add) -> Step {
              // A negative addition opens a frame, so -16 means 16 bytes. Widening before the
              // negation lets -32768 become 32768, which a signed 16-bit value cannot hold.
              if (add.value >= 0) return fail(Kind::unexpected);
              return loop(static_cast<std::uint32_t>(-std::int32_t{add.value}));
            },
            [&](const auto&) -> Step { return fail(Kind::unexpected); },
        },
        in);
  }

  Step call(const Call& in) {
    TileOperation::Call op{address(), in.form, in.target, {}, registers_, {}};
    if (auto name = routines_.find(in.target); name != routines_.end()) op.routine = name->second;
    ++pos_;
    // A word below first_instruction_word right after the copy routine's call starts an inline
    // table and must not be decoded as code.
    if (op.routine == halfword_copy_routine && pos_ < code_.size() && code_[pos_] < first_instruction_word) {
      // Stepping back for this check makes a missing count report the call's address rather than
      // the first table word.
      --pos_;
      auto* entries = constant(count_register);
      if (!entries) return fail(Kind::unknown_value);
      ++pos_;
      // An entry takes two words, so a count of 3 needs 6. The 64-bit product cannot wrap, so a
      // huge count is refused before the loop reads past the code.
      if (std::uint64_t{entries->value} * 2 > code_.size() - pos_) return fail(Kind::out_of_code);
      for (std::uint32_t i = 0; i < entries->value; ++i, pos_ += 2) op.table.push_back({code_[pos_], code_[pos_ + 1]});
    }
    // What the callee leaves in the registers is not tracked, so later code must set them again
    // before they count as known.
    registers_ = {};
    return TileOperation(std::move(op));
  }

  // Expects the instruction at the cursor to satisfy `test` and moves past it.
  template <class In, class Test>
  std::expected<In, DecodeError> expect(Test test) {
    auto in = current();
    if (!in) return std::unexpected(in.error());
    const auto* wanted = std::get_if<In>(&*in);
    // On a mismatch the cursor does not move, so the error names the offending word.
    if (!wanted || !test(*wanted)) return fail(Kind::unexpected);
    ++pos_;
    return *wanted;
  }

  std::expected<void, DecodeError> expect_sync(SyncKind kind) {
    auto in = expect<Sync>([&](const Sync& s) { return s.kind == kind; });
    if (!in) return std::unexpected(in.error());
    return {};
  }

  Step exchange() {
    TileOperation::Exchange op{.address = address()};
    // The control word is taken first, because the participating form loads 1 into the same
    // register further down.
    auto* control = constant(control_register);
    if (!control) return fail(Kind::unknown_value);
    op.control_word = control->value;
    ++pos_;
    if (auto r = expect_sync(SyncKind::phase_wait); !r) return std::unexpected(r.error());
    auto next = current();
    if (!next) return std::unexpected(next.error());
    // The word after phase_wait tells the two forms apart. A barrier call means the participating
    // form, which goes on with register 8 set to 1, participating_sync and row_entry; otherwise
    // idle and idle_entry must follow. Both end in a kernel call whose target is the row address.
    if (const auto* barrier = std::get_if<Call>(&*next); barrier && barrier->form == CallForm::barrier) {
      op.participating = true;
      op.barrier = barrier->target;
      ++pos_;
      auto set = expect<SetImmediate>([](const SetImmediate& s) { return s.register_ == control_register && s.value == 1; });
      if (!set) return std::unexpected(set.error());
      if (auto r = expect_sync(SyncKind::participating_sync); !r) return std::unexpected(r.error());
      if (auto r = expect_sync(SyncKind::row_entry); !r) return std::unexpected(r.error());
    } else {
      if (auto r = expect_sync(SyncKind::idle); !r) return std::unexpected(r.error());
      if (auto r = expect_sync(SyncKind::idle_entry); !r) return std::unexpected(r.error());
    }
    auto row = expect<Call>([](const Call& c) { return c.form == CallForm::kernel; });
    if (!row) return std::unexpected(row.error());
    op.row_address = row->target;
    registers_ = {};
    return TileOperation(op);
  }

  // Register 0 built from constants, then stored into stack word `slot`; false when the code
  // does not store into that slot next.
  std::expected<std::optional<std::uint32_t>, DecodeError> stored_constant(std::uint16_t slot) {
    // `start` allows a full rewind when the run of register 0 instructions turns out not to end in
    // a store. Clearing register 0 keeps an earlier constant from counting as the stored value.
    std::size_t start = pos_;
    registers_[scratch].reset();
    while (pos_ < code_.size()) {
      auto in = current();
      if (!in) return std::unexpected(in.error());
      if (const auto* store = std::get_if<StoreStack>(&*in)) {
        auto* value = constant(scratch);
        if (store->slot != slot || !value) return fail(Kind::unexpected);
        ++pos_;
        return value->value;
      }
      bool on_scratch = std::visit(vez_base::Overloaded{
                                       [](const SetImmediate& s) { return s.register_ == scratch; },
                                       [](const ShiftLeft12& s) { return s.register_ == scratch; },
                                       [](const AddImmediate& a) { return a.register_ == scratch; },
                                       [](const auto&) { return false; },
                                   },
                                   *in);
      if (!on_scratch) break;
      auto tracked = track(*in);
      if (!tracked) return std::unexpected(tracked.error());
      ++pos_;
    }
    pos_ = start;
    return std::nullopt;
  }

  // Register 0 loaded from stack word `slot`, grown by additions and stored back: the growth.
  std::expected<std::uint32_t, DecodeError> stored_growth(std::uint16_t slot) {
    auto load = expect<LoadStack>([&](const LoadStack& l) { return l.register_ == scratch && l.slot == slot; });
    if (!load) return std::unexpected(load.error());
    // Several additions may make up one growth, as a single immediate reaches no further than
    // 32767: 32767 and 33 give 32800. A decrease wraps, so -1 comes back as 0xFFFFFFFF.
    std::uint32_t growth = 0;
    while (true) {
      auto in = current();
      if (!in) return std::unexpected(in.error());
      if (const auto* add = std::get_if<AddImmediate>(&*in); add && add->register_ == scratch) {
        growth += static_cast<std::uint32_t>(static_cast<std::int32_t>(add->value));
        ++pos_;
        continue;
      }
      auto store = expect<StoreStack>([&](const StoreStack& s) { return s.slot == slot; });
      if (!store) return std::unexpected(store.error());
      return growth;
    }
  }

  // Matches a complete loop. The prologue lowers the stack pointer by `frame`, stores the count in
  // word 0 and one start value per slot from word 1 up. After the body, the epilogue grows the
  // slots in the same order, lowers the count by 1, then either branches out at zero or jumps back
  // to the body through register 0. The frame release comes last.
  Step loop(std::uint32_t frame) {
    if (depth_ == max_loop_depth) return fail(Kind::unexpected);
    TileOperation::Loop op{.address = address(), .frame = frame, .count = 0, .slots = {}, .body = {}};
    ++pos_;
    auto count = stored_constant(0);
    if (!count) return std::unexpected(count.error());
    if (!*count) return fail(Kind::unexpected);
    op.count = **count;
    while (true) {
      // The next slot number is one past those found, so with two slots stored the search is for
      // word 3; the first miss ends the prologue.
      auto start = stored_constant(static_cast<std::uint16_t>(op.slots.size() + 1));
      if (!start) return std::unexpected(start.error());
      if (!*start) break;
      op.slots.push_back({**start, 0});
    }
    // The body is entered from the prologue and again from the jump back, so constants known here
    // need not hold on later passes.
    registers_ = {};
    std::uint32_t body_start = address();
    ++depth_;
    auto body = operations(true);
    --depth_;
    if (!body) return std::unexpected(body.error());
    op.body = std::move(*body);
    for (std::size_t k = 0; k < op.slots.size(); ++k) {
      auto stride = stored_growth(static_cast<std::uint16_t>(k + 1));
      if (!stride) return std::unexpected(stride.error());
      op.slots[k].stride = *stride;
    }
    auto remaining = stored_growth(0);
    if (!remaining) return std::unexpected(remaining.error());
    // 0xFFFFFFFF is -1: the count has to drop by exactly one per pass.
    if (*remaining != 0xFFFFFFFFu) return fail(Kind::unexpected);
    // Kept so that a wrong branch target, which can be judged only once the jump has been passed,
    // is reported at the branch.
    std::size_t branch_at = pos_;
    auto branch = expect<BranchZero>([](const BranchZero&) { return true; });
    if (!branch) return std::unexpected(branch.error());
    registers_ = {};
    while (true) {
      auto in = current();
      if (!in) return std::unexpected(in.error());
      if (std::holds_alternative<JumpRegister>(*in)) break;
      auto tracked = track(*in);
      if (!tracked) return std::unexpected(tracked.error());
      if (!*tracked) return fail(Kind::unexpected);
      ++pos_;
    }
    auto* target = constant(scratch);
    if (!target || target->value != body_start) return fail(Kind::unexpected);
    ++pos_;
    registers_ = {};
    // The cursor is now just behind the jump, the one place where the exit may land, so that
    // leaving the loop skips the jump and reaches the frame release.
    if (branch->target != address()) {
      pos_ = branch_at;
      return fail(Kind::unexpected);
    }
    auto release = expect<AddImmediate>([&](const AddImmediate& a) {
      return a.register_ == stack_pointer && a.value > 0 && static_cast<std::uint32_t>(a.value) == frame;
    });
    if (!release) return std::unexpected(release.error());
    return TileOperation(std::move(op));
  }

  std::span<const std::uint32_t> code_;
  std::uint32_t base_;
  const RoutineNames& routines_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  Registers registers_{};
};

}  // namespace

namespace tile_operation {
// Comparing the bodies compares TileOperations, which leads back here for nested loops.
bool operator==(const Loop& a, const Loop& b) {
  return a.address == b.address && a.frame == b.frame && a.count == b.count && a.slots == b.slots &&
         a.body == b.body;
}
}  // namespace tile_operation

bool operator==(const TileOperation& a, const TileOperation& b) {
  using Variant = TileOperation::variant;
  // The casts select the variant's own comparison; without them this operator would call itself
  // without end.
  return static_cast<const Variant&>(a) == static_cast<const Variant&>(b);
}

std::expected<std::vector<TileOperation>, DecodeError> decode_program(std::span<const std::uint32_t> code,
                                                                     std::uint32_t base, const RoutineNames& routines) {
  return ProgramDecoder(code, base, routines).operations(false);
}

std::vector<std::uint32_t> code_words(std::span<const std::uint8_t> bytes) {
  // Up to three trailing bytes that do not fill a word are dropped.
  std::vector<std::uint32_t> words(bytes.size() / 4);
  // The lowest byte comes first: 04 80 25 19 becomes 0x19258004.
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) words[i] |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
  return words;
}

namespace register_value {
void debug_fmt(std::string& out, const Constant& c) { vez_base::debug_tuple(out, "Constant", c.value); }
void debug_fmt(std::string& out, const StackWord& s) {
  vez_base::debug_record(out, "StackWord", "slot", s.slot, "offset", s.offset);
}
}  // namespace register_value

void debug_fmt(std::string& out, const CopyEntry& e) {
  vez_base::debug_record(out, "CopyEntry", "source", e.source, "destination", e.destination);
}
void debug_fmt(std::string& out, const LoopSlot& s) {
  vez_base::debug_record(out, "LoopSlot", "start", s.start, "stride", s.stride);
}

void debug_fmt(std::string& out, const TileOperation& operation) {
  using vez_base::debug_record;
  std::visit(vez_base::Overloaded{
                 [&](const TileOperation::Call& c) {
                   // Registers with no known value are left out; the map prints the others in
                   // ascending order by number.
                   std::map<int, RegisterValue> set;
                   for (int r = 0; r < 16; ++r)
                     if (c.registers[r]) set.emplace(r, *c.registers[r]);
                   debug_record(out, "Call", "address", c.address, "form", c.form, "target", c.target, "routine",
                                c.routine, "registers", set, "table", c.table);
                 },
                 [&](const TileOperation::Exchange& e) {
                   debug_record(out, "Exchange", "address", e.address, "control_word", e.control_word,
                                "participating", e.participating, "barrier", e.barrier, "row_address", e.row_address);
                 },
                 [&](const TileOperation::Checkpoint& c) {
                   debug_record(out, "Checkpoint", "address", c.address, "breakpoint", c.breakpoint);
                 },
                 [&](const TileOperation::Loop& l) {
                   debug_record(out, "Loop", "address", l.address, "frame", l.frame, "count", l.count, "slots", l.slots,
                                "body", l.body);
                 },
                 [&](const TileOperation::Jump& j) { debug_record(out, "Jump", "address", j.address, "target", j.target); },
             },
             operation);
}

}  // namespace vez_sim
