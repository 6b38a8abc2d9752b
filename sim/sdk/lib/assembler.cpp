/*
 * Turns preprocessed assembly text into an ObjectModule holding sections, labels, symbol lists and
 * relocations, in one pass. Each line is cut into statements; a statement defines its leading
 * labels, then goes to a directive or an instruction, and both append to the section selected at
 * that moment. Symbols are not resolved here: a symbol operand leaves a placeholder in the bytes
 * and a relocation beside it, so forward references need no second pass. The first error ends the
 * run and is returned with the file and line reached so far.
 */
#include "sim/sdk/lib/assembler.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

#include "sim/sdk/lib/model_call.hpp"

namespace vez_sim {
namespace {

// A number, or a symbol plus a number.
struct Expr {
  // Empty for a plain constant. When set, `value` is the addend that goes into the relocation.
  std::optional<std::string> symbol;
  std::int64_t value = 0;
};

// Tile memory is 0xE8000 - 0x4C000 bytes; no section of a device object can be larger.
constexpr std::uint64_t max_section_bytes = 0x9C000;

// The cast matters because isalpha is undefined for negative char values. Dots count as identifier
// characters, so `.text` passes as a section name and `.L1:` as a label; the colon is what tells
// such a label from a directive.
bool is_ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '$';
}
bool is_ident_char(char c) { return is_ident_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool is_identifier(std::string_view s) {
  return !s.empty() && is_ident_start(s.front()) && std::all_of(s.begin(), s.end(), is_ident_char);
}

// Splits operands at commas outside double quotes.
std::vector<std::string_view> split_operands(std::string_view s) {
  // Blank text gives no operands at all, while `a,` gives `a` and an empty operand, which arity()
  // then refuses. The views point into the caller's line and own nothing.
  std::vector<std::string_view> out;
  if (trim(s).empty()) return out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == ',' && !quoted) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

// Holds the state of one assembly: the position used in messages, the module being built and the
// selected section. An instance serves for one run, since run() moves the module out at the end.
class Assembler {
 public:
  Assembler(std::string_view source, const std::vector<std::string>& defines)
      : file_(source), defines_(defines) {}

  std::expected<ObjectModule, SdkError> run(std::string_view text) {
    std::size_t pos = 0;
    std::uint64_t next_line = 1;
    while (pos <= text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (auto marker = line_marker(line)) {
        next_line = marker->first;
        file_ = marker->second;
        continue;
      }
      line_ = next_line++;
      if (auto r = statements(line); !r) return std::unexpected(r.error());
      // Text without a final newline ends here. With one, a last empty line is processed first,
      // which does nothing.
      if (end == text.size()) break;
    }
    // Checked after the last line because .type may come before the label it names. Names from
    // .globl are not checked, so a global may stay undefined in this module.
    for (const auto& [name, type] : module_.types)
      if (!module_.labels.contains(name)) return fail(fmt::format(".type names {}, which is never defined", name));
    return std::move(module_);
  }

 private:
  using Result = std::expected<void, SdkError>;

  std::unexpected<SdkError> fail(std::string_view text) const { return std::unexpected(syntax_error(file_, line_, text)); }

  // "# 12 "file" 1 2" as the preprocessor writes it.
  static std::optional<std::pair<std::uint64_t, std::string>> line_marker(std::string_view line) {
    // A line that starts with `# ` but lacks a number or a quoted name is no marker; it goes on as
    // a statement and fails there as an unknown instruction.
    if (!line.starts_with("# ")) return std::nullopt;
    std::string_view rest = line.substr(2);
    std::uint64_t number = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc{} || ptr == rest.data()) return std::nullopt;
    rest = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
    auto open = rest.find('"');
    // Searching from the end keeps a quote inside the file name and drops the flags after it.
    auto close = rest.rfind('"');
    if (open == std::string_view::npos || close == open) return std::nullopt;
    return std::pair{number, std::string(rest.substr(open + 1, close - open - 1))};
  }

  // ";" separates statements on one line, so that one macro can expand to several.
  Result statements(std::string_view line) {
    // A semicolon inside double quotes does not split. The text after the last semicolon is a
    // statement too; when it is blank, statement_body() accepts it without effect.
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == ';' && !quoted) {
        if (auto r = statement(line.substr(start, i - start)); !r) return r;
        start = i + 1;
      }
    }
    return statement(line.substr(start));
  }

  Result statement(std::string_view line) {
    if (auto r = statement_body(line); !r) return r;
    // Checked after every statement, so a section can pass the limit by no more than one
    // statement's output. The guard is needed because no section may exist yet, and `current_`
    // would then index nothing.
    if (current_valid_ && module_.sections[current_].size() > max_section_bytes)
      return fail(fmt::format("section {} is larger than tile memory", module_.sections[current_].name));
    return {};
  }

  Result statement_body(std::string_view line) {
    line = trim(line);
    // Labels.
    while (!line.empty()) {
      // Takes any number of labels before the statement, as in `a: b: .word 1`, where both get the
      // same offset. The colon must follow the name directly, and a name starting with a digit is
      // not taken as a label.
      std::size_t n = 0;
      while (n < line.size() && is_ident_char(line[n])) ++n;
      if (n == 0 || n >= line.size() || line[n] != ':' || !is_ident_start(line[0])) break;
      if (auto r = define_label(std::string(line.substr(0, n))); !r) return r;
      line = trim(line.substr(n + 1));
    }
    if (line.empty()) return {};
    std::size_t n = 0;
    while (n < line.size() && !std::isspace(static_cast<unsigned char>(line[n]))) ++n;
    // The head runs to the first white space and the rest is operands. A leading dot alone decides
    // between directive and instruction.
    std::string_view head = line.substr(0, n);
    auto operands = split_operands(line.substr(n));
    if (head.starts_with('.')) return directive(head, operands);
    return instruction(head, operands);
  }

  Result define_label(std::string name) {
    if (module_.labels.contains(name)) return fail(fmt::format("symbol {} is defined twice", name));
    // current() has to run before `current_` is read, as it may select .text and so set the index.
    // The label takes the offset reached now: an alignment directive after it pads behind the
    // label and does not move it.
    auto& s = current();
    module_.labels[name] = AsmLabel{current_, s.size()};
    module_.label_order.push_back(std::move(name));
    return {};
  }

  AsmSection& current() {
    // Statements before any section directive land in .text. The selection is kept as an index,
    // which stays right when more sections are appended.
    if (!current_valid_) select_section(".text", SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS);
    return module_.sections[current_];
  }

  // Selecting a known name resumes that section where it left off, and the flags and type passed
  // in are then ignored; section() compares them beforehand. A new section goes to the end, so the
  // indices stored in labels stay valid.
  void select_section(std::string_view name, std::uint32_t flags, std::uint32_t type) {
    for (std::size_t i = 0; i < module_.sections.size(); ++i)
      if (module_.sections[i].name == name) {
        current_ = i;
        current_valid_ = true;
        return;
      }
    AsmSection s;
    s.name = std::string(name);
    s.flags = flags;
    s.type = type;
    module_.sections.push_back(std::move(s));
    current_ = module_.sections.size() - 1;
    current_valid_ = true;
  }

  // Refuses empty operands as well as wrong counts, so callers may index up to `lo` operands and
  // look at their first character.
  Result arity(std::string_view head, const std::vector<std::string_view>& ops, std::size_t lo, std::size_t hi) {
    if (ops.size() < lo || ops.size() > hi) {
      if (lo == hi) return fail(fmt::format("{} takes {} operand{}", head, lo, lo == 1 ? "" : "s"));
      return fail(fmt::format("{} takes {} to {} operands", head, lo, hi));
    }
    for (auto op : ops)
      if (op.empty()) return fail(fmt::format("{} has an empty operand", head));
    return {};
  }

  // Alternates between expecting a term and expecting an operator. `sym+8-0x4` gives the symbol
  // sym and the value 4. Signs before a term accumulate, so `--3` is 3, and the sign returns to
  // plus after each term.
  std::expected<Expr, SdkError> expression(std::string_view text) {
    Expr e;
    std::string_view s = trim(text);
    if (s.empty()) return fail("missing expression");
    int sign = 1;
    bool expect_term = true;
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i;
        continue;
      }
      if (expect_term) {
        if (c == '-' || c == '+') {
          if (c == '-') sign = -sign;
          ++i;
          continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
          // Takes all letters and digits that follow, so that `12ab` is refused as one bad number
          // and not read as 12 with something left over.
          std::size_t j = i;
          while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j])) != 0) ++j;
          auto number = parse_number(s.substr(i, j - i));
          if (!number) return std::unexpected(number.error());
          std::int64_t delta = 0;
          // The sum is checked at every term. The smallest 64-bit value cannot be written as one
          // literal, since parse_number() stops at the largest positive one, but
          // `-9223372036854775807-1` reaches it.
          if (__builtin_mul_overflow(*number, static_cast<std::int64_t>(sign), &delta) ||
              __builtin_add_overflow(e.value, delta, &e.value))
            return fail(fmt::format("expression {} overflows", s));
          i = j;
        } else if (is_ident_start(c)) {
          std::size_t j = i;
          while (j < s.size() && is_ident_char(s[j])) ++j;
          // A relocation carries one symbol and an addend, so two symbols or a negated one could
          // not be expressed.
          if (e.symbol) return fail(fmt::format("expression {} names more than one symbol", s));
          if (sign < 0) return fail(fmt::format("expression {} subtracts a symbol", s));
          e.symbol = std::string(s.substr(i, j - i));
          i = j;
        } else {
          return fail(fmt::format("unexpected character '{}' in expression {}", c, s));
        }
        expect_term = false;
        sign = 1;
      } else {
        if (c != '+' && c != '-') return fail(fmt::format("unexpected character '{}' in expression {}", c, s));
        sign = c == '-' ? -1 : 1;
        expect_term = true;
        ++i;
      }
    }
    // Catches `sym+` as well as a lone sign.
    if (expect_term) return fail(fmt::format("expression {} ends with an operator", s));
    return e;
  }

  std::expected<std::int64_t, SdkError> parse_number(std::string_view digits) {
    // Numbers are decimal unless they start with 0x or 0X; a leading zero does not mean octal, so
    // `010` is 10. A bare `0x` is too short for the prefix test and fails as a decimal number.
    int base = 10;
    std::string_view body = digits;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      body = digits.substr(2);
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
    if (ec != std::errc{} || ptr != body.data() + body.size() ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("bad number {}", digits));
    return static_cast<std::int64_t>(value);
  }

  // A constant operand that must fit `bits` bits, read as unsigned or two's complement.
  std::expected<std::uint64_t, SdkError> constant(std::string_view text, unsigned bits, std::string_view what) {
    auto e = expression(text);
    if (!e) return std::unexpected(e.error());
    if (e->symbol) return fail(fmt::format("{} must be a constant", what));
    const std::int64_t v = e->value;
    // The range is the union of the signed and unsigned ones: 8 bits accept -128 to 255, and -1
    // comes back as 0xFF. The 64-bit case is tested first because shifting by 64 would be
    // undefined.
    const bool fits = bits >= 64 || (v >= 0 && static_cast<std::uint64_t>(v) < (std::uint64_t{1} << bits)) ||
                      (v < 0 && v >= -(std::int64_t{1} << (bits - 1)));
    if (!fits) return fail(fmt::format("{} {} does not fit {} bits", what, v, bits));
    return static_cast<std::uint64_t>(v) & (bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
  }

  Result need_data_section() {
    // A NOBITS section records a size but no bytes. Reserving space and aligning work there; data,
    // instructions and model calls do not.
    if (current().type == SHT_NOBITS) return fail(fmt::format("section {} holds no data", current().name));
    return {};
  }

  Result need_word_aligned(std::string_view what) {
    if (current().size() % 4 != 0) return fail(fmt::format("{} at unaligned offset {}", what, current().size()));
    // Both halves are needed: a word at a multiple of 4 within the section is aligned in memory
    // only if the section's start is aligned too.
    current().alignment = std::max<std::uint32_t>(current().alignment, 4);
    return {};
  }

  void put(std::uint64_t value, unsigned bytes) {
    auto& s = current();
    // Lowest byte first: 0x19300010 is stored as 10 00 30 19.
    for (unsigned i = 0; i < bytes; ++i) s.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  // Takes the section's present size as the offset, so it must run before put() appends the word
  // it refers to. The expression must name a symbol.
  void relocate(std::uint32_t type, const Expr& e) {
    auto& s = current();
    s.relocations.push_back(AsmRelocation{s.size(), type, *e.symbol, e.value});
  }

  // A data item of `bytes` bytes; a symbol operand becomes a relocation of `type`.
  Result data(std::string_view op, unsigned bytes, std::uint32_t type) {
    auto e = expression(op);
    if (!e) return std::unexpected(e.error());
    if (e->symbol) {
      if (e->value < 0) return fail(fmt::format("address {} is negative", op));
      // The placeholder is zero, as the addend travels in the relocation and not in the bytes.
      relocate(type, *e);
      put(0, bytes);
      return {};
    }
    // Parses the operand a second time in order to apply the range check for the item's width.
    auto v = constant(op, bytes * 8, "value");
    if (!v) return std::unexpected(v.error());
    put(*v, bytes);
    return {};
  }

  Result directive(std::string_view head, const std::vector<std::string_view>& ops) {
    if (head == ".text" || head == ".data" || head == ".bss" || head == ".rodata") {
      if (auto r = arity(head, ops, 0, 0); !r) return r;
      if (head == ".text") select_section(".text", SHF_ALLOC | SHF_EXECINSTR, SHT_PROGBITS);
      if (head == ".data") select_section(".data", SHF_ALLOC | SHF_WRITE, SHT_PROGBITS);
      if (head == ".bss") select_section(".bss", SHF_ALLOC | SHF_WRITE, SHT_NOBITS);
      if (head == ".rodata") select_section(".rodata", SHF_ALLOC, SHT_PROGBITS);
      return {};
    }
    if (head == ".section") return section(ops);
    if (head == ".globl" || head == ".global") {
      if (auto r = arity(head, ops, 1, 1024); !r) return r;
      for (auto op : ops) {
        if (!is_identifier(op)) return fail(fmt::format("{} is not a symbol name", op));
        // The set drops repeats, so the ordered list holds each name once, where it was first
        // declared.
        if (module_.globals.insert(std::string(op)).second) module_.global_order.emplace_back(op);
      }
      return {};
    }
    if (head == ".type") {
      if (auto r = arity(head, ops, 2, 2); !r) return r;
      if (!is_identifier(ops[0])) return fail(fmt::format("{} is not a symbol name", ops[0]));
      std::string_view kind = ops[1];
      // The prefix is optional: `@function`, `%function` and `function` mean the same. A later
      // .type for the same symbol replaces the earlier one.
      if (!kind.empty() && (kind[0] == '@' || kind[0] == '%')) kind.remove_prefix(1);
      if (kind == "function") module_.types[std::string(ops[0])] = STT_FUNC;
      else if (kind == "object") module_.types[std::string(ops[0])] = STT_OBJECT;
      else return fail(fmt::format("unknown symbol type {}", ops[1]));
      return {};
    }
    if (head == ".p2align" || head == ".balign" || head == ".align") {
      if (auto r = arity(head, ops, 1, 1); !r) return r;
      auto v = constant(ops[0], 32, "alignment");
      if (!v) return std::unexpected(v.error());
      std::uint64_t bytes = *v;
      // .p2align takes an exponent while .balign and .align take bytes, so `.p2align 4` equals
      // `.align 16`. A negative operand wraps to at least 2^31 in constant() and so fails these
      // limits.
      if (head == ".p2align") {
        if (*v > 16) return fail(fmt::format("alignment 2^{} is too large", *v));
        bytes = std::uint64_t{1} << *v;
      } else if (bytes == 0 || !std::has_single_bit(bytes) || bytes > 65536) {
        return fail(fmt::format("alignment {} is not a power of two up to 65536", bytes));
      }
      auto& s = current();
      // The section's own alignment rises with the request, as padding the offset alone would not
      // align the final address.
      s.alignment = std::max<std::uint32_t>(s.alignment, static_cast<std::uint32_t>(bytes));
      // At offset 10 with alignment 8 this gives (8 - 2) % 8 = 6. The outer remainder turns a full
      // 8 into 0 when the offset is already aligned.
      const std::uint64_t pad = (bytes - s.size() % bytes) % bytes;
      if (s.type == SHT_NOBITS) s.nobits_size += pad;
      else s.bytes.resize(s.bytes.size() + pad, 0);
      return {};
    }
    if (head == ".byte" || head == ".half" || head == ".short" || head == ".word" || head == ".long" ||
        head == ".quad") {
      if (auto r = arity(head, ops, 1, 4096); !r) return r;
      if (auto r = need_data_section(); !r) return r;
      // .word and .long are both 4 bytes. Items are not aligned here: a .word after a .byte starts
      // at the next byte unless the source aligns first.
      const unsigned bytes = head == ".byte" ? 1 : (head == ".half" || head == ".short") ? 2 : head == ".quad" ? 8 : 4;
      const std::uint32_t type = bytes == 1 ? 1 : bytes == 2 ? 2 : bytes == 8 ? 5 : 4;
      for (auto op : ops)
        if (auto r = data(op, bytes, type); !r) return r;
      return {};
    }
    if (head == ".space" || head == ".skip" || head == ".zero") {
      if (auto r = arity(head, ops, 1, head == ".zero" ? 1 : 2); !r) return r;
      // A negative size wraps to at least 2^23, which is above the section limit, so the next
      // check refuses it.
      auto count = constant(ops[0], 24, "size");
      if (!count) return std::unexpected(count.error());
      // Tested before growing, so an oversized request allocates nothing. The min() keeps the
      // unsigned subtraction from wrapping when the section is already past the limit.
      if (*count > max_section_bytes - std::min(max_section_bytes, current().size()))
        return fail(fmt::format("section {} is larger than tile memory", current().name));
      std::uint64_t fill = 0;
      if (ops.size() == 2) {
        auto f = constant(ops[1], 8, "fill");
        if (!f) return std::unexpected(f.error());
        fill = *f;
      }
      auto& s = current();
      if (s.type == SHT_NOBITS) {
        if (fill != 0) return fail(fmt::format("section {} holds no data", s.name));
        s.nobits_size += *count;
      } else {
        s.bytes.resize(s.bytes.size() + *count, static_cast<std::uint8_t>(fill));
      }
      return {};
    }
    if (head == ".insn") {
      // Operands are a relocation type, the instruction word and a symbol expression. The word is
      // stored as given and the relocation says which field of it is to be filled.
      if (auto r = arity(head, ops, 3, 3); !r) return r;
      auto type = constant(ops[0], 32, "relocation type");
      if (!type) return std::unexpected(type.error());
      static constexpr std::uint32_t word_field_types[] = {1, 2, 3, 6, 7, 8, 9, 14, 15, 16, 17};
      if (std::find(std::begin(word_field_types), std::end(word_field_types), *type) == std::end(word_field_types))
        return fail(fmt::format("relocation type {} has no field inside one word", *type));
      auto base = constant(ops[1], 32, "instruction word");
      if (!base) return std::unexpected(base.error());
      auto e = expression(ops[2]);
      if (!e) return std::unexpected(e.error());
      // A constant is refused because nothing here would merge it into the word; the source must
      // write it into the word directly.
      if (!e->symbol) return fail("a relocated field needs a symbol");
      if (e->value < 0) return fail(fmt::format("address {} is negative", ops[2]));
      if (auto r = need_data_section(); !r) return r;
      if (auto r = need_word_aligned("instruction"); !r) return r;
      relocate(static_cast<std::uint32_t>(*type), *e);
      put(*base, 4);
      return {};
    }
    if (head == ".model") return model(ops);
    return fail(fmt::format("unknown directive {}", head));
  }

  Result section(const std::vector<std::string_view>& ops) {
    if (auto r = arity(".section", ops, 1, 3); !r) return r;
    if (!is_identifier(ops[0])) return fail(fmt::format("{} is not a section name", ops[0]));
    std::uint32_t flags = 0;
    std::uint32_t type = SHT_PROGBITS;
    if (ops.size() >= 2) {
      std::string_view f = ops[1];
      if (f.size() < 2 || f.front() != '"' || f.back() != '"') return fail(fmt::format("section flags {} are not quoted", f));
      for (char c : f.substr(1, f.size() - 2)) {
        if (c == 'a') flags |= SHF_ALLOC;
        else if (c == 'w') flags |= SHF_WRITE;
        else if (c == 'x') flags |= SHF_EXECINSTR;
        else return fail(fmt::format("unknown section flag '{}'", c));
      }
    } else {
      // With a name alone, flags follow from its prefix, so `.text.foo` is executable and
      // `.bss.foo` holds no data.
      flags = SHF_ALLOC;
      if (ops[0].starts_with(".text")) flags |= SHF_EXECINSTR;
      if (ops[0].starts_with(".data") || ops[0].starts_with(".bss")) flags |= SHF_WRITE;
      if (ops[0].starts_with(".bss")) type = SHT_NOBITS;
    }
    if (ops.size() == 3) {
      std::string_view t = ops[2];
      if (!t.empty() && (t[0] == '@' || t[0] == '%')) t.remove_prefix(1);
      if (t == "progbits") type = SHT_PROGBITS;
      else if (t == "nobits") type = SHT_NOBITS;
      else return fail(fmt::format("unknown section type {}", ops[2]));
    }
    // Flags are compared only when the directive states them. `.section foo` therefore returns to
    // an existing section whatever its flags, while naming other ones is an error.
    for (const auto& s : module_.sections)
      if (s.name == ops[0] && (s.flags != flags || s.type != type) && ops.size() >= 2)
        return fail(fmt::format("section {} was declared with other flags", ops[0]));
    select_section(ops[0], flags, type);
    return {};
  }

  // Writes a call to a model into the section as an encoded descriptor: the name, up to
  // model_call_max_parameters 32-bit parameters and the defines given to the assembler.
  Result model(const std::vector<std::string_view>& ops) {
    if (auto r = arity(".model", ops, 1, model_call_max_parameters + 1); !r) return r;
    if (!is_identifier(ops[0])) return fail(fmt::format("{} is not a model name", ops[0]));
    if (auto r = need_data_section(); !r) return r;
    if (auto r = need_word_aligned("model call"); !r) return r;
    ModelDescriptor descriptor{std::string(ops[0]), {}, defines_};
    std::vector<std::pair<std::uint32_t, Expr>> relocated;
    for (std::size_t i = 1; i < ops.size(); ++i) {
      auto e = expression(ops[i]);
      if (!e) return std::unexpected(e.error());
      if (e->symbol) {
        if (e->value < 0) return fail(fmt::format("address {} is negative", ops[i]));
        // The index is i - 1 because operand 0 is the model name. The zero pushed for a symbol
        // holds its place, so that later parameters keep their positions.
        relocated.emplace_back(static_cast<std::uint32_t>(i - 1), *e);
        descriptor.parameters.push_back(0);
      } else {
        auto v = constant(ops[i], 32, "parameter");
        if (!v) return std::unexpected(v.error());
        descriptor.parameters.push_back(static_cast<std::uint32_t>(*v));
      }
    }
    auto body = encode_model_call(descriptor);
    if (body.size() > model_call_max_bytes) return fail("model call descriptor is too large");
    auto& s = current();
    // The start must be read before the body is appended, since the relocation offsets count from
    // the descriptor's first byte.
    const std::uint64_t start = s.size();
    for (const auto& [index, e] : relocated)
      s.relocations.push_back(AsmRelocation{start + model_call_parameter_offset(index), 4, *e.symbol, e.value});
    s.bytes.insert(s.bytes.end(), body.begin(), body.end());
    return {};
  }

  // The prefixes r and m name the same numbers: `r3` and `m3` both give 3. The limit of 15 lets
  // callers shift the number into a four-bit field.
  std::expected<unsigned, SdkError> reg(std::string_view op) {
    op = trim(op);
    if (op.size() >= 2 && (op[0] == 'r' || op[0] == 'm')) {
      unsigned n = 0;
      auto [ptr, ec] = std::from_chars(op.data() + 1, op.data() + op.size(), n);
      if (ec == std::errc{} && ptr == op.data() + op.size() && n <= 15) return n;
    }
    return fail(fmt::format("{} is not a register r0 to r15", op));
  }

  // The word `base | value` for a constant, or `base` with a relocation for a symbol.
  Result field(std::string_view op, std::uint32_t base, std::uint32_t type, std::string_view what) {
    // With a symbol, `base` is stored unchanged and `type` tells which field to fill later. With a
    // constant the same field is filled here, so the two paths must agree on the encoding.
    auto e = expression(op);
    if (!e) return std::unexpected(e.error());
    if (e->symbol) {
      if (e->value < 0) return fail(fmt::format("address {} is negative", op));
      relocate(type, *e);
      put(base, 4);
      return {};
    }
    const std::int64_t v = e->value;
    // Type 3 holds the value itself in the low 20 bits, and the range check keeps it off the
    // register number at bit 20. The other branch stores a word address: byte target 0x4C000
    // becomes 0x13000.
    if (type == 3) {
      if (v < 0 || v >= 0x100000) return fail(fmt::format("{} value {} does not fit 20 bits", what, v));
      put(base | static_cast<std::uint32_t>(v), 4);
    } else {
      if (v < 0 || v % 4 != 0 || v >= 0x200000)
        return fail(fmt::format("{} target {} is not word-aligned below 0x200000", what, v));
      put(base | static_cast<std::uint32_t>(v >> 2), 4);
    }
    return {};
  }

  Result instruction(std::string_view head, const std::vector<std::string_view>& ops) {
    // These three mnemonics are all that is understood by name; any other instruction has to be
    // written as a word with .word or .insn.
    if (head != "setzi" && head != "call" && head != "jump") return fail(fmt::format("unknown instruction {}", head));
    if (auto r = need_data_section(); !r) return r;
    if (auto r = need_word_aligned("instruction"); !r) return r;
    if (head == "setzi") {
      if (auto r = arity(head, ops, 2, 2); !r) return r;
      auto r = reg(ops[0]);
      if (!r) return std::unexpected(r.error());
      // `setzi m3, 0x10` gives 0x19000000 | 3 << 20 | 0x10 = 0x19300010.
      return field(ops[1], 0x19000000u | (*r << 20), 3, "setzi");
    }
    if (auto r = arity(head, ops, 1, 1); !r) return r;
    // `call 0x4C000` gives 0x18A13000.
    if (head == "call") return field(ops[0], 0x18A00000u, 8, "call");
    // jump: register 0 takes the target, then the jump through register 0.
    if (auto r = field(ops[0], 0x19000000u, 3, "jump"); !r) return r;
    // A jump is thus two words, and what register 0 held before is lost. Its target went through
    // the 20-bit form, so it is a byte address below 0x100000, not shifted as in a call.
    put(0x43000000u, 4);
    return {};
  }

  std::string file_;
  std::uint64_t line_ = 0;
  // Held by reference, so the caller's vector must outlive the assembler.
  const std::vector<std::string>& defines_;
  ObjectModule module_;
  // An index into the module's sections, meaningful only while `current_valid_` is true.
  std::size_t current_ = 0;
  bool current_valid_ = false;
};

}  // namespace

// `source` is the file name used in errors until the first line marker replaces it. On failure no
// partial module is returned.
std::expected<ObjectModule, SdkError> assemble(std::string_view text, std::string_view source,
                                               const std::vector<std::string>& defines) {
  return Assembler(source, defines).run(text);
}

}  // namespace vez_sim
