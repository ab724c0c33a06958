#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace brellix::testing {

/// A CA of the test's own in `dir` (ca.pem) and a certificate for 127.0.0.1 signed by it
/// (server.pem, server.key), made with the openssl command; an error message, or empty.
std::string make_certificates(const TempDir& dir);

/// deploy/nginx/brellix.conf as shipped, with the test's replicas, port and certificate put in.
std::string nginx_site(const std::string& shipped, uint16_t port, const std::vector<uint16_t>& replicas,
                       const TempDir& dir);

/// A main nginx configuration around `site` that keeps every file nginx writes in `dir`.
void write_nginx_conf(const TempDir& dir, const std::string& site);

/// A real nginx serving deploy/nginx/brellix.conf on a free loopback port, over TLS with the
/// certificates of `make_certificates`, in front of `replicas`; stopped with it.
class NginxFront {
 public:
  NginxFront(const TempDir& dir, const std::string& shipped_site, const std::vector<uint16_t>& replicas);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  /// Empty once nginx accepts connections; else why not.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  std::string error_;
};

/// A free TCP port on 127.0.0.1, as the kernel hands one out.
uint16_t free_loopback_port();

/// Whether something accepts connections on 127.0.0.1:`port`.
bool loopback_accepts(uint16_t port);

}  // namespace brellix::testing
