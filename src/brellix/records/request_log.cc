#include "request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "files.h"

namespace brellix {

namespace {

// Whatever a request or an upstream sends stays inside its own field of its own line: line
// breaks and every other control character are escaped, never copied.
void append_escaped(std::string& out, char c, bool escape_space) {
  auto byte = static_cast<unsigned char>(c);
  if (c == '"' || c == '\\') {
    out += '\\';
    out += c;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (byte < 0x20 || byte == 0x7f || (escape_space && c == ' ')) {
    out += fmt::format("\\x{:02x}", byte);
  } else {
    out += c;
  }
}

// A quoted value that keeps its spaces readable.
std::string log_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) append_escaped(out, c, false);
  return out + "\"";
}

// An unquoted word (method, path): a space would start a forged field.
std::string log_word(std::string_view text) {
  std::string out;
  for (char c : text) append_escaped(out, c, true);
  return out;
}

}  // namespace

std::string format_record(const RequestRecord& r) {
  std::string line = fmt::format("req={} {} {}", r.id, log_word(r.method), log_word(r.path));
  if (!r.user.empty()) line += fmt::format(" user={}", log_value(r.user));
  if (!r.session.empty()) line += fmt::format(" session={}", log_value(r.session));
  if (!r.model.empty()) line += fmt::format(" model={}", log_value(r.model));
  line += fmt::format(" status={}", r.status);
  line += r.upstream_status != 0 ? fmt::format(" upstream={}", r.upstream_status) : std::string(" upstream=-");
  line += fmt::format(" ms={}", r.duration_ms);
  if (r.usage && !r.usage->dropped.empty()) {
    // Counts no request can have: the report is left out of the usage records, and said here.
    std::vector<std::string> words;
    for (const std::string& count : r.usage->dropped) words.push_back(log_word(count));
    line += fmt::format(" usage=dropped dropped_counts={}", fmt::join(words, ","));
  } else if (r.usage) {
    line += fmt::format(" tokens_in={} cached={} tokens_out={} reasoning={}", r.usage->input, r.usage->cached,
                        r.usage->output, r.usage->reasoning);
  } else if (r.outcome == "completed" || r.outcome == "incomplete") {
    // Counts the upstream never sent are not zero counts.
    line += " usage=missing";
  }
  line += fmt::format(" outcome={}", log_value(r.outcome));
  if (!r.dropped_tools.empty()) {
    std::vector<std::string> words;
    for (const std::string& tool : r.dropped_tools) words.push_back(log_word(tool));
    line += fmt::format(" dropped_tools={}", fmt::join(words, ","));
  }
  if (!r.error_code.empty()) line += fmt::format(" code={}", log_word(r.error_code));
  if (!r.message.empty()) line += fmt::format(" message={}", log_value(r.message));
  if (!r.client.empty()) line += fmt::format(" client={}", log_word(r.client));
  if (!r.attempts.empty() && r.attempts.front().upstream != r.upstream) {
    line += fmt::format(" fallback={} reason={}", log_word(r.upstream), log_value(r.fallback_reason));
  }
  return line;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

namespace {

// The log and the usage records live in a directory others may be able to write to: a symbolic
// link or a FIFO planted under their names must neither redirect the records nor block the relay.
// Read access is for the last byte: a file whose last line was torn (a relay killed mid-write) gets
// its newline first, so the next record does not land on the torn one.
varnel::Result<varnel::Fd> open_record_file(const std::string& path) {
  auto fd = varnel::open_private_file(path, O_RDWR | O_CREAT | O_APPEND);
  if (!fd) return fd;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0 && ::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    (void)varnel::write_all(fd->get(), "\n");
  }
  return fd;
}

std::string rotated_name(const std::string& path, int generation) {
  return generation == 0 ? path : fmt::format("{}.{}", path, generation);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One file that grows by whole lines and moves aside past a size. The log's file is the process's
// standard output and error, so that whatever else the process prints lands beside its lines.
struct RecordFile {
  std::string path;
  int fd = -1;
  bool is_log = false;
  // A rotation that failed once (a directory turned read-only, say) is not retried on every line:
  // the relay goes on writing to the file it has.
  bool rotation_failed = false;
  // Where this file's own troubles are told: the log, or for the log itself, the log.
  std::function<void(std::string_view)> note;

  // Appends whole lines; an error when they did not reach the file. A write that fails part way (a
  // full disk, a file-size limit) is cut back to the last whole line, or failing that ended with a
  // newline, so that the next line is not lost with the torn one.
  varnel::Result<> write(std::string_view bytes, uint64_t limit) {
    struct stat st {};
    bool sized = false;
    if (auto followed = follow_path(st, sized); !followed) return followed;
    if (!rotation_failed && sized && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + bytes.size() > limit) {
      rotate();
      sized = ::fstat(fd, &st) == 0;
    }
    auto written = varnel::write_all(fd, bytes);
    if (!written && (!sized || ::ftruncate(fd, st.st_size) != 0)) (void)varnel::write_all(fd, "\n");
    return written;
  }

  // A file deleted or moved aside under the relay would take every later line with it, unseen, until
  // the next rotation: the path is opened again when it no longer names the open file.
  // Leaves the status of the file written to in `st` (`sized` when it could be had).
  varnel::Result<> follow_path(struct stat& st, bool& sized) {
    struct stat named {};
    sized = ::fstat(fd, &st) == 0;
    if (!sized || (::lstat(path.c_str(), &named) == 0 && same_file(st, named))) return {};
    auto reopened = reopen();
    sized = ::fstat(fd, &st) == 0;
    return reopened;
  }

  varnel::Result<> reopen() {
    auto opened = open_record_file(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    int fresh = opened->release();
    if (is_log) {
      ::dup2(fresh, STDOUT_FILENO);
      ::dup2(fresh, STDERR_FILENO);
      ::close(fresh);
    } else {
      ::close(fd);
      fd = fresh;
    }
    return {};
  }

  // PATH.N-1 becomes PATH.N (dropping the oldest), ..., PATH becomes PATH.1, and a new PATH starts.
  // The names move newest last, so a reader that opens the newest file first and skips a file it
  // already holds open (same device and inode) reads each record once, even during a rotation.
  void rotate() {
    for (int generation = relay_defaults::kept_rotations; generation >= 1; --generation) {
      if (::rename(rotated_name(path, generation - 1).c_str(), rotated_name(path, generation).c_str()) != 0 &&
          errno != ENOENT) {
        return give_up(varnel::Error::from_errno(errno));
      }
    }
    if (auto reopened = reopen(); !reopened) give_up(reopened.error());
  }

  void give_up(const varnel::Error& error) {
    rotation_failed = true;
    note(fmt::format("cannot rotate {}: {}; it grows on", path, fmt::join(error.chain(), ": ")));
  }
};

// The process's one log; its files are named once at start-up, before any thread writes. The mutex
// guards the writing of lines, the rotations and the cut-back of a torn line.
struct RecordSinks {
  std::mutex mutex;
  RecordFile log{.fd = STDOUT_FILENO, .is_log = true};
  RecordFile usage;
  RecordFiles files;
  // Usage records lost in a row since the last one written; the log tells of the first and of the
  // recovery, not of every record.
  uint64_t usage_lost = 0;
};

RecordSinks& sinks() {
  static RecordSinks instance;
  return instance;
}

// A usage record's texts come from requests and may be of any length; cut so, with every control
// character escaped to six bytes, a record stays far below `max_usage_record_bytes`.
constexpr size_t max_field_bytes = 1024;
static_assert(8 * 6 * max_field_bytes < relay_defaults::max_usage_record_bytes);

std::string json_text(std::string_view text) {
  // Bytes that are not UTF-8 (a session header can carry any, and the cut may split a character)
  // become U+FFFD rather than breaking the line; everything else, control characters included,
  // reads back exactly.
  return nlohmann::json(std::string(text.substr(0, max_field_bytes)))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_model_request(const RequestRecord& record) {
  std::string_view path = record.path;
  path = path.substr(0, path.find('?'));
  return record.method == "POST" && path == "/v1/responses";
}

void write_log_line(RecordSinks& sink, std::string_view stamp, std::string_view line) {
  std::string text = fmt::format("{} {}\n", stamp, line);
  if (sink.files.log.empty()) {
    fmt::print("{}", text);
    std::fflush(stdout);
  } else {
    // Nothing better to do with a log line that cannot be written than to go on serving.
    (void)sink.log.write(text, sink.files.rotate_bytes);
  }
}

}  // namespace

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", stamp, millis);
}

void log_line(std::string_view line) {
  RecordSinks& sink = sinks();
  std::string stamp = utc_stamp(std::chrono::system_clock::now());
  std::lock_guard lock(sink.mutex);
  write_log_line(sink, stamp, line);
}

std::string format_usage(const RequestRecord& r, std::string_view time, uint16_t port, std::string_view host) {
  std::string line = fmt::format(R"({{"time":"{}","port":{},"host":{},)", time, port, json_text(host));
  if (!r.user.empty()) line += fmt::format(R"("user":{},)", json_text(r.user));
  line += fmt::format(R"("model":{},"session":{},"status":{},"outcome":{})", json_text(r.model), json_text(r.session),
                      r.status, json_text(r.outcome));
  if (r.usage && r.usage->dropped.empty()) {
    line += fmt::format(R"(,"tokens_in":{},"cached":{},"tokens_out":{},"reasoning":{})", r.usage->input,
                        r.usage->cached, r.usage->output, r.usage->reasoning);
  }
  if (!r.upstream.empty()) {
    line += fmt::format(R"(,"requested_model":{},"served_model":{},"upstream":{},"attempts":[)",
                        json_text(r.requested_model), json_text(r.model), json_text(r.upstream));
    for (size_t i = 0; i < r.attempts.size(); ++i) {
      const AttemptRecord& a = r.attempts[i];
      line += fmt::format(R"({}{{"upstream":{},"model":{},)", i == 0 ? "" : ",", json_text(a.upstream), json_text(a.model));
      line += a.status != 0 ? fmt::format(R"("status":{})", a.status) : fmt::format(R"("failure":{})", json_text(a.failure));
      if (!a.reason.empty()) line += fmt::format(R"(,"reason":{})", json_text(a.reason));
      line += fmt::format(R"(,"ms":{}}})", a.ms);
    }
    line += "]";
  }
  return line + "}";
}

void log_request(const RequestRecord& record, const std::vector<std::string>& secrets) {
  RecordSinks& sink = sinks();
  std::string stamp = utc_stamp(std::chrono::system_clock::now());
  std::string line = redact(format_record(record), secrets);
  // Held across the writes: a write that fails part way cuts the file back to its last whole line,
  // which must not take another thread's line with it.
  std::lock_guard lock(sink.mutex);
  write_log_line(sink, stamp, line);
  if (sink.usage.fd >= 0 && is_model_request(record)) {
    // "[redacted]" needs no JSON escaping, so the record stays one valid line.
    auto written = sink.usage.write(
        redact(format_usage(record, stamp, sink.files.port, sink.files.upstream_host), secrets) + "\n",
        sink.files.rotate_bytes);
    if (!written && sink.usage_lost++ == 0) {
      write_log_line(sink, stamp, fmt::format("cannot write usage records to {}: {}; they are lost until it works again",
                                              sink.usage.path, fmt::join(written.error().chain(), ": ")));
    } else if (written && sink.usage_lost > 0) {
      write_log_line(sink, stamp, fmt::format("usage records reach {} again; {} were lost", sink.usage.path,
                                              std::exchange(sink.usage_lost, 0)));
    }
  }
}

varnel::Result<> open_record_files(const RecordFiles& files) {
  RecordSinks& sink = sinks();
  std::lock_guard lock(sink.mutex);
  varnel::Fd usage;
  if (!files.usage.empty()) {
    auto opened = open_record_file(files.usage);
    if (!opened) return std::unexpected(std::move(opened.error()).context("opening the usage file"));
    usage = std::move(*opened);
  }
  if (!files.log.empty()) {
    auto log = open_record_file(files.log);
    if (!log) return std::unexpected(std::move(log.error()).context("opening the log file"));
    std::fflush(stdout);
    ::dup2(log->get(), STDOUT_FILENO);
    ::dup2(log->get(), STDERR_FILENO);
  }
  sink.files = files;
  sink.log.note = [&sink](std::string_view text) {
    write_log_line(sink, utc_stamp(std::chrono::system_clock::now()), text);
  };
  sink.usage.note = sink.log.note;
  sink.log.path = files.log;
  sink.usage.path = files.usage;
  sink.usage.fd = usage.release();
  return {};
}

}  // namespace brellix
