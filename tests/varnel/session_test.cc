// Real Codex sessions through varnel and the relay: `varnel run` starts the brellix built beside it,
// which translates for a scripted Chat Completions upstream on 127.0.0.1, and the pinned Codex runs
// the tools that upstream asks for in a work folder of the test's own.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"
#include "files.h"
#include "harness.h"

namespace varnel::testing {
namespace session_test {

using brellix::testing::delta_chunk;
using brellix::testing::FakeUpstream;
using brellix::testing::ReceivedRequest;
using brellix::testing::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "sk-session-test-5c1e";

std::string random_tag() {
  static std::mt19937 engine{std::random_device{}()};
  return std::to_string(engine() % 900000 + 100000);
}

struct ToolCall {
  std::string id;
  std::string name;
  json arguments;
};

// An assistant turn that asks for `calls`, streamed the way Chat Completions hosts do: the call's
// head first, then its arguments in two pieces.
Reply tool_turn(const std::vector<ToolCall>& calls) {
  std::vector<json> chunks = {delta_chunk({{"role", "assistant"}, {"content", nullptr}})};
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string arguments = calls[i].arguments.dump();
    size_t half = arguments.size() / 2;
    chunks.push_back(delta_chunk({{"tool_calls", {{{"index", i}, {"id", calls[i].id}, {"type", "function"},
                                                   {"function", {{"name", calls[i].name}, {"arguments", ""}}}}}}}));
    chunks.push_back(delta_chunk({{"tool_calls", {{{"index", i}, {"function", {{"arguments", arguments.substr(0, half)}}}}}}}));
    chunks.push_back(delta_chunk({{"tool_calls", {{{"index", i}, {"function", {{"arguments", arguments.substr(half)}}}}}}}));
  }
  chunks.push_back(delta_chunk(json::object(), "tool_calls"));
  return brellix::testing::stream(std::move(chunks));
}

Reply text_turn(const std::string& text) {
  return brellix::testing::stream({delta_chunk({{"role", "assistant"}, {"content", text}}, "stop")});
}

// The names of the function tools a Chat request offers.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> names;
  for (const json& tool : body.value("tools", json::array())) {
    names.push_back(tool.contains("function") ? tool["function"].value("name", "") : tool.value("type", ""));
  }
  return names;
}

json offered_tool(const json& body, const std::string& name) {
  for (const json& tool : body.value("tools", json::array())) {
    if (tool.contains("function") && tool["function"].value("name", "") == name) return tool;
  }
  return nullptr;
}

// The `tool` messages of a Chat request, by the call id they answer.
std::map<std::string, std::string> tool_outputs(const json& body) {
  std::map<std::string, std::string> outputs;
  for (const json& message : body["messages"]) {
    if (message.value("role", "") != "tool") continue;
    const json& content = message["content"];
    outputs[message.value("tool_call_id", "")] = content.is_string() ? content.get<std::string>() : content.dump();
  }
  return outputs;
}

// The tool calls of the last assistant message of a Chat request.
json last_assistant_calls(const json& body) {
  const json& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") == "assistant" && (*it).contains("tool_calls")) return (*it)["tool_calls"];
  }
  return json::array();
}

class RealCodexSession : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REAL_CODEX();
    sandbox.set_env("SESSION_KEY", kKey);
    std::filesystem::create_directories(work);
  }

  void TearDown() override {
    if (started_) {
      RunResult stopped = sandbox.run({"relay", "stop", "--port", std::to_string(port)});
      EXPECT_EQ(stopped.status, 0) << stopped.err;
    }
  }

  FakeUpstream& serve(FakeUpstream::Script script) { return upstream_.emplace(std::move(script)); }

  /// `varnel run` for `provider` at the scripted upstream, running `codex exec` on `prompt` in the
  /// work folder. `more` goes before the Codex arguments, `exec_options` before the prompt. The
  /// sandbox is varnel's default, workspace-write, so the tools write in the work folder under
  /// Codex's own sandbox as a user's do.
  RunResult run(const std::string& provider, const std::vector<std::string>& more, const std::string& prompt,
                const std::vector<std::string>& exec_options = {}) {
    std::vector<std::string> args = {"run", "--provider", provider, "--upstream", upstream_->base_url(),
                                     "--api-key-env", "SESSION_KEY", "--port", std::to_string(port),
                                     "--codex-bin", real_codex().path};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--", "exec", "--skip-git-repo-check"});
    args.insert(args.end(), exec_options.begin(), exec_options.end());
    args.push_back(prompt);
    started_ = true;
    return sandbox.run_in(work, args, std::chrono::seconds(90));
  }

  /// The Chat Completions requests the upstream received, oldest first. The launch's refresh of the
  /// provider's model list may ask beside them.
  std::vector<json> chat_requests() const {
    std::vector<json> bodies;
    for (const ReceivedRequest& request : upstream_->requests()) {
      if (request.path == "/v1/models") continue;
      EXPECT_EQ(request.path, "/v1/chat/completions");
      EXPECT_EQ(request.authorization, "Bearer " + kKey);
      bodies.push_back(request.body);
    }
    return bodies;
  }

  // Declared before the sandbox so that it ends after it: the sandbox's end kills the relay that holds
  // a keep-alive connection to the upstream, which then stops without waiting that connection out.
  std::optional<FakeUpstream> upstream_;
  bool started_ = false;
  UserHome sandbox{real_codex_home_parent()};
  uint16_t port = free_port();
  std::filesystem::path work = sandbox.root / "work";
};

// A built-in provider's model gets the classic coding tools from the catalog varnel writes, not the
// JavaScript `exec` of Codex's newest models; apply_patch reaches the host as a function taking the
// patch as one string.
TEST_F(RealCodexSession, BuiltInProviderOffersExecCommandAndApplyPatch) {
  const std::string answer = "BUILTIN-" + random_tag();
  serve([&](const json&, size_t) { return text_turn(answer); });
  RunResult ran = run("deepseek", {}, "say the word");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, answer + "\n") << ran.err;

  std::vector<json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u) << ran.err;
  std::vector<std::string> names = tool_names(requests[0]);
  EXPECT_THAT(names, ::testing::Contains("exec_command")) << requests[0]["tools"].dump();
  EXPECT_THAT(names, ::testing::Contains("apply_patch"));
  EXPECT_THAT(names, Not(::testing::Contains("exec")));
  json apply_patch = offered_tool(requests[0], "apply_patch");
  ASSERT_TRUE(apply_patch.is_object());
  EXPECT_EQ(apply_patch["function"]["parameters"],
            (json{{"type", "object"}, {"additionalProperties", false},
                  {"properties", {{"input", {{"type", "string"}}}}}, {"required", {"input"}}}));
}

// A model no table knows: Codex finds it in the catalog (no fallback warning), is offered
// apply_patch, and the patch the upstream sends really changes the work folder.
TEST_F(RealCodexSession, CustomModelAppliesAPatchToTheWorkFolder) {
  std::ofstream(work / "notes.txt") << "first line\nold line\nlast line\n";
  const std::string tag = random_tag();
  const std::string patch = "*** Begin Patch\n"
                            "*** Update File: notes.txt\n"
                            "@@\n"
                            " first line\n"
                            "-old line\n"
                            "+new line " + tag + "\n"
                            " last line\n"
                            "*** Add File: added/created.txt\n"
                            "+created " + tag + "\n"
                            "*** End Patch";
  const std::string final_text = "patched-" + tag;
  serve([&](const json&, size_t index) {
    if (index == 0) return tool_turn({{"call_patch_1", "apply_patch", {{"input", patch}}}});
    return text_turn(final_text);
  });
  RunResult ran = run("custom", {"--model", "vendor/model-x"}, "edit the notes");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, final_text + "\n") << ran.err;
  EXPECT_THAT(ran.err, Not(HasSubstr("Model metadata")));
  EXPECT_THAT(ran.err, Not(HasSubstr("fallback metadata")));

  EXPECT_EQ(slurp(work / "notes.txt"), "first line\nnew line " + tag + "\nlast line\n");
  EXPECT_EQ(slurp(work / "added" / "created.txt"), "created " + tag + "\n");

  std::vector<json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << ran.err;
  EXPECT_EQ(requests[0]["model"], "vendor/model-x");
  EXPECT_THAT(tool_names(requests[0]), ::testing::Contains("apply_patch"));
  // The call goes back as the host sent it, and its output under the same id.
  json calls = last_assistant_calls(requests[1]);
  ASSERT_EQ(calls.size(), 1u) << requests[1]["messages"].dump();
  EXPECT_EQ(calls[0]["id"], "call_patch_1");
  EXPECT_EQ(calls[0]["function"]["name"], "apply_patch");
  EXPECT_EQ(json::parse(calls[0]["function"]["arguments"].get<std::string>()), (json{{"input", patch}}));
  std::map<std::string, std::string> outputs = tool_outputs(requests[1]);
  ASSERT_EQ(outputs.count("call_patch_1"), 1u) << requests[1]["messages"].dump();
  EXPECT_THAT(outputs["call_patch_1"], HasSubstr("notes.txt"));
  EXPECT_THAT(outputs["call_patch_1"], HasSubstr("created.txt"));
}

// Two calls in one assistant turn: both run, and both outputs go back under their own ids.
TEST_F(RealCodexSession, TwoParallelToolCallsBothRunAndBothOutputsGoBack) {
  std::mt19937 engine{std::random_device{}()};
  int a = static_cast<int>(engine() % 1000), b = static_cast<int>(engine() % 1000);
  // Only a shell that really ran the command prints the sum or the product.
  const std::string sum_command = "echo SUM-$((" + std::to_string(a) + "+" + std::to_string(b) + "))";
  const std::string product_command = "echo PRODUCT-$((" + std::to_string(a) + "*" + std::to_string(b) + "))";
  const std::string final_text = "both-" + random_tag();
  serve([&](const json&, size_t index) {
    if (index == 0) {
      return tool_turn({{"call_sum", "exec_command", {{"cmd", sum_command}}},
                        {"call_product", "exec_command", {{"cmd", product_command}}}});
    }
    return text_turn(final_text);
  });
  RunResult ran = run("custom", {"--model", "vendor/model-x"}, "compute two things");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, final_text + "\n") << ran.err;

  std::vector<json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << ran.err;
  json calls = last_assistant_calls(requests[1]);
  ASSERT_EQ(calls.size(), 2u) << requests[1]["messages"].dump();
  EXPECT_EQ(calls[0]["id"], "call_sum");
  EXPECT_EQ(calls[1]["id"], "call_product");
  std::map<std::string, std::string> outputs = tool_outputs(requests[1]);
  EXPECT_EQ(outputs.size(), 2u) << requests[1]["messages"].dump();
  EXPECT_THAT(outputs["call_sum"], HasSubstr("SUM-" + std::to_string(a + b)));
  EXPECT_THAT(outputs["call_product"], HasSubstr("PRODUCT-" + std::to_string(a * b)));
}

// A model server that wants no key: Codex goes through a relay that demands varnel's token, runs the
// command the model asks for, and no request reaching the server carries a key or the token.
TEST_F(RealCodexSession, LocalServerWithoutAKeyCompletesAToolCall) {
  const std::string tag = random_tag();
  const std::string final_text = "local-done-" + tag;
  serve([&](const json&, size_t index) {
    if (index == 0) return tool_turn({{"call_local", "exec_command", {{"cmd", "echo LOCAL-" + tag}}}});
    return text_turn(final_text);
  });
  sandbox.unset_env("SESSION_KEY");
  started_ = true;
  RunResult ran = sandbox.run_in(work,
                                 {"run", "--provider", "ollama", "--upstream", upstream_->base_url(), "--model",
                                  "qwen3-coder", "--port", std::to_string(port), "--codex-bin", real_codex().path,
                                  "--", "exec", "--skip-git-repo-check", "run it"},
                                 std::chrono::seconds(90));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, final_text + "\n") << ran.err;

  const std::string token = slurp(sandbox.state / "relay-token");
  ASSERT_FALSE(token.empty());
  std::vector<ReceivedRequest> requests = upstream_->chat_requests();
  ASSERT_EQ(requests.size(), 2u) << ran.err;
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.authorization, "");
    EXPECT_THAT(request.body.dump(), Not(HasSubstr(token)));
  }
  EXPECT_EQ(requests[0].body["model"], "qwen3-coder");
  EXPECT_THAT(tool_outputs(requests[1].body)["call_local"], HasSubstr("LOCAL-" + tag));
}

// Behind a proxy that never answers, set in every spelling Codex and libcurl read, a session still
// completes: Codex reaches the relay on loopback directly, and so does the relay its loopback upstream.
TEST_F(RealCodexSession, AProxyThatNeverAnswersIsNotInTheWay) {
  // A listener that takes connections into its backlog and never answers them.
  const uint16_t proxy_port = free_port();
  Fd proxy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(proxy);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(proxy.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(proxy.get(), 64), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy_port);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    sandbox.set_env(name, url);
  }
  sandbox.set_env("NO_PROXY", "intranet.example");
  const std::string answer = "PROXIED-" + random_tag();
  serve([&](const json&, size_t) { return text_turn(answer); });
  RunResult ran = run("deepseek", {}, "say the word");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, answer + "\n") << ran.err;
  EXPECT_EQ(chat_requests().size(), 1u);
}

// Tool call, tool call, final text: the second command reads what the first wrote, so both ran in
// order, and the last request carries the whole history.
TEST_F(RealCodexSession, ThreeTurnToolLoopEndsWithTheFinalText) {
  const std::string tag = random_tag();
  const std::string final_text = "loop-done-" + tag;
  serve([&](const json&, size_t index) {
    if (index == 0) return tool_turn({{"call_write", "exec_command", {{"cmd", "echo STEP-" + tag + " > step.txt"}}}});
    if (index == 1) return tool_turn({{"call_read", "exec_command", {{"cmd", "cat step.txt"}}}});
    return text_turn(final_text);
  });
  RunResult ran = run("custom", {"--model", "vendor/model-x"}, "write then read");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, final_text + "\n") << ran.err;
  EXPECT_EQ(slurp(work / "step.txt"), "STEP-" + tag + "\n");

  std::vector<json> requests = chat_requests();
  ASSERT_EQ(requests.size(), 3u) << ran.err;
  EXPECT_EQ(tool_outputs(requests[1]).count("call_write"), 1u) << requests[1]["messages"].dump();
  std::map<std::string, std::string> outputs = tool_outputs(requests[2]);
  EXPECT_EQ(outputs.size(), 2u) << requests[2]["messages"].dump();
  EXPECT_EQ(outputs.count("call_write"), 1u);
  EXPECT_THAT(outputs["call_read"], HasSubstr("STEP-" + tag));
}

// A 2x2 PNG: Codex reads and re-encodes what it attaches, so it must be a real image.
const std::string kPicture(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00"
    "\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x60\xf2\x3f\x00\x1b\xf2"
    "\x03\xfd\xf3\xe7\x4b\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// The `image_url` parts of a Chat request's user messages.
std::vector<std::string> image_urls(const json& body) {
  std::vector<std::string> urls;
  for (const json& message : body["messages"]) {
    if (message.value("role", "") != "user" || !message["content"].is_array()) continue;
    for (const json& part : message["content"]) {
      if (part.value("type", "") == "image_url") urls.push_back(part["image_url"].value("url", ""));
    }
  }
  return urls;
}

// A model the catalog announces with image input gets the picture as a data URL; a text-only one
// never sends it upstream. Codex's `-i` takes every following word as a file, hence `--image=`.
TEST_F(RealCodexSession, AnImageReachesAVisionModelAndNoOther) {
  std::ofstream(work / "picture.png", std::ios::binary) << kPicture;
  serve([&](const json&, size_t) { return text_turn("A red and blue square."); });

  RunResult vision = run("mistral", {"--model", "mistral-medium-3-5+2"}, "describe it", {"--image=picture.png"});
  std::vector<json> requests = chat_requests();
  ASSERT_FALSE(requests.empty()) << vision.err;
  std::vector<std::string> urls = image_urls(requests.back());
  ASSERT_EQ(urls.size(), 1u) << requests.back()["messages"].dump().substr(0, 2000);
  EXPECT_TRUE(urls[0].starts_with("data:image/")) << urls[0].substr(0, 80);
  EXPECT_EQ(vision.status, 0) << vision.err;

  size_t before = requests.size();
  RunResult text_only = run("mistral", {"--model", "devstral-2512"}, "describe it", {"--image=picture.png"});
  EXPECT_EQ(text_only.status, 0) << text_only.err;
  // Codex leaves the picture out and still asks the model.
  requests = chat_requests();
  ASSERT_GT(requests.size(), before) << text_only.err;
  for (size_t i = before; i < requests.size(); ++i) EXPECT_THAT(image_urls(requests[i]), ::testing::IsEmpty());
}

}  // namespace session_test
}  // namespace varnel::testing
