// The deployment files in deploy/, checked by the validators Debian packages, and a team relay as
// they describe it: two brellix replicas behind a real nginx with TLS from the test's own CA, a
// real Prometheus scraping both, and the real Codex launched by varnel through it.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "curl_call.h"
#include "fake_upstream.h"
#include "keys_table.h"
#include "nginx_front.h"
#include "real_codex.h"
#include "relay_process.h"
#include "waiting.h"

namespace brellix::testing {
namespace team_deploy_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string deploy_dir = std::string(SOURCE_DIR) + "/deploy";
const std::string provider_key = "sk-provider-deploy-93e1";

bool installed(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded), with its output in files of `dir`.
Ran run(const TempDir& dir, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        std::chrono::milliseconds limit = 30s) {
  static std::atomic<int> counter{0};
  std::string tag = std::to_string(counter++);
  Ran ran;
  {
    ChildProcess child(argv, env, dir.file("run" + tag + ".out"), dir.file("run" + tag + ".err"));
    std::optional<int> status = child.wait(limit);
    if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
  }
  ran.out = read_file(dir.file("run" + tag + ".out"));
  ran.err = read_file(dir.file("run" + tag + ".err"));
  return ran;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string last_event_type(const std::string& body) {
  HttpAnswer answer{200, "text/event-stream", body};
  std::vector<json> events = answer.events();
  return events.empty() ? "" : events.back().value("type", "");
}

std::string model_request(const std::string& text) {
  return json{{"model", "deepseek-chat"},
              {"stream", true},
              {"input", {{{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", text}}}}}}}}
      .dump();
}

// A YAML file's documents as JSON, read by a real YAML parser; nothing without python3's yaml module.
std::optional<json> yaml_documents(const TempDir& dir, const std::string& path) {
  Ran parsed = run(dir, {"/usr/bin/python3", "-c",
                         "import json, sys, yaml; print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1])))))", path});
  if (parsed.status != 0) return std::nullopt;
  return json::parse(parsed.out);
}

bool yaml_parser_installed() {
  return installed("/usr/bin/python3") &&
         run(TempDir(std::filesystem::temp_directory_path().string()), {"/usr/bin/python3", "-c", "import yaml"}).status == 0;
}

// What the dashboard and the alert rules ask Prometheus: each expression with what it is called.
struct Expression {
  std::string name;
  std::string promql;
};

// The dashboard's expressions as Grafana sends them, with its variables given values Prometheus
// takes: every user and model, and concrete windows.
std::vector<Expression> dashboard_expressions(const json& dashboard) {
  std::vector<Expression> out;
  for (const json& panel : dashboard.at("panels")) {
    for (const json& target : panel.at("targets")) {
      std::string promql = target.at("expr");
      for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
               {"$user", ".*"}, {"$model", ".*"}, {"$__rate_interval", "1m"}, {"$__range", "1h"}, {"$__interval", "1m"}}) {
        promql = replace_all(promql, variable, value);
      }
      out.push_back({panel.at("title").get<std::string>() + " " + target.at("refId").get<std::string>(), promql});
    }
  }
  return out;
}

std::vector<Expression> rule_expressions(const json& rules) {
  std::vector<Expression> out;
  for (const json& group : rules.at("groups")) {
    for (const json& rule : group.at("rules")) out.push_back({rule.at("alert"), rule.at("expr")});
  }
  return out;
}

// The relay's metric names an expression reads (a histogram's by its _bucket series).
std::set<std::string> metric_names(const std::string& promql) {
  std::set<std::string> names;
  std::regex name("brellix_[a-z_]+");
  for (auto it = std::sregex_iterator(promql.begin(), promql.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(DeployFiles, NginxSiteIsValid) {
  if (!installed("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
  if (!installed("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir(std::filesystem::temp_directory_path().string());
  ASSERT_EQ(make_certificates(dir), "");
  write_nginx_conf(dir, nginx_site(read_file(deploy_dir + "/nginx/brellix.conf"), free_loopback_port(), {8081, 8082}, dir));
  Ran tested = run(dir, {"/usr/sbin/nginx", "-t", "-p", dir.path(), "-c", dir.file("nginx.conf")});
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_NE(tested.err.find("test is successful"), std::string::npos) << tested.err;
}

// The arguments the systemd unit starts instance `port` with, as systemd expands them: `%i` is the
// port, the unit's metrics port a 1 in front of it.
std::vector<std::string> unit_args(const std::string& unit, const std::string& port) {
  std::smatch exec;
  if (!std::regex_search(unit, exec, std::regex("\nExecStart=/usr/bin/brellix ([^\n]+)\n"))) return {};
  std::vector<std::string> args;
  std::istringstream words(replace_all(exec[1], "%i", port));
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

TEST(DeployFiles, SystemdUnitIsValidAndOutwaitsTheDrain) {
  if (!installed("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir(std::filesystem::temp_directory_path().string());
  std::string unit = read_file(deploy_dir + "/systemd/brellix@.service");
  for (const char* line : {"DynamicUser=yes\n", "ProtectSystem=strict\n", "KillSignal=SIGTERM\n", "--drain-seconds 30 "}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  std::smatch stop;
  ASSERT_TRUE(std::regex_search(unit, stop, std::regex("\nTimeoutStopSec=(\\d+)\n")));
  EXPECT_GT(std::stoi(stop[1]), 30);
  // Each instance the nginx site proxies to listens where the site looks for it, on loopback, with
  // its metrics on a port of its own that no common exporter takes.
  for (std::string port : {"8081", "8082"}) {
    std::vector<std::string> args = unit_args(unit, port);
    auto listen = std::ranges::find(args, "--listen");
    ASSERT_NE(listen, args.end()) << port;
    EXPECT_EQ(*(listen + 1), "127.0.0.1:" + port);
    auto metrics = std::ranges::find(args, "--metrics-listen");
    ASSERT_NE(metrics, args.end());
    EXPECT_EQ(*(metrics + 1), "127.0.0.1:1" + port);
  }
  std::string site = read_file(deploy_dir + "/nginx/brellix.conf");
  EXPECT_NE(site.find("server 127.0.0.1:8081 "), std::string::npos);
  EXPECT_NE(site.find("server 127.0.0.1:8082 "), std::string::npos);
  // The unit as installed, with this build's executable and an environment file that exists.
  unit = replace_all(unit, "/usr/bin/brellix", BRELLIX_BIN);
  unit = replace_all(unit, "EnvironmentFile=/etc/brellix/brellix.env", "EnvironmentFile=" + dir.file("brellix.env"));
  std::ofstream(dir.file("brellix.env")) << "BRELLIX_UPSTREAM=http://127.0.0.1:9/v1\n";
  std::ofstream(dir.file("brellix@.service")) << unit;
  Ran verified = run(dir, {"/usr/bin/systemd-analyze", "verify", "--man=no", dir.file("brellix@8081.service")});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // Warnings about the unit itself; messages about the host's other units are not this file's.
  std::istringstream lines(verified.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("brellix@"), std::string::npos) << line;
  }
}

TEST(DeployFiles, KubernetesManifestsHaveProbesGraceSecretsAndScraping) {
  if (!installed("/usr/bin/python3") || run(TempDir(std::filesystem::temp_directory_path().string()),
                                            {"/usr/bin/python3", "-c", "import yaml"}).status != 0) {
    GTEST_SKIP() << "python3 with its yaml module is not installed (Debian package python3-yaml)";
  }
  TempDir dir(std::filesystem::temp_directory_path().string());
  // The manifests as one JSON document, by a real YAML parser.
  Ran parsed = run(dir, {"/usr/bin/python3", "-c",
                         "import json, sys, yaml; print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1])))))",
                         deploy_dir + "/kubernetes/brellix.yaml"});
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  json documents = json::parse(parsed.out);
  std::map<std::string, json> by_kind;
  for (const json& document : documents) by_kind[document.at("kind")] = document;
  ASSERT_TRUE(by_kind.contains("Deployment"));
  ASSERT_TRUE(by_kind.contains("Service"));
  const json& pod = by_kind["Deployment"]["spec"]["template"];
  const json& container = pod["spec"]["containers"][0];
  EXPECT_EQ(container["readinessProbe"]["httpGet"]["path"], "/readyz");
  // Above the relay's own 5 s bound on its check, and more than one miss before a pod is out.
  EXPECT_GT(container["readinessProbe"]["timeoutSeconds"].get<int>(), 5);
  EXPECT_GE(container["readinessProbe"]["failureThreshold"].get<int>(), 3);
  EXPECT_EQ(container["livenessProbe"]["httpGet"]["path"], "/healthz");
  std::vector<std::string> args = container["args"];
  auto drain = std::ranges::find(args, "--drain-seconds");
  ASSERT_NE(drain, args.end());
  int drain_seconds = std::stoi(*(drain + 1));
  int pause = container["lifecycle"]["preStop"]["sleep"]["seconds"];
  EXPECT_GT(pod["spec"]["terminationGracePeriodSeconds"].get<int>(), drain_seconds + pause);
  EXPECT_TRUE(pod["spec"]["securityContext"]["runAsNonRoot"].get<bool>());
  EXPECT_EQ(pod["metadata"]["annotations"]["prometheus.io/scrape"], "true");
  std::string metrics_port = pod["metadata"]["annotations"]["prometheus.io/port"];
  EXPECT_NE(std::ranges::find(args, "0.0.0.0:" + metrics_port), args.end());
  bool key_from_secret = false;
  std::string redis_url;
  for (const json& variable : container["env"]) {
    if (variable["name"] == "BRELLIX_API_KEY") key_from_secret = variable["valueFrom"].contains("secretKeyRef");
    if (variable["name"] == "BRELLIX_REDIS_URL") redis_url = variable.value("value", "");
  }
  EXPECT_TRUE(key_from_secret);
  // The replicas share their counts through the namespace's redis Service.
  EXPECT_EQ(redis_url, "redis://redis:6379/0");
  std::string keys_file = *(std::ranges::find(args, "--keys-file") + 1);
  EXPECT_TRUE(keys_file.starts_with(container["volumeMounts"][0]["mountPath"].get<std::string>()));
  EXPECT_TRUE(pod["spec"]["volumes"][0]["secret"].contains("secretName"));
  EXPECT_EQ(by_kind["Service"]["spec"]["selector"], by_kind["Deployment"]["spec"]["selector"]["matchLabels"]);
}

// No container engine is packaged here to build the image; its recipe's shape is what can be checked.
TEST(DeployFiles, ContainerRecipeShipsTheBinaryAsANonRootUser) {
  std::string recipe = read_file(deploy_dir + "/container/Containerfile");
  std::vector<std::string> stages;
  std::regex from("(^|\n)FROM ([^\n]+)");
  for (auto it = std::sregex_iterator(recipe.begin(), recipe.end(), from); it != std::sregex_iterator(); ++it) {
    stages.push_back((*it)[2]);
  }
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_TRUE(stages[0].ends_with(" AS build"));
  EXPECT_EQ(stages[1], "scratch");
  std::smatch user;
  ASSERT_TRUE(std::regex_search(recipe, user, std::regex("\nUSER ([0-9]+)")));
  EXPECT_NE(user[1], "0");
  EXPECT_NE(recipe.find("ENTRYPOINT [\"/usr/bin/brellix\"]"), std::string::npos);
}

// The dashboard asks for its data source when it is imported or provisioned, so that the same file
// serves every Grafana; the Kubernetes ConfigMap carries the same dashboard.
TEST(DeployFiles, DashboardAndAlertRulesAreWellFormed) {
  if (!installed("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  if (!yaml_parser_installed()) GTEST_SKIP() << "python3 with its yaml module is not installed (Debian package python3-yaml)";
  TempDir dir(std::filesystem::temp_directory_path().string());
  Ran checked = run(dir, {"/usr/bin/promtool", "check", "rules", deploy_dir + "/prometheus/brellix-rules.yaml"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("SUCCESS"), std::string::npos) << checked.out;

  const json dashboard = json::parse(read_file(deploy_dir + "/grafana/brellix.json"));
  EXPECT_FALSE(dashboard.contains("__inputs"));
  EXPECT_TRUE(dashboard.at("uid").is_string() && !dashboard.at("uid").get<std::string>().empty());
  std::map<std::string, json> variables;
  for (const json& variable : dashboard.at("templating").at("list")) variables[variable.at("name")] = variable;
  ASSERT_TRUE(variables.contains("datasource"));
  EXPECT_EQ(variables["datasource"]["type"], "datasource");
  EXPECT_EQ(variables["datasource"]["query"], "prometheus");
  for (const char* label : {"user", "model"}) {
    ASSERT_TRUE(variables.contains(label)) << label;
    EXPECT_EQ(variables[label]["type"], "query");
    EXPECT_EQ(variables[label]["definition"], "label_values(brellix_requests_total, " + std::string(label) + ")");
    EXPECT_EQ(variables[label]["datasource"]["uid"], "${datasource}");
  }
  for (const json& panel : dashboard.at("panels")) {
    SCOPED_TRACE(panel.at("title").get<std::string>());
    EXPECT_EQ(panel.at("datasource").at("uid"), "${datasource}");
    ASSERT_FALSE(panel.at("targets").empty());
    for (const json& target : panel.at("targets")) EXPECT_EQ(target.at("datasource").at("uid"), "${datasource}");
  }

  std::optional<json> provisioning = yaml_documents(dir, deploy_dir + "/grafana/provisioning/dashboards/brellix.yaml");
  ASSERT_TRUE(provisioning);
  const json& provider = provisioning->at(0).at("providers").at(0);
  EXPECT_EQ(provider.at("type"), "file");
  EXPECT_TRUE(provider.at("options").at("path").get<std::string>().starts_with("/"));

  std::optional<json> manifests = yaml_documents(dir, deploy_dir + "/kubernetes/brellix.yaml");
  ASSERT_TRUE(manifests);
  bool carried = false;
  for (const json& document : *manifests) {
    if (document.at("kind") != "ConfigMap" || !document.at("data").contains("brellix.json")) continue;
    EXPECT_TRUE(json::parse(document.at("data").at("brellix.json").get<std::string>()) == dashboard)
        << "the ConfigMap's dashboard is not deploy/grafana/brellix.json";
    EXPECT_EQ(document.at("metadata").at("labels").at("grafana_dashboard"), "1");
    carried = true;
  }
  EXPECT_TRUE(carried) << "no ConfigMap carries the dashboard";
}

// The team relay as deploy/ describes it, end to end.
class TeamBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/prometheus", "/usr/bin/openssl", "/usr/bin/curl"}) {
      if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (see scripts/debian-test-packages.txt)";
    }
    for (const char* name : {"alice", "bob"}) {
      auto key = add_key(dir_.file("keys"), name, false, 0);
      ASSERT_TRUE(key) << key.error().message();
      keys_[name] = *key;
    }
    auto admin = add_key(dir_.file("keys"), "admin", true, 0);
    ASSERT_TRUE(admin);
    keys_["admin"] = *admin;

    // Started as the systemd unit starts its instances, on free ports and with this test's files.
    const std::string unit = read_file(deploy_dir + "/systemd/brellix@.service");
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = unit_args(unit, "0");
      ASSERT_FALSE(args.empty()) << unit;
      const std::vector<std::pair<std::string, std::string>> ours = {
          {"--metrics-listen", "127.0.0.1:0"},
          {"--keys-file", dir_.file("keys")},
          {"--usage-file", dir_.file("usage-" + std::to_string(i) + ".jsonl")},
          {"--drain-seconds", "20"}};
      for (const auto& [option, value] : ours) {
        auto at = std::ranges::find(args, option);
        ASSERT_NE(at, args.end()) << option;
        *(at + 1) = value;
      }
      replicas_.push_back(std::make_unique<RelayProcess>(upstream_.base_url(), provider_key, args));
      ASSERT_NE(replicas_.back()->port(), 0) << replicas_.back()->log();
      std::smatch match;
      std::string log;
      ASSERT_TRUE(wait_until(
          [&] {
            log = replicas_.back()->log();
            return std::regex_search(log, match, std::regex(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)"));
          },
          5s));
      metrics_ports_.push_back(static_cast<uint16_t>(std::stoi(match[1])));
    }

    nginx_ = std::make_unique<NginxFront>(dir_, read_file(deploy_dir + "/nginx/brellix.conf"),
                                          std::vector<uint16_t>{replicas_[0]->port(), replicas_[1]->port()});
    ASSERT_EQ(nginx_->error(), "");
    port_ = nginx_->port();

    prometheus_port_ = free_loopback_port();
    std::ofstream(dir_.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: brellix\n"
        << "    static_configs:\n      - targets: ['127.0.0.1:" << metrics_ports_[0] << "', '127.0.0.1:"
        << metrics_ports_[1] << "']\n";
    prometheus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + dir_.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + dir_.file("tsdb"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)},
        std::vector<std::string>{}, dir_.file("prometheus.out"), dir_.file("prometheus.err"));
    ASSERT_TRUE(wait_until([&] { return loopback_accepts(prometheus_port_); }, 60s)) << read_file(dir_.file("prometheus.err"));
  }

  void TearDown() override {
    if (prometheus_) prometheus_->signal(SIGTERM);
    if (prometheus_) prometheus_->wait(10s);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Prometheus's answer to an instant query: each series' labels and value.
  json query(const std::string& promql) {
    httplib::Client client("127.0.0.1", prometheus_port_);
    auto response = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!response || response->status != 200) return json::array();
    json parsed = json::parse(response->body, nullptr, false);
    return parsed.is_discarded() ? json::array() : parsed["data"]["result"];
  }

  std::map<std::string, double> sum_by_user(const std::string& promql) {
    std::map<std::string, double> out;
    for (const json& series : query(promql)) {
      out[series["metric"].value("user", "")] = std::stod(series["value"][1].get<std::string>());
    }
    return out;
  }

  TempDir dir_{std::filesystem::temp_directory_path().string()};
  std::map<std::string, std::string> keys_;
  std::mutex reported_mutex_;
  // What the stand-in upstream reported as input tokens, by the marker in each request's prompt.
  std::map<std::string, int64_t> reported_;
  std::function<Reply(const json&, size_t)> script_;
  FakeUpstream upstream_{[this](const json& body, size_t index) { return script_(body, index); }, 32};
  std::vector<std::unique_ptr<RelayProcess>> replicas_;
  std::vector<uint16_t> metrics_ports_;
  uint16_t port_ = 0;
  uint16_t prometheus_port_ = 0;
  std::unique_ptr<NginxFront> nginx_;
  std::unique_ptr<ChildProcess> prometheus_;
};

// Input tokens the stand-in reports for one request, counted against `who`.
Reply counted_answer(std::mutex& mutex, std::map<std::string, int64_t>& reported, const std::string& who, int64_t input,
                     std::vector<json> chunks) {
  {
    std::lock_guard lock(mutex);
    reported[who] += input;
  }
  chunks.push_back(json{{"choices", json::array()}, {"usage", {{"prompt_tokens", input}, {"completion_tokens", 3}}}});
  return stream(std::move(chunks));
}

TEST_F(TeamBehindNginx, CodexAndCurlAreServedPerCallerAndPrometheusSeesWhoSpentWhat) {
  REQUIRE_REAL_CODEX();
  std::mt19937 engine{std::random_device{}()};
  int a = static_cast<int>(engine() % 1000), b = static_cast<int>(engine() % 1000);
  std::string command = "echo TOOLRAN-$((" + std::to_string(a) + "+" + std::to_string(b) + "))";
  std::string expected_output = "TOOLRAN-" + std::to_string(a + b);
  std::string final_text = "done-" + std::to_string(engine() % 900000 + 100000);
  script_ = [&](const json& body, size_t) {
    std::string text = body.dump();
    // bob's requests carry their name in the prompt; everything else is alice's Codex.
    if (text.find("from-bob") != std::string::npos) {
      return counted_answer(reported_mutex_, reported_, "bob", 40, {delta_chunk({{"content", "hi bob"}}, "stop")});
    }
    int64_t input = 1000 + static_cast<int64_t>(text.size() % 97);
    if (text.find(expected_output) == std::string::npos) {
      json call = {{"index", 0}, {"id", "call_t1"}, {"type", "function"},
                   {"function", {{"name", "exec_command"}, {"arguments", json{{"cmd", command}}.dump()}}}};
      return counted_answer(reported_mutex_, reported_, "alice", input,
                            {delta_chunk({{"role", "assistant"}, {"tool_calls", {call}}}), delta_chunk(json::object(), "tool_calls")});
    }
    return counted_answer(reported_mutex_, reported_, "alice", input, {delta_chunk({{"content", final_text}}, "stop")});
  };

  // alice: the real Codex, launched by varnel against the remote relay with her key in ALICE_KEY.
  // A provider key on her machine is never what the relay gets.
  TempDir home(varnel::testing::real_codex_home_parent().string());
  std::filesystem::create_directories(home.file("codex-home"));
  std::filesystem::create_directories(home.file("work"));
  std::filesystem::create_directories(home.file("state"));
  std::vector<std::string> env = {"HOME=" + home.path(), "CODEX_HOME=" + home.file("codex-home"),
                                  "VARNEL_STATE_DIR=" + home.file("state"),
                                  "VARNEL_CODEX_BIN=" + varnel::testing::real_codex().path,
                                  "ALICE_KEY=" + keys_["alice"], "DEEPSEEK_API_KEY=not-for-the-relay",
                                  "SSL_CERT_FILE=" + dir_.file("ca.pem"),
                                  "CODEX_CA_CERTIFICATE=" + dir_.file("ca.pem"), "OPENAI_API_KEY="};
  Ran codex;
  {
    ChildProcess child({VARNEL_BIN, "run", "--relay-url", url("/v1"), "--api-key-env", "ALICE_KEY", "--", "exec",
                        "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "add two numbers"},
                       env, home.file("out"), home.file("err"), home.file("work"));
    std::optional<int> status = child.wait(90s);
    if (status && WIFEXITED(*status)) codex.status = WEXITSTATUS(*status);
  }
  codex.out = read_file(home.file("out"));
  codex.err = read_file(home.file("err"));
  EXPECT_EQ(codex.status, 0) << codex.err << read_file(dir_.file("nginx-error.log"));
  EXPECT_EQ(codex.out, final_text + "\n") << codex.err;
  ASSERT_GE(upstream_.chat_requests().size(), 2u);
  for (const ReceivedRequest& request : upstream_.chat_requests()) EXPECT_EQ(request.authorization, "Bearer " + provider_key);

  // bob, with curl through the same nginx.
  for (int i = 0; i < 4; ++i) {
    CurlAnswer answer = CurlCall(dir_, url("/v1/responses"), keys_["bob"], model_request("from-bob")).finish();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(last_event_type(answer.body), "response.completed") << answer.body;
  }
  // A wrong key is refused by whichever replica answers.
  for (int i = 0; i < 4; ++i) {
    CurlAnswer answer = CurlCall(dir_, url("/v1/responses"), keys_["bob"] + "0", model_request("from-bob")).finish();
    EXPECT_EQ(answer.status, 401) << answer.body;
  }
  size_t refused = 0;
  for (const auto& replica : replicas_) refused += replica->log().find("status=401") != std::string::npos ? 1 : 0;
  EXPECT_EQ(refused, 2u) << "nginx spreads requests over both replicas";

  std::map<std::string, double> expected;
  {
    std::lock_guard lock(reported_mutex_);
    for (const auto& [user, input] : reported_) expected[user] = static_cast<double>(input);
  }
  std::map<std::string, double> seen;
  EXPECT_TRUE(wait_until(
      [&] {
        seen = sum_by_user(R"(sum by (user) (brellix_tokens_total{kind="input"}))");
        return seen == expected;
      },
      30s));
  EXPECT_EQ(seen, expected);
  // Every key stays out of every log.
  for (const auto& replica : replicas_) {
    for (const auto& [name, key] : keys_) EXPECT_EQ(replica->log().find(key), std::string::npos) << name;
    EXPECT_EQ(replica->log().find(provider_key), std::string::npos);
  }
}

// varnel asks the relay behind nginx over TLS, as Codex does: the model list, and doctor's /readyz
// and key check, trusting the system's CAs and the team's CA that CODEX_CA_CERTIFICATE (or else
// SSL_CERT_FILE) names. Each variable is set, empty when unused, so that the test's own
// environment does not decide.
TEST_F(TeamBehindNginx, VarnelAsksTheRelayOverTlsTrustingTheTeamsCa) {
  upstream_.serve_get([](const std::string&, size_t) {
    return model_list(json::array({{{"id", "team-model-a"}}, {{"id", "team-model-b"}}}));
  });
  // A CA of its own that signed nothing nginx shows.
  TempDir stranger(std::filesystem::temp_directory_path().string());
  ASSERT_EQ(make_certificates(stranger), "");
  const std::string base = url("/v1");
  const std::string team_ca = dir_.file("ca.pem");
  const std::string models_failed = "Error: asking the relay at " + base + " for the model list\n\nCaused by:\n    ";
  const std::string untrusted = "the server's certificate is not trusted \\([^\n]+\\)";

  struct Case {
    std::string name;
    std::string command;  ///< `varnel COMMAND team`
    std::string codex_ca;
    std::string ssl_cert_file;
    int status;           ///< -1: doctor's, which other checks decide too
    std::string pattern;  ///< standard output and error together, as a regular expression
  };
  const std::vector<Case> cases = {
      {"models, CODEX_CA_CERTIFICATE", "models", team_ca, "", 0, "deepseek models at " + base + "\\n[\\s\\S]*team-model-b"},
      {"models, SSL_CERT_FILE", "models", "", team_ca, 0, "deepseek models at " + base + "\\n[\\s\\S]*team-model-b"},
      {"doctor, CODEX_CA_CERTIFICATE", "doctor", team_ca, "", -1,
       "remote relay " + base + ": /readyz answered 200; key accepted\\n"},
      {"models, no CA given", "models", "", "", 1,
       models_failed + untrusted + "; give the CA that signed it in CODEX_CA_CERTIFICATE\\n"},
      {"models, CODEX_CA_CERTIFICATE before SSL_CERT_FILE", "models", stranger.file("ca.pem"), team_ca, 1,
       models_failed + untrusted + " by the system's CAs or those in CODEX_CA_CERTIFICATE \\(" + stranger.file("ca.pem") +
           "\\)\\n"},
      {"doctor, no CA given", "doctor", "", "", 1, "remote relay " + base + ": no answer \\(" + untrusted + ";"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home(std::filesystem::temp_directory_path().string());
    std::filesystem::create_directories(home.file("state"));
    const std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                                          "VARNEL_STATE_DIR=" + home.file("state"), "ALICE_KEY=" + keys_["alice"],
                                          "CODEX_CA_CERTIFICATE=" + c.codex_ca, "SSL_CERT_FILE=" + c.ssl_cert_file};
    Ran saved = run(home, {VARNEL_BIN, "team", "config", "--provider", "deepseek", "--relay-url", base, "--api-key-env",
                           "ALICE_KEY"}, env);
    ASSERT_EQ(saved.status, 0) << saved.err;
    Ran asked = run(home, {VARNEL_BIN, c.command, "team"}, env);
    const std::string said = asked.out + asked.err;
    if (c.status >= 0) {
      EXPECT_EQ(asked.status, c.status) << said;
    }
    EXPECT_TRUE(std::regex_search(said, std::regex(c.pattern))) << said;
    EXPECT_EQ(said.find(keys_["alice"]), std::string::npos) << "the key is never printed";
  }
  // The trusted cases reached a replica with alice's key: nginx's log has the list asked for.
  EXPECT_NE(read_file(dir_.file("access.log")).find("GET /v1/models "), std::string::npos);
}

// Every panel and every alert rule, asked of the real Prometheus scraping both replicas once
// requests of each kind have gone through nginx: each parses, and each panel has series to draw.
TEST_F(TeamBehindNginx, DashboardAndAlertExpressionsAnswerOnceTrafficFlows) {
  if (!yaml_parser_installed()) GTEST_SKIP() << "python3 with its yaml module is not installed (Debian package python3-yaml)";
  // The fallback series are exported by a relay that can move a request to another upstream; one
  // without that has nothing to put in them, and their panel stays empty until it does. The
  // shared-state gauge exists only with --redis, and the budget ratio only for callers with a
  // tokens_day or tokens_month; these replicas have neither.
  const std::set<std::string> may_be_absent = {"brellix_fallbacks_total", "brellix_attempts_total",
                                               "brellix_shared_state_up", "brellix_budget_used_ratio"};
  script_ = [&](const json& body, size_t) {
    if (body.dump().find("hit-the-limit") != std::string::npos) return error_reply(429, "rate limit reached");
    json usage = {{"prompt_tokens", 120}, {"completion_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 100}}}};
    return stream({delta_chunk({{"role", "assistant"}, {"content", "ok"}}, "stop"), json{{"choices", json::array()}, {"usage", usage}}});
  };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {keys_["alice"], "first"}, {keys_["bob"], "second"}, {keys_["alice"], "third"},
      {keys_["bob"], "hit-the-limit"}, {keys_["bob"] + "0", "a wrong key"}};
  for (const auto& [key, text] : calls) {
    CurlCall(dir_, url("/v1/responses"), key, model_request(text)).finish();
  }

  const json dashboard = json::parse(read_file(deploy_dir + "/grafana/brellix.json"));
  std::optional<json> rules_file = yaml_documents(dir_, deploy_dir + "/prometheus/brellix-rules.yaml");
  ASSERT_TRUE(rules_file);
  const std::vector<Expression> panels = dashboard_expressions(dashboard);
  const std::vector<Expression> rules = rule_expressions(rules_file->at(0));

  // Prometheus's whole answer to an instant query, a parse error's status "error" included; an
  // empty object when nothing came.
  auto ask = [&](const std::string& promql) {
    httplib::Client client("127.0.0.1", prometheus_port_);
    auto response = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    json answer = response ? json::parse(response->body, nullptr, false) : json::object();
    return answer.is_object() ? answer : json::object();
  };
  auto series_of = [](const json& answer) {
    return answer.contains("data") ? answer["data"].value("result", json::array()) : json::array();
  };
  // What is wrong, one line each; empty once every expression answers as it should.
  auto faults = [&] {
    std::vector<std::string> found;
    std::set<std::string> exported;
    for (const json& series : series_of(ask(R"(count by (__name__) ({__name__=~"brellix_.+"}))"))) {
      exported.insert(series["metric"].value("__name__", ""));
    }
    for (const auto& [list, must_draw] : {std::pair{&panels, true}, std::pair{&rules, false}}) {
      for (const Expression& expression : *list) {
        json answer = ask(expression.promql);
        if (answer.value("status", "") != "success") {
          found.push_back(expression.name + ": " + answer.dump());
          continue;
        }
        std::set<std::string> names = metric_names(expression.promql);
        bool optional = std::ranges::all_of(names, [&](const std::string& name) { return may_be_absent.contains(name); });
        for (const std::string& name : names) {
          if (!exported.contains(name) && !may_be_absent.contains(name)) {
            found.push_back(expression.name + ": the replicas export no " + name);
          }
        }
        // An alert's expression is empty while it does not fire; a panel's has something to draw.
        if (must_draw && !optional && series_of(answer).empty()) found.push_back(expression.name + ": no series");
      }
    }
    // The replica rules' selectors find both replicas.
    for (const Expression& rule : rules) {
      std::smatch selector;
      if (!std::regex_search(rule.promql, selector, std::regex(R"(up\{[^}]*\})"))) continue;
      size_t found_series = series_of(ask(selector.str())).size();
      if (found_series != 2) found.push_back(rule.name + ": " + selector.str() + " finds " + std::to_string(found_series) + " series");
    }
    return found;
  };
  std::vector<std::string> found;
  EXPECT_TRUE(wait_until([&] { return (found = faults()).empty(); }, 30s));
  for (const std::string& fault : found) ADD_FAILURE() << fault;

  // The per-person panel groups by the name each key carries.
  auto per_person = std::ranges::find_if(panels, [](const Expression& e) { return e.name.starts_with("Tokens per person"); });
  ASSERT_NE(per_person, panels.end());
  // Each replica is scraped on its own schedule: the second person may show a scrape later.
  std::set<std::string> people;
  EXPECT_TRUE(wait_until([&] {
    people.clear();
    for (const json& series : series_of(ask(per_person->promql))) people.insert(series["metric"].value("user", ""));
    return people == std::set<std::string>{"alice", "bob"};
  }, 30s));
  EXPECT_EQ(people, (std::set<std::string>{"alice", "bob"}));
}

TEST_F(TeamBehindNginx, ARollingRestartLosesNoStream) {
  script_ = [&](const json&, size_t) {
    Reply reply = counted_answer(reported_mutex_, reported_, "alice", 10,
                                 {delta_chunk({{"role", "assistant"}, {"content", "one "}}), delta_chunk({{"content", "two"}}, "stop")});
    reply.before_first = 300ms;
    reply.between = 1500ms;
    return reply;
  };
  constexpr int streams = 20;
  std::vector<CurlCall> calls;
  for (int i = 0; i < streams; ++i) {
    calls.emplace_back(dir_, url("/v1/responses"), keys_["alice"], model_request("stream " + std::to_string(i)));
  }
  ASSERT_TRUE(upstream_.wait_requests(streams, 20s)) << upstream_.requests().size();
  RelayProcess& leaving = *replicas_[0];
  leaving.process().signal(SIGTERM);
  ASSERT_TRUE(leaving.wait_log("draining on signal 15"));
  auto readyz = httplib::Client("127.0.0.1", leaving.port()).Get("/readyz");
  ASSERT_TRUE(readyz);
  EXPECT_EQ(readyz->status, 503);
  // Streams that start during the drain go to the replica that stays.
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back(dir_, url("/v1/responses"), keys_["bob"], model_request("late " + std::to_string(i)));
  }

  int failed = 0;
  for (CurlCall& call : calls) {
    CurlAnswer answer = call.finish();
    bool completed = answer.status == 200 && last_event_type(answer.body) == "response.completed";
    if (!completed) ++failed;
    EXPECT_TRUE(completed) << answer.status << " " << answer.body;
  }
  EXPECT_EQ(failed, 0);
  std::optional<int> status = leaving.process().wait(25s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(leaving.log().find("stopped"), std::string::npos) << leaving.log();
}

}  // namespace team_deploy_test
}  // namespace brellix::testing
