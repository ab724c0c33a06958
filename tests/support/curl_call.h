#pragma once

#include <memory>
#include <string>

#include "child_process.h"

namespace brellix::testing {

/// What curl read: the status (0 when it got none), the header block and the body.
struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

/// One POST with curl, running while the test does other things: a bearer key, a JSON body, and the
/// test's own CA (`dir`/ca.pem, as `make_certificates` writes it) trusted; the streamed answer is read
/// as it comes (-N), within 60 seconds.
class CurlCall {
 public:
  CurlCall(const TempDir& dir, const std::string& url, const std::string& key, const std::string& body);

  /// Waits for curl to end and reads what it got.
  CurlAnswer finish();

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string head_path_;
  std::string body_path_;
  std::string status_path_;
};

}  // namespace brellix::testing
