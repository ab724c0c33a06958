#include "nginx_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace brellix::testing {

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool loopback_accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string make_certificates(const TempDir& dir) {
  std::ofstream(dir.file("server.ext")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                        << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem"), "-days", "2", "-subj", "/CN=brellix test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir.file("server.key"), "-out", dir.file("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
       dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("server.pem"), "-days", "2", "-extfile",
       dir.file("server.ext")},
  };
  for (const auto& step : steps) {
    ChildProcess child(step, {}, dir.file("openssl.out"), dir.file("openssl.err"));
    std::optional<int> status = child.wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "openssl failed: " + read_file(dir.file("openssl.err"));
  }
  return {};
}

std::string nginx_site(const std::string& shipped, uint16_t port, const std::vector<uint16_t>& replicas,
                       const TempDir& dir) {
  std::string site = shipped;
  site = replace_all(site, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(replicas.at(0)));
  site = replace_all(site, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(replicas.at(1)));
  site = replace_all(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  site = replace_all(site, "    listen [::]:443 ssl;\n", "");
  site = replace_all(site, "/etc/ssl/certs/relay.example.pem", dir.file("server.pem"));
  site = replace_all(site, "/etc/ssl/private/relay.example.key", dir.file("server.key"));
  return site;
}

void write_nginx_conf(const TempDir& dir, const std::string& site) {
  std::ofstream(dir.file("site.conf")) << site;
  std::ofstream conf(dir.file("nginx.conf"));
  // Workers run as nginx's default user unless told otherwise, and could not write the request
  // bodies they buffer into a folder that only the test's user may enter.
  if (geteuid() == 0) conf << "user root;\n";
  conf << "daemon off;\nworker_processes 2;\npid " << dir.file("nginx.pid") << ";\nerror_log "
       << dir.file("nginx-error.log") << " info;\nevents { worker_connections 1024; }\nhttp {\n";
  conf << "  access_log " << dir.file("access.log") << ";\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << kind << "_temp_path " << dir.file(std::string(kind) + "_temp") << ";\n";
  }
  conf << "  include " << dir.file("site.conf") << ";\n}\n";
}

NginxFront::NginxFront(const TempDir& dir, const std::string& shipped_site, const std::vector<uint16_t>& replicas) {
  if (std::string failed = make_certificates(dir); !failed.empty()) {
    error_ = failed;
    return;
  }
  port_ = free_loopback_port();
  write_nginx_conf(dir, nginx_site(shipped_site, port_, replicas, dir));
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path(), "-c", dir.file("nginx.conf")},
      std::vector<std::string>{}, dir.file("nginx.out"), dir.file("nginx.err"));
  for (int i = 0; i < 500; ++i) {
    if (loopback_accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "nginx did not start: " + read_file(dir.file("nginx.err")) + read_file(dir.file("nginx-error.log"));
}

NginxFront::~NginxFront() {
  if (!process_) return;
  // SIGQUIT: nginx's graceful stop, which ends its workers too.
  process_->signal(SIGQUIT);
  process_->wait(std::chrono::seconds(10));
}

}  // namespace brellix::testing
