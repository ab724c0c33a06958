#include "request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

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
  if (!r.session.empty()) line += fmt::format(" session={}", log_value(r.session));
  if (!r.model.empty()) line += fmt::format(" model={}", log_value(r.model));
  line += fmt::format(" status={}", r.status);
  line += r.upstream_status != 0 ? fmt::format(" upstream={}", r.upstream_status) : std::string(" upstream=-");
  line += fmt::format(" ms={}", r.duration_ms);
  if (r.usage) {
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

std::string rotated_name(const std::string& path, int generation) {
  return generation == 0 ? path : fmt::format("{}.{}", path, generation);
}

// One file that grows by whole lines and moves aside past a size. The log's file is the process's
// standard output and error, so that whatever else the process prints lands beside its lines.
struct RecordFile {
  std::string path;
  int fd = -1;
  bool is_log = false;
  // A rotation that failed once (a directory turned read-only, say) is not retried on every line:
  // the relay goes on writing to the file it has.
  std::atomic<bool> rotation_failed = false;

  // Lines are appended without a lock: each is one write to a file opened for appending, which
  // lands whole, and the descriptor stays the same number through a rotation. Only a rotation
  // takes `rotating`, so that one writer moves the files while the others write on.
  void write(std::string_view bytes, uint64_t limit, std::mutex& rotating) {
    if (!rotation_failed && past(limit, bytes.size())) {
      std::lock_guard lock(rotating);
      // Another writer may have rotated while this one waited.
      if (!rotation_failed && past(limit, bytes.size())) rotate();
    }
    // Nothing better to do with a failed write than to go on serving.
    (void)varnel::write_all(fd, bytes);
  }

  bool past(uint64_t limit, size_t adding) const {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + adding > limit;
  }

  // PATH.N-1 becomes PATH.N (dropping the oldest), ..., PATH becomes PATH.1, and a new PATH starts.
  // The names move newest last, so a reader that opens the newest file first and skips a file it
  // already holds open (same device and inode) reads each record once, even during a rotation.
  void rotate() {
    for (int generation = relay_defaults::kept_rotations; generation >= 1; --generation) {
      if (::rename(rotated_name(path, generation - 1).c_str(), rotated_name(path, generation).c_str()) != 0 &&
          errno != ENOENT) {
        return give_up(errno);
      }
    }
    int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fresh < 0) return give_up(errno);
    if (is_log) {
      ::dup2(fresh, STDOUT_FILENO);
      ::dup2(fresh, STDERR_FILENO);
    } else {
      // In place, so that a writer holding the number never writes to a closed descriptor.
      ::dup2(fresh, fd);
    }
    ::close(fresh);
  }

  void give_up(int code) {
    rotation_failed = true;
    (void)varnel::write_all(fd, fmt::format("cannot rotate {}: {}; it grows on\n", path,
                                            varnel::Error::from_errno(code).message()));
  }
};

// The process's one log; its files are named once at start-up, before any thread writes. The mutex
// guards that and the rotations, not the writing of lines.
struct RecordSinks {
  std::mutex mutex;
  RecordFile log{.fd = STDOUT_FILENO, .is_log = true};
  RecordFile usage;
  RecordFiles files;
};

RecordSinks& sinks() {
  static RecordSinks instance;
  return instance;
}

std::string json_text(std::string_view text) {
  // Bytes that are not UTF-8 (a session header can carry any) become U+FFFD rather than breaking
  // the line; everything else, control characters included, reads back exactly.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    sink.log.write(text, sink.files.rotate_bytes, sink.mutex);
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
  write_log_line(sink, stamp, line);
}

std::string format_usage(const RequestRecord& r, std::string_view time, uint16_t port, std::string_view host) {
  std::string line = fmt::format(R"({{"time":"{}","port":{},"host":{},"model":{},"session":{},"status":{},"outcome":{})",
                                 time, port, json_text(host), json_text(r.model), json_text(r.session), r.status,
                                 json_text(r.outcome));
  if (r.usage) {
    line += fmt::format(R"(,"tokens_in":{},"cached":{},"tokens_out":{},"reasoning":{})", r.usage->input,
                        r.usage->cached, r.usage->output, r.usage->reasoning);
  }
  return line + "}";
}

void log_request(const RequestRecord& record, const std::vector<std::string>& secrets) {
  RecordSinks& sink = sinks();
  std::string stamp = utc_stamp(std::chrono::system_clock::now());
  std::string line = redact(format_record(record), secrets);
  write_log_line(sink, stamp, line);
  if (sink.usage.fd >= 0 && is_model_request(record)) {
    // "[redacted]" needs no JSON escaping, so the record stays one valid line.
    sink.usage.write(redact(format_usage(record, stamp, sink.files.port, sink.files.upstream_host), secrets) + "\n",
                     sink.files.rotate_bytes, sink.mutex);
  }
}

varnel::Result<> open_record_files(const RecordFiles& files) {
  RecordSinks& sink = sinks();
  std::lock_guard lock(sink.mutex);
  int usage_fd = -1;
  if (!files.usage.empty()) {
    usage_fd = ::open(files.usage.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (usage_fd < 0) {
      return std::unexpected(varnel::Error::from_errno(errno).context(fmt::format("opening usage file {}", files.usage)));
    }
  }
  if (!files.log.empty()) {
    int log_fd = ::open(files.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      int code = errno;
      if (usage_fd >= 0) ::close(usage_fd);
      return std::unexpected(varnel::Error::from_errno(code).context(fmt::format("opening log file {}", files.log)));
    }
    std::fflush(stdout);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::close(log_fd);
  }
  sink.files = files;
  sink.log.path = files.log;
  sink.usage.path = files.usage;
  sink.usage.fd = usage_fd;
  return {};
}

}  // namespace brellix
