/*
 * Reads the usage records that relays leave as JSON lines, one set of rotated files per port, and
 * turns them into a table or a JSON report. usage_files() lists a port's files,
 * read_usage_records() hands each record from `since` on to a callback, UsageTally::add() sums
 * records into rows, and report() gives what the formatters print. Time stamps stay UTC and are
 * compared as text; the local zone matters only for grouping by day and for a date given to
 * parse_since(). Missing token counts are kept apart from zero, so a row without any shows a dash
 * or null.
 */
#include "usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.h"
#include "relay_defaults.h"
#include "text.h"

namespace varnel {

namespace {

using nlohmann::json;

// Shared by usage_file_in(), which builds names, and usage_ports(), which recognises them; the two
// must agree.
constexpr std::string_view usage_suffix = ".usage.jsonl";
// Every record starts so, its time stamp next: old lines are skipped on these bytes alone.
constexpr std::string_view time_prefix = R"({"time":")";

// Absent and zero stay distinct, because has_usage() depends on whether a count was given at all.
std::optional<int64_t> optional_count(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A missing member and one of another type both read as empty, so neither rejects the record.
std::string string_member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Either count is enough, even a zero; cached or reasoning counts alone do not qualify.
bool has_usage(const UsageRecord& record) { return record.tokens_in || record.tokens_out; }

// Whole UTC seconds of "YYYY-MM-DDTHH:MM:SS..."; absent for anything else.
std::optional<std::time_t> utc_seconds(std::string_view stamp) {
  std::tm fields{};
  // The digits must fill the whole field: "7:" in a two-character field stops after one character
  // and is refused.
  auto number = [&](size_t at, size_t width, int& out) {
    auto [end, ec] = std::from_chars(stamp.data() + at, stamp.data() + at + width, out);
    return ec == std::errc() && end == stamp.data() + at + width;
  };
  // Checked before any number is read, so that the fixed offsets below stay inside the text.
  if (stamp.size() < 19 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != ':' ||
      stamp[16] != ':') {
    return std::nullopt;
  }
  if (!number(0, 4, fields.tm_year) || !number(5, 2, fields.tm_mon) || !number(8, 2, fields.tm_mday) ||
      !number(11, 2, fields.tm_hour) || !number(14, 2, fields.tm_min) || !number(17, 2, fields.tm_sec)) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  // timegm() takes the fields as UTC, where mktime() would shift them by the local zone.
  return ::timegm(&fields);
}

// Gives the layout records start their time with, so that a result can be compared with them as
// text.
std::string utc_stamp(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

// Reads `fd` to its end, calling `line` for every complete line; a last line without its newline
// is being written or was torn, and is left out. A line longer than a record can be is not held
// whole: it is passed over and counted, which the result gives.
Result<uint64_t> for_each_line(int fd, const std::function<void(std::string_view)>& line) {
  constexpr size_t max_line = brellix::relay_defaults::max_usage_record_bytes;
  std::string buffer;
  // Holds the start of a line that a read cut off, until a later read brings its newline.
  std::string carry;
  bool overlong = false;
  uint64_t overlong_lines = 0;
  buffer.resize(1 << 20);
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data came; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    // An unfinished tail is left out silently, unless it had already outgrown the limit, in which
    // case it counts as overlong.
    if (got == 0) return overlong_lines + (overlong ? 1 : 0);
    std::string_view chunk(buffer.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
      std::string_view piece = chunk.substr(start, end - start);
      if (overlong || carry.size() + piece.size() > max_line) {
        ++overlong_lines;
      } else if (carry.empty()) {
        // The view points into `buffer`, which the next read overwrites, so the callback must not
        // keep it.
        line(piece);
      } else {
        carry.append(piece);
        line(carry);
      }
      // The newline ends an overlong line too, so normal reading resumes with the next one.
      carry.clear();
      overlong = false;
      start = end + 1;
    }
    std::string_view rest = chunk.substr(start);
    // Dropping the carried text as soon as the limit is passed bounds memory by the limit however
    // long the line runs; `overlong` then discards the rest up to its newline.
    if (overlong || carry.size() + rest.size() > max_line) {
      overlong = true;
      carry.clear();
    } else {
      carry.append(rest);
    }
  }
}

// A sum of counts that cannot wrap: a negative count adds nothing, and the sum stops at the largest
// value rather than turning negative.
void add_count(int64_t& sum, std::optional<int64_t> count) {
  int64_t value = std::max<int64_t>(count.value_or(0), 0);
  // On overflow the builtin has already stored the wrapped value in `sum`, so it must be
  // overwritten.
  if (__builtin_add_overflow(sum, value, &sum)) sum = INT64_MAX;
}

std::string pad_left(std::string_view text, size_t width) {
  // Widths are terminal columns, not bytes: the dash for unknown values takes three bytes in
  // UTF-8, and padding by size would misalign its column.
  size_t have = terminal_columns(text);
  return std::string(have < width ? width - have : 0, ' ') + std::string(text);
}

std::string pad_right(std::string_view text, size_t width) {
  size_t have = terminal_columns(text);
  return std::string(text) + std::string(have < width ? width - have : 0, ' ');
}

constexpr std::string_view unknown = "—";

// A name longer than this is cut in the table; --json has it whole.
constexpr size_t max_key_columns = 64;

// A model or session name as a table cell: control characters would break the table, so such a
// name is shown quoted and escaped.
std::string key_text(std::string_view key) {
  if (key.empty()) return "(none)";
  return terminal_text(key, max_key_columns);
}

std::vector<std::string> row_cells(const UsageRow& row, std::string key) {
  // A zero is printed only when at least one request reported counts; otherwise the sum is unknown
  // and shows as a dash.
  auto tokens = [&](int64_t value) { return row.with_usage > 0 ? grouped_digits(value) : std::string(unknown); };
  return {std::move(key),         grouped_digits(row.requests), grouped_digits(row.failures), tokens(row.tokens_in),
          tokens(row.cached),     tokens(row.tokens_out),       tokens(row.reasoning),        cost_text(row.cost)};
}

json row_json(const UsageRow& row) {
  // The same rule as in the table, with null in place of the dash.
  auto tokens = [&](int64_t value) { return row.with_usage > 0 ? json(value) : json(nullptr); };
  return json{{"requests", row.requests},        {"failures", row.failures},   {"tokens_in", tokens(row.tokens_in)},
              {"cached", tokens(row.cached)},    {"tokens_out", tokens(row.tokens_out)},
              {"reasoning", tokens(row.reasoning)}, {"cost", row.cost ? json(*row.cost) : json(nullptr)}};
}

// `Read` and `Invalid` are final answers; `Unusual` decides nothing and sends the line to the JSON
// library.
enum class Plain { Read, Invalid, Unusual };

// The relay writes flat objects of strings and integers. A line of printable ASCII without escapes
// is read here, several times faster than through the JSON library, with the same outcome; any
// other line is `Unusual` and goes to the library.
Plain read_plain_record(std::string_view line, UsageRecord& record) {
  // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
  // is unsigned, by the second.
  if (std::ranges::any_of(line, [](char c) { return c < 0x20 || c > 0x7e || c == '\\'; })) return Plain::Unusual;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && line[i] == ' ') ++i;
  };
  auto take = [&](char c) {
    skip_space();
    if (i >= line.size() || line[i] != c) return false;
    ++i;
    return true;
  };
  // Expects `i` on the opening quote. As backslashes were ruled out above, the next quote must be
  // the closing one.
  auto string_value = [&](std::string_view& out) {
    size_t end = line.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    out = line.substr(i + 1, end - i - 1);
    i = end + 1;
    return true;
  };
  if (!take('{')) return Plain::Unusual;
  bool has_time = false;
  // Wider than a port, so that 70000 is seen as out of range below and not cut down to a valid
  // number.
  std::optional<int64_t> port;
  skip_space();
  // An empty object is valid JSON but lacks the required time and port, so the library need not be
  // asked.
  if (i < line.size() && line[i] == '}') return Plain::Invalid;
  while (true) {
    std::string_view key;
    skip_space();
    if (i >= line.size() || line[i] != '"' || !string_value(key) || !take(':')) return Plain::Unusual;
    skip_space();
    if (i >= line.size()) return Plain::Unusual;
    if (line[i] == '"') {
      std::string_view value;
      if (!string_value(value)) return Plain::Unusual;
      if (key == "time") {
        record.time = value;
        has_time = true;
      } else if (key == "host") {
        record.host = value;
      } else if (key == "model") {
        record.model = value;
      } else if (key == "session") {
        record.session = value;
      } else if (key == "outcome") {
        record.outcome = value;
      } else if (key == "port") {
        // A required member of the wrong type spoils the record. An optional one, such as a quoted
        // status, is ignored, as the library path does.
        return Plain::Invalid;
      }
    } else {
      int64_t number = 0;
      auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), number);
      // Parsing stops at the first character that is not part of an integer, so 12.5 stops at the
      // point and goes to the library, as do true, null and nested values.
      if (ec != std::errc() || end == line.data() + line.size() || (*end != ',' && *end != '}' && *end != ' ')) {
        return Plain::Unusual;
      }
      i = static_cast<size_t>(end - line.data());
      if (key == "time") return Plain::Invalid;
      if (key == "port") port = number;
      if (key == "status") record.status = static_cast<int>(number);
      if (key == "tokens_in") record.tokens_in = number;
      if (key == "cached") record.cached = number;
      if (key == "tokens_out") record.tokens_out = number;
      if (key == "reasoning") record.reasoning = number;
    }
    if (take(',')) continue;
    if (take('}')) break;
    return Plain::Unusual;
  }
  skip_space();
  // Text after the closing brace is left for the library to judge.
  if (i != line.size()) return Plain::Unusual;
  if (!has_time || !port || *port < 0 || *port > 65535) return Plain::Invalid;
  record.port = static_cast<uint16_t>(*port);
  return Plain::Read;
}

}  // namespace

std::optional<UsageRecord> parse_usage_record(std::string_view line) {
  UsageRecord plain;
  // `plain` may be partly filled after `Unusual`, which is why the slow path below starts a record
  // of its own.
  switch (read_plain_record(line, plain)) {
    case Plain::Read: return plain;
    case Plain::Invalid: return std::nullopt;
    case Plain::Unusual: break;
  }
  json object = json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  auto time = object.find("time");
  auto port = object.find("port");
  // A negative port is not an unsigned number and fails here; the range is checked at full width
  // before the value is narrowed.
  if (time == object.end() || !time->is_string() || port == object.end() || !port->is_number_unsigned() ||
      port->get<uint64_t>() > 65535) {
    return std::nullopt;
  }
  UsageRecord record;
  record.time = time->get<std::string>();
  record.port = static_cast<uint16_t>(port->get<uint64_t>());
  record.host = string_member(object, "host");
  record.model = string_member(object, "model");
  record.session = string_member(object, "session");
  if (auto status = object.find("status"); status != object.end() && status->is_number_integer()) {
    record.status = status->get<int>();
  }
  record.outcome = string_member(object, "outcome");
  record.tokens_in = optional_count(object, "tokens_in");
  record.cached = optional_count(object, "cached");
  record.tokens_out = optional_count(object, "tokens_out");
  record.reasoning = optional_count(object, "reasoning");
  return record;
}

std::filesystem::path usage_file_in(const std::filesystem::path& state_dir, uint16_t port) {
  return state_dir / fmt::format("brellix-{}{}", port, usage_suffix);
}

// Gives the live file first and then generations 1, 2 and up, including names that may not exist.
// Reading in that order means a file moved up by a rotation is met again and not missed;
// read_usage_records() recognises it and skips the repeat.
std::vector<std::filesystem::path> usage_files(const std::filesystem::path& state_dir, uint16_t port) {
  std::string base = usage_file_in(state_dir, port).filename().string();
  // At least as many generations as the relay keeps, even those missing now: a rotation running
  // while this reads moves files up the list, into names that may not exist yet.
  int newest_last = brellix::relay_defaults::kept_rotations;
  // With an error code, a directory that cannot be opened gives no entries instead of throwing,
  // and the default list is still returned.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(base + ".")) continue;
    int generation = 0;
    std::string_view digits = std::string_view(name).substr(base.size() + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    // The number must fill the rest of the name, so an ending such as ".2.old" does not extend the
    // list.
    if (ec == std::errc() && end == digits.data() + digits.size()) newest_last = std::max(newest_last, generation);
  }
  std::vector<std::filesystem::path> files = {state_dir / base};
  for (int generation = 1; generation <= newest_last; ++generation) {
    files.push_back(state_dir / fmt::format("{}.{}", base, generation));
  }
  return files;
}

// Sums the file at `path` and its numbered generations. Only entries found in the directory count,
// so a missing set gives zero files and zero bytes.
FileSetSize rotated_size(const std::filesystem::path& path) {
  FileSetSize size;
  std::string base = path.filename().string();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    std::string name = entry.path().filename().string();
    // substr() throws when it starts past the end, hence the clamp for names shorter than the
    // base.
    std::string_view generation = std::string_view(name).substr(std::min(name.size(), base.size() + 1));
    bool rotated = name.starts_with(base + ".") && !generation.empty() &&
                   std::ranges::all_of(generation, [](char c) { return c >= '0' && c <= '9'; });
    if (name != base && !rotated) continue;
    std::error_code size_error;
    uint64_t bytes = entry.file_size(size_error);
    // Probably rotated away or removed since the listing; leaving it out keeps the file count and
    // the bytes in step.
    if (size_error) continue;
    size.files += 1;
    size.bytes += bytes;
  }
  return size;
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 bytes start as 1.5 and print as "1.5 KiB"; the second condition stops at TiB, so larger
  // sizes just get a larger number.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::vector<uint16_t> usage_ports(const std::filesystem::path& state_dir) {
  // The set merges a port's live and rotated files into one entry and returns ports in ascending
  // order.
  std::set<uint16_t> ports;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir, error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("brellix-")) continue;
    size_t suffix = name.find(usage_suffix);
    if (suffix == std::string::npos) continue;
    // 8 is the length of "brellix-". "brellix-8080.usage.jsonl.2" yields 8080, so a port with only
    // rotated files left is found too.
    std::string_view digits = std::string_view(name).substr(8, suffix - 8);
    uint16_t port = 0;
    // Parsing straight into a uint16_t makes a number above 65535 fail instead of wrapping.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec == std::errc() && end == digits.data() + digits.size() && port != 0) ports.insert(port);
  }
  return {ports.begin(), ports.end()};
}

// Calls `each` in file order, not time order, and returns how many lines could not be used. After
// an error, `each` may already have received records from earlier files or lines.
Result<uint64_t> read_usage_records(std::span<const std::filesystem::path> files, std::string_view since,
                                    const std::function<void(const UsageRecord&)>& each) {
  // Device and inode identify a file whatever its name, so one that a rotation renames between two
  // opens is not counted twice.
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t skipped = 0;
  for (const auto& path : files) {
    // Generations that do not exist (yet) are expected; any other failure is not.
    // Without blocking: a FIFO under a record file's name would wait for a writer for ever. Only
    // regular files hold records.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;
      return std::unexpected(Error::from_errno(errno).context(fmt::format("reading usage records {}", display(path.string()))));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !seen.insert({info.st_dev, info.st_ino}).second) continue;
    auto read = for_each_line(fd.get(), [&](std::string_view line) {
      // Fixed-width stamps sort as text in time order, so an old line is dropped here without
      // being parsed. A damaged old line is therefore not counted as skipped.
      if (line.starts_with(time_prefix)) {
        std::string_view stamp = line.substr(time_prefix.size(), since.size());
        if (stamp < since) return;
      }
      if (line.empty()) return;
      auto record = parse_usage_record(line);
      if (!record) {
        ++skipped;
      } else if (record->time >= since) {
        each(*record);
      }
    });
    if (!read) return std::unexpected(std::move(read.error()).context(fmt::format("reading usage records {}", display(path.string()))));
    // Overlong lines never reach the callback, so their number is added here.
    skipped += *read;
  }
  return skipped;
}

// A price for the exact host and model wins over the port's. The pointer refers into the book and
// holds only while that entry stays in place.
const TokenPrices* PriceBook::find(const UsageRecord& record) const {
  if (auto it = listed.find(std::pair(record.host, record.model)); it != listed.end()) return &it->second;
  if (auto it = by_port.find(record.port); it != by_port.end()) return &it->second;
  return nullptr;
}

Result<UsageGrouping> parse_usage_grouping(std::string_view text) {
  if (text == "day") return UsageGrouping::Day;
  if (text == "model") return UsageGrouping::Model;
  if (text == "session") return UsageGrouping::Session;
  if (text == "port") return UsageGrouping::Port;
  return fail("expected day, model, session or port");
}

// The names also serve as the table heading, the row member in JSON and the team relay's query
// value, and parse_usage_grouping() accepts the same words.
std::string_view to_string(UsageGrouping grouping) {
  switch (grouping) {
    case UsageGrouping::Day: return "day";
    case UsageGrouping::Model: return "model";
    case UsageGrouping::Session: return "session";
    case UsageGrouping::Port: return "port";
  }
  return "day";
}

// The outcome matters besides the status: a request with status 200 whose outcome is "failed" is
// still a failure.
bool is_failure(const UsageRecord& record) { return record.status >= 400 || record.outcome == "failed"; }

// A record from 23:30 UTC on 18 December belongs to the 19th in a zone two hours ahead. A stamp
// that cannot be read falls back to its first ten characters.
std::string local_day(std::string_view utc_time) {
  auto seconds = utc_seconds(utc_time);
  if (!seconds) return std::string(utc_time.substr(0, 10));
  std::tm local{};
  localtime_r(&*seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Returns a UTC stamp to compare with record times, either a span before `now` or the local
// midnight that starts a date.
Result<std::string> parse_since(std::string_view text, std::chrono::system_clock::time_point now) {
  auto invalid = [&] {
    return fail("invalid --since {}: expected a date (2026-12-01) or a span back from now (7d, 24h)",
                debug_quote(text));
  };
  if (text.size() >= 2 && (text.back() == 'd' || text.back() == 'h')) {
    uint32_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, count);
    // Parsing ends before the unit letter, and the unsigned type refuses a minus sign. The cap of
    // 100000 applies to days and hours alike.
    if (ec != std::errc() || end != text.data() + text.size() - 1 || count > 100000) return invalid();
    // A day is a flat 24 hours, so 7d means 168 hours back from now and not a midnight.
    auto span = text.back() == 'd' ? std::chrono::hours(24) * count : std::chrono::hours(1) * count;
    return utc_stamp(std::chrono::system_clock::to_time_t(now - span));
  }
  std::tm local{};
  int year = 0, month = 0, day = 0;
  auto number = [&](size_t at, size_t width, int& out) {
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
    return ec == std::errc() && end == text.data() + at + width;
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, year) || !number(5, 2, month) ||
      !number(8, 2, day) || month < 1 || month > 12 || day < 1 || day > 31) {
    return invalid();
  }
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  // Lets mktime() work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  std::time_t midnight = std::mktime(&local);
  // mktime() normalises impossible dates, turning 2026-02-30 into 2 March, so a changed day of the
  // month gives them away.
  if (midnight == -1 || local.tm_mday != day) return invalid();
  // In a zone two hours ahead of UTC, 2026-12-01 becomes "2026-11-30T22:00:00".
  return utc_stamp(midnight);
}

UsageTally::UsageTally(UsageGrouping grouping, PriceBook prices) : grouping_(grouping), prices_(std::move(prices)) {
  total_.key = "TOTAL";
}

std::string UsageTally::key_for(const UsageRecord& record) {
  switch (grouping_) {
    case UsageGrouping::Day:
      // Records tend to come in time order, so the local day is worked out once per minute of
      // stamps and reused while the first 16 characters, "2026-12-18T09:30", stay the same.
      if (std::string_view minute = std::string_view(record.time).substr(0, 16); minute != day_cache_minute_) {
        day_cache_minute_ = minute;
        day_cache_ = local_day(record.time);
      }
      return day_cache_;
    case UsageGrouping::Model: return record.model;
    case UsageGrouping::Session: return record.session;
    // Zero-padded so that keys compared as text order like numbers, "00080" before "08080"; the
    // formatters turn them back into plain numbers.
    case UsageGrouping::Port: return fmt::format("{:05}", record.port);
  }
  return {};
}

void UsageTally::add(const UsageRecord& record) {
  std::string key = key_for(record);
  auto it = rows_.find(key);
  if (it == rows_.end()) it = rows_.emplace(key, UsageRow{.key = key}).first;
  std::optional<double> cost;
  bool priced = false;
  if (has_usage(record)) {
    if (const TokenPrices* price = prices_.find(record)) {
      int64_t cached = std::max<int64_t>(record.cached.value_or(0), 0);
      // Cached tokens are treated as part of the input and charged at their own rate. The clamp
      // keeps a cached count above the input from giving a negative charge.
      int64_t uncached = std::max<int64_t>(std::max<int64_t>(record.tokens_in.value_or(0), 0) - cached, 0);
      // Prices are per million tokens. With 1000 in, 800 of them cached, 100 out and prices 2, 0.5
      // and 8, this is (400 + 400 + 800) / 1e6 = 0.0016.
      cost = (static_cast<double>(uncached) * price->input +
              static_cast<double>(cached) * price->cached_input.value_or(price->input) +
              static_cast<double>(std::max<int64_t>(record.tokens_out.value_or(0), 0)) * price->output) / 1e6;
      priced = true;
    }
  }
  // The row and the total get the same update, so the total covers exactly the records that were
  // added.
  for (UsageRow* row : {&it->second, &total_}) {
    row->requests += 1;
    row->failures += is_failure(record) ? 1 : 0;
    // A request without token counts still counts as a request, but neither as priced nor as
    // unpriced, so it does not hide the row's cost.
    if (!has_usage(record)) continue;
    row->with_usage += 1;
    add_count(row->tokens_in, record.tokens_in);
    add_count(row->cached, record.cached);
    add_count(row->tokens_out, record.tokens_out);
    add_count(row->reasoning, record.reasoning);
    if (priced) {
      row->cost = row->cost.value_or(0) + *cost;
    } else {
      row->unpriced += 1;
    }
  }
}

// Works on copies, so the tally keeps its partial costs and can take more records afterwards.
// Because the total is settled by the same rule, one unpriced request hides the total cost while
// fully priced rows keep theirs.
UsageReport UsageTally::report(std::string since) const {
  auto settle = [](UsageRow row) {
    // A sum that leaves some requests out would read as the whole cost.
    if (row.unpriced > 0) row.cost.reset();
    return row;
  };
  UsageReport report{.grouping = grouping_, .since = std::move(since)};
  for (const auto& [key, row] : rows_) report.rows.push_back(settle(row));
  report.total = settle(total_);
  return report;
}

std::string grouped_digits(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever a multiple of three digits remains: 1234567 has six left at index 1
    // and three at index 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string cost_text(const std::optional<double>& cost) {
  if (!cost) return std::string(unknown);
  return fmt::format("${:.4f}", *cost);
}

std::string format_usage_table(const UsageReport& report) {
  std::string heading(to_string(report.grouping));
  std::ranges::transform(heading, heading.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  std::vector<std::vector<std::string>> lines = {
      {heading, "REQUESTS", "FAILED", "INPUT", "CACHED", "OUTPUT", "REASONING", "COST"}};
  for (const UsageRow& row : report.rows) {
    // Undoes the padding of port keys, "08080" printing as 8080. std::stoi() throws on text that
    // is not a number, so a report grouped by port must carry numeric keys.
    std::string key = report.grouping == UsageGrouping::Port ? std::to_string(std::stoi(row.key)) : key_text(row.key);
    lines.push_back(row_cells(row, std::move(key)));
  }
  lines.push_back(row_cells(report.total, "TOTAL"));
  // The heading and the total are measured along with the rows, so every line has as many cells as
  // there are widths.
  std::vector<size_t> widths(lines.front().size(), 0);
  for (const auto& cells : lines) {
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], terminal_columns(cells[i]));
  }
  std::string out;
  for (const auto& cells : lines) {
    // Only the key is aligned left; the numbers are aligned right so that their digits line up.
    std::string line = pad_right(cells[0], widths[0]);
    for (size_t i = 1; i < cells.size(); ++i) line += "  " + pad_left(cells[i], widths[i]);
    out += line + "\n";
  }
  return out;
}

std::string format_usage_json(const UsageReport& report) {
  std::string by(to_string(report.grouping));
  json rows = json::array();
  for (const UsageRow& row : report.rows) {
    json entry = row_json(row);
    if (report.grouping == UsageGrouping::Port) {
      // A port is written as a number, while the other groupings keep their key as text, uncut and
      // without the table's "(none)".
      entry[by] = std::stoi(row.key);
    } else {
      entry[by] = row.key;
    }
    rows.push_back(std::move(entry));
  }
  json document{{"by", by}, {"since", report.since}, {"rows", std::move(rows)}, {"total", row_json(report.total)}};
  // Present only when something was skipped, so its absence means zero.
  if (report.skipped_lines > 0) document["skipped_lines"] = report.skipped_lines;
  // Names come from records and may hold invalid UTF-8, on which dump() throws by default;
  // `replace` writes a substitute character instead.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace varnel
