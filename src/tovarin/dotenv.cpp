/*
 * Finds the nearest .env, checks who could have written it, and puts its entries into the process
 * environment. load_dotenv searches upward from the current directory, opens and checks the file,
 * reads it up to a size limit and hands the text to parse_dotenv. The parser moves one Cursor
 * through the text, and the small readers share it, each going on from where the last one stopped.
 * A refused file is returned as a value, so that reporting it can wait.
 */
#include "tovarin/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tovarin/trusted_file.hpp"
#include "vez_base/bounded_file.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_package/unique_fd.hpp"

namespace tovarin {
namespace {

// A `.env` holds a few settings; one of a megabyte is no settings file.
constexpr vez_base::FileKind dotenv_file{".env file", 1 << 20};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// A read position in a text it does not own; the text must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  // Gives NUL at the end, which matches no quote, '=', '#' or key character, so callers may peek
  // without asking done first. take has no such guard and needs a character to be there.
  char peek() const { return done() ? '\0' : text_[pos_]; }
  char take() { return text_[pos_++]; }
  void skip_blanks() {
    while (!done() && is_blank(peek())) ++pos_;
  }
  // A '\r' without a '\n' after it is ordinary text and does not end the line.
  bool at_line_end() const { return done() || peek() == '\n' || (peek() == '\r' && next_is('\n')); }
  void skip_line_end() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
  }
  void skip_rest_of_line() {
    while (!at_line_end()) ++pos_;
    skip_line_end();
  }
  // Takes `word` when it stands next and is followed by a blank.
  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    // The blank tells the prefix from a key: `export=1` sets a variable named export, while
    // `export =1` is read as the prefix and then fails for want of a key.
    if (pos_ + word.size() >= text_.size() || !is_blank(text_[pos_ + word.size()])) return false;
    pos_ += word.size();
    return true;
  }

 private:
  bool next_is(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::string> read_key(Cursor& in) {
  if (!is_key_start(in.peek())) return std::nullopt;
  std::string key;
  while (!in.done() && is_key_char(in.peek())) key += in.take();
  return key;
}

// Expects the cursor on the opening quote. If the text ends before the closing quote, the partial
// value is dropped.
std::optional<std::string> read_single_quoted(Cursor& in) {
  in.take();
  std::string value;
  while (!in.done()) {
    char c = in.take();
    if (c == '\'') return value;
    value += c;
  }
  return std::nullopt;
}

std::optional<std::string> read_double_quoted(Cursor& in) {
  in.take();
  std::string value;
  while (!in.done()) {
    char c = in.take();
    if (c == '"') return value;
    // A backslash that is the last character has nothing to escape. It is added as it stands, and
    // the loop then ends without a closing quote, so the value is dropped.
    if (c != '\\' || in.done()) {
      value += c;
      continue;
    }
    char escaped = in.take();
    switch (escaped) {
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case '"':
      case '\\':
      case '$':
        value += escaped;
        break;
      default:
        value += '\\';
        value += escaped;
    }
  }
  return std::nullopt;
}

std::string read_unquoted(Cursor& in) {
  std::string value;
  while (!in.at_line_end()) {
    // The value keeps its blanks until the loop is over, so back() is the character right before
    // the '#': `a#b` stays whole and `a #b` gives `a`. An empty value counts too, so `N=#x` gives
    // an empty N.
    if (in.peek() == '#' && (value.empty() || is_blank(value.back()))) break;
    value += in.take();
  }
  while (!value.empty() && is_blank(value.back())) value.pop_back();
  return value;
}

// One entry, or nothing when the line does not parse.
std::optional<DotenvEntry> read_entry(Cursor& in) {
  if (in.consume_word("export")) in.skip_blanks();
  auto key = read_key(in);
  if (!key) return std::nullopt;
  in.skip_blanks();
  if (in.peek() != '=') return std::nullopt;
  in.take();
  in.skip_blanks();
  std::optional<std::string> value;
  if (in.peek() == '\'') {
    value = read_single_quoted(in);
  } else if (in.peek() == '"') {
    value = read_double_quoted(in);
  } else {
    value = read_unquoted(in);
  }
  if (!value) return std::nullopt;
  in.skip_blanks();
  if (in.peek() == '#') {
    in.skip_rest_of_line();
  } else if (in.at_line_end()) {
    in.skip_line_end();
  } else {
    // Reached only after a quoted value with more text behind it, as in `A='x' y`; read_unquoted
    // stops nowhere but at a '#' or a line end.
    return std::nullopt;
  }
  // The environment cannot hold a NUL byte; taking the value cut short would be worse.
  if (value->find('\0') != std::string::npos) return std::nullopt;
  return DotenvEntry{std::move(*key), std::move(*value)};
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  std::vector<DotenvEntry> entries;
  Cursor in(text);
  while (!in.done()) {
    in.skip_blanks();
    if (in.at_line_end() || in.peek() == '#') {
      in.skip_rest_of_line();
      continue;
    }
    auto entry = read_entry(in);
    // A failed entry leaves the cursor where it gave up, perhaps past an unclosed quote that
    // swallowed later lines, so parsing does not resume from there.
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& directory) {
  std::filesystem::path current = directory;
  while (true) {
    std::error_code error;
    std::filesystem::path candidate = current / ".env";
    // With the error_code overload, a candidate that cannot be examined counts as absent and does
    // not throw.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    // The parent of the root is the root itself, so without this test the loop would not end. It
    // follows the lookup so that the root is tried too: from /a the candidates are /a/.env and
    // /.env.
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<SkippedDotenv> load_dotenv() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  auto file = find_dotenv(directory);
  if (!file) return std::nullopt;
  // Whoever can write the file chooses the variables (LD_PRELOAD for the SDK tools, the kernel
  // cache, the SDK itself), so it must be the user's own. The facts are those of the file opened,
  // not of the name looked up, and a FIFO swapped in cannot block the open.
  struct stat link;
  // lstat describes the name itself, which may be a symbolic link, and fstat below the file that
  // was opened. The check takes both, since a link's owner decides which file is read.
  if (::lstat(file->c_str(), &link) != 0) return std::nullopt;
  vez_package::UniqueFd opened(::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!opened.valid()) return std::nullopt;
  struct stat facts;
  if (::fstat(opened.get(), &facts) != 0) return std::nullopt;
  if (auto reason = untrusted_file_reason(link, facts)) return SkippedDotenv{std::move(*file), std::move(*reason)};
  auto bytes = vez_base::read_bounded_fd(opened.get(), *file, dotenv_file);
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  // The 0 keeps a variable that is already set, so the first of two equal keys wins: A=1 and then
  // A=2 leaves 1. Threads reading the environment meanwhile would race with setenv.
  for (const auto& entry : parse_dotenv(text)) ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
  return std::nullopt;
}

void warn_skipped_dotenv(const SkippedDotenv& skipped) {
  vez_base::log::warn("tovarin", "skipped .env file",
                      {{"path", skipped.path}, {"reason", skipped.reason}});
}

}  // namespace tovarin
