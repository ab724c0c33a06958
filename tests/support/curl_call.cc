#include "curl_call.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

namespace brellix::testing {

CurlCall::CurlCall(const TempDir& dir, const std::string& url, const std::string& key, const std::string& body) {
  static std::atomic<int> counter{0};
  std::string tag = "curl" + std::to_string(counter++);
  std::ofstream(dir.file(tag + ".request")) << body;
  head_path_ = dir.file(tag + ".head");
  body_path_ = dir.file(tag + ".body");
  status_path_ = dir.file(tag + ".status");
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-N", "--max-time", "60", "--cacert", dir.file("ca.pem"),
                                   "-D", head_path_, "-o", body_path_, "-w", "%{http_code}",
                                   "-H", "Content-Type: application/json", "-H", "Authorization: Bearer " + key,
                                   "--data-binary", "@" + dir.file(tag + ".request"), url};
  child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, status_path_, dir.file(tag + ".err"));
}

CurlAnswer CurlCall::finish() {
  child_->wait(std::chrono::seconds(90));
  std::string code = read_file(status_path_);
  return {code.empty() ? 0 : std::stoi(code), read_file(head_path_), read_file(body_path_)};
}

}  // namespace brellix::testing
