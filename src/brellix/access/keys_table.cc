/*
 * Turns the text of a keys file into a table of callers, finds the caller a presented key belongs
 * to, and appends new callers. Lookup hashes the presented key with the same sha256() that
 * key_hash_field() uses when a line is written, so both sides must change together. load() hands
 * what it read to parse(), where the first bad line rejects the whole file. add_key() writes a
 * line in the form parse() takes, so a new field needs support in both.
 */
#include "keys_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <unordered_set>

// SHA-256, the constant-time comparison and the random bytes of new keys come from OpenSSL's
// libcrypto: a hash or a random generator written here would be one more thing to get wrong, and
// libcrypto is on every machine that has libcurl's TLS.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "files.h"
#include "text.h"

namespace brellix {

using varnel::fail;

namespace {

constexpr std::string_view hash_prefix = "sha256:";

// The words are views into `line`, so they last only as long as the text behind it. A '#' counts
// only at the start of a word: `bob#1` is one word, while `bob #1` gives `bob` alone.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // Trailing blanks bring `at` to the end, where line[at] would read past the view.
    if (at == line.size()) break;
    // A word that starts with '#' starts a comment, to the end of the line.
    if (line[at] == '#') break;
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// Takes either case. -1 lies outside 0 to 15, so a caller can tell a bad character by its sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, `hash` may already hold some decoded bytes; parse() then drops the entry with it.
bool parse_hash(std::string_view word, std::array<unsigned char, 32>& hash) {
  if (!word.starts_with(hash_prefix)) return false;
  word.remove_prefix(hash_prefix.size());
  if (word.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int high = hex_digit(word[2 * i]), low = hex_digit(word[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half: `a0` gives 10 * 16 + 0 = 160.
    hash[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// A positive count after `prefix` in `word`, as `rpm=`, `streams=` and the token limits take.
template <typename Count>
bool parse_count(std::string_view word, std::string_view prefix, Count& count) {
  // The caller must have checked that `word` starts with `prefix`.
  std::string_view digits = word.substr(prefix.size());
  auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The whole rest must be digits, so `rpm=10x` fails because parsing stops at the x. A number too
  // large for Count fails through `ec`, and 0 is refused because it means "no limit" in the entry.
  return ec == std::errc() && at == digits.data() + digits.size() && count > 0;
}

std::string hex(const unsigned char* bytes, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

// The allowed characters leave out blanks and '#', so a name stays one word for words_of(), and
// braces, which mark the caller's part of a Redis key. The ranges are spelled out so that the
// locale has no say.
bool valid_caller_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '@' || c == '-';
  });
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string key_hash_field(std::string_view key) {
  auto digest = sha256(key);
  return fmt::format("{}{}", hash_prefix, hex(digest.data(), digest.size()));
}

Result<KeysTable> KeysTable::parse(std::string_view text) {
  KeysTable table;
  // Names must be unique to tell callers apart, and hashes so that find() can match one entry at
  // most.
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> hashes;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number in an error matches an editor's.
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read: `end` is npos, the line is the whole rest, and
    // the empty text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // With CRLF line ends the '\r' would otherwise stick to the last word, and `admin` would not
    // be recognised.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words = words_of(line);
    if (words.empty()) continue;
    KeyEntry entry;
    if (!valid_caller_name(words[0])) {
      return fail("line {}: a name is 1 to 64 letters, digits, '.', '_', '@' or '-'", number);
    }
    entry.name = words[0];
    if (words.size() < 2 || !parse_hash(words[1], entry.hash)) {
      return fail("line {}: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)", number);
    }
    // Options come in any order; one given twice keeps its later value.
    for (size_t i = 2; i < words.size(); ++i) {
      std::string_view word = words[i];
      if (word == "admin") {
        entry.admin = true;
      } else if (word.starts_with("rpm=")) {
        if (!parse_count(word, "rpm=", entry.rpm)) {
          return fail("line {}: rpm= takes a positive number of requests a minute", number);
        }
      } else if (word.starts_with("streams=")) {
        if (!parse_count(word, "streams=", entry.streams)) {
          return fail("line {}: streams= takes a positive number of streams open at once", number);
        }
      } else if (word.starts_with("tpm=")) {
        if (!parse_count(word, "tpm=", entry.tokens.tpm)) {
          return fail("line {}: tpm= takes a positive number of tokens a minute", number);
        }
      } else if (word.starts_with("tokens_day=")) {
        if (!parse_count(word, "tokens_day=", entry.tokens.day)) {
          return fail("line {}: tokens_day= takes a positive number of tokens a day", number);
        }
      } else if (word.starts_with("tokens_month=")) {
        if (!parse_count(word, "tokens_month=", entry.tokens.month)) {
          return fail("line {}: tokens_month= takes a positive number of tokens a month", number);
        }
      } else {
        // Fields are counted from 1, so the first option, at i = 2, is reported as field 3.
        return fail("line {}: field {} is none of admin, rpm=N, streams=N, tpm=N, tokens_day=N and tokens_month=N",
                    number, i + 1);
      }
    }
    if (!names.insert(entry.name).second) return fail("line {}: a name given twice", number);
    // The decoded bytes are compared, so the same hash in upper and lower case counts as a
    // duplicate. They go into a string because std::array has no standard hash.
    if (!hashes.insert(std::string(entry.hash.begin(), entry.hash.end())).second) {
      return fail("line {}: a key given twice", number);
    }
    table.entries_.push_back(std::move(entry));
  }
  return table;
}

Result<KeysTable> KeysTable::load(const std::string& path) {
  auto text = varnel::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()).context(fmt::format("reading keys file {}", path)));
  // Checked after the read, on the file that was read: a rename between a check and the read
  // could otherwise slip a writable file in. A file swapped after the read is checked at the next.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // With both write bits set, as in 0666, the message names "others". The mask drops the file
    // type bits, leaving the mode as chmod takes it.
    return fail("keys file {} is writable by {} (mode {:04o}); make it private with `chmod go-w {}`", path,
                (st.st_mode & S_IWOTH) != 0 ? "others" : "its group", st.st_mode & 07777, path);
  }
  auto table = parse(*text);
  if (!table) return std::unexpected(std::move(table.error()).context(fmt::format("keys file {}", path)));
  return table;
}

// The pointer leads into entries_, so it must not be used after the table is gone.
const KeyEntry* KeysTable::find(std::string_view key) const {
  auto digest = sha256(key);
  const KeyEntry* found = nullptr;
  for (const KeyEntry& entry : entries_) {
    // No early exit: the loop takes as long whether the first entry matches or none does.
    bool same = CRYPTO_memcmp(entry.hash.data(), digest.data(), digest.size()) == 0;
    if (same) found = &entry;
  }
  return found;
}

// The prefix is part of the key and is hashed along with it.
Result<std::string> make_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the system's random generator gave no bytes");
  return "brx-" + hex(bytes, sizeof bytes);
}

Result<std::string> add_key(const std::string& path, std::string_view name, bool admin, uint32_t rpm,
                            uint32_t streams, TokenLimits tokens) {
  if (!valid_caller_name(name)) {
    return fail("name {} must be 1 to 64 letters, digits, '.', '_', '@' or '-'", varnel::debug_quote(name));
  }
  std::string existing;
  if (auto text = varnel::read_file(path)) {
    existing = std::move(*text);
    // A file that does not parse gets no new line, and its names must be known to refuse a
    // duplicate.
    auto table = KeysTable::parse(existing);
    if (!table) return std::unexpected(std::move(table.error()).context(fmt::format("keys file {}", path)));
    for (const KeyEntry& entry : table->entries()) {
      if (entry.name == name) return fail("keys file {} already has a key for {}", path, name);
    }
  }
  auto key = make_key();
  if (!key) return key;
  std::string line = fmt::format("{} {}{}", name, key_hash_field(*key), admin ? " admin" : "");
  // Limits of 0 are left out, since parse() refuses a written 0 and reads a missing field as no
  // limit.
  if (rpm > 0) line += fmt::format(" rpm={}", rpm);
  if (streams > 0) line += fmt::format(" streams={}", streams);
  if (tokens.tpm > 0) line += fmt::format(" tpm={}", tokens.tpm);
  if (tokens.day > 0) line += fmt::format(" tokens_day={}", tokens.day);
  if (tokens.month > 0) line += fmt::format(" tokens_month={}", tokens.month);
  // Without this, a file whose last line lacks its newline would get the new entry glued to that
  // line.
  if (!existing.empty() && !existing.ends_with('\n')) line.insert(0, "\n");
  line += "\n";
  // O_APPEND puts the line at the file's current end, even if it grew since the read. O_NOFOLLOW
  // refuses a symbolic link as the last part of the path. The mode applies only to a file created
  // here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(varnel::Error::from_errno(errno).context(fmt::format("opening keys file {}", path)));
  auto written = varnel::write_all(fd, line);
  ::close(fd);
  if (!written) return std::unexpected(std::move(written.error()).context(fmt::format("writing keys file {}", path)));
  return key;
}

}  // namespace brellix
