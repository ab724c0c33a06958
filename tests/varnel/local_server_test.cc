// Model servers on the user's own machine: a launch needs no key, stops with the server's start
// command when nothing answers, and its relay serves only callers that hold varnel's token, which
// never reaches the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_upstream.h"
#include "harness.h"
#include "net.h"
#include "shell.h"

namespace varnel::testing {
namespace local_server_test {

using brellix::testing::FakeUpstream;
using brellix::testing::model_list;
using brellix::testing::Reply;
using nlohmann::json;
using ::testing::HasSubstr;

// The reply has two chunks, one with the role and the text "OK", then an empty delta whose finish
// reason "stop" ends the answer.
brellix::testing::Reply short_answer() {
  return brellix::testing::stream({brellix::testing::delta_chunk({{"role", "assistant"}, {"content", "OK"}}),
                                   brellix::testing::delta_chunk(json::object(), "stop")});
}

// The authorization text is spliced in between two headers, so it must be empty or a whole header
// line with its own CRLF. Content-Length is counted from the body, which keeps the request well
// formed if the body changes.
std::string responses_request(uint16_t port, const std::string& authorization) {
  const std::string body = R"({"model":"m","input":"hi","stream":true})";
  return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The chat requests the server received; the model list and its details come and go beside them (a
// launch refreshes the list in the background).
std::vector<brellix::testing::ReceivedRequest> chats(const FakeUpstream& server) {
  std::vector<brellix::testing::ReceivedRequest> out;
  for (auto& request : server.requests()) {
    // Matching the end of the path leaves out list and detail requests and holds whatever prefix
    // the base URL carries.
    if (request.path.ends_with("/chat/completions")) out.push_back(std::move(request));
  }
  return out;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.add_fixture("codex", "fake_codex");
    sandbox.set_env("FAKE_CODEX_RECORD", record.string());
    sandbox.set_env("FAKE_CODEX_SHOW_ENV", "VARNEL_RELAY_TOKEN,OPENAI_API_KEY,VLLM_API_KEY");
  }

  /// The scripted server, made after the sandbox so that it outlives the relay the sandbox kills.
  FakeUpstream& serve() {
    // emplace destroys a server made earlier in the same test, so a reference from a previous call
    // must not be used after this one. The handler ignores its arguments and gives the same short
    // answer each time.
    return upstream_.emplace([](const json&, size_t) { return short_answer(); });
  }

  /// A server that answers chats, and Ollama's details of a model from `shows` (by name).
  FakeUpstream& serve_ollama(json shows) {
    // The details are moved into the handler because it runs long after this function has
    // returned.
    return upstream_.emplace([shows = std::move(shows)](const json& body, size_t) {
      // Chats and detail lookups come to the same handler; only a chat body has "messages".
      if (body.contains("messages")) return short_answer();
      Reply reply;
      reply.document = true;
      std::string name = body.value("model", std::string());
      // The captured JSON is const inside this lambda, where operator[] with a missing key is
      // undefined behaviour, so an unknown name has to leave here with a 404 before the lookup
      // below.
      if (!shows.contains(name)) return brellix::testing::error_reply(404, "model '" + name + "' not found");
      reply.body = shows[name].dump();
      return reply;
    });
  }

  /// The argv of the last Codex run.
  std::vector<std::string> last_codex_argv() const {
    auto launches = codex_launches(record);
    // Before the first launch the result is an empty list, since back() on an empty vector is
    // undefined; a matcher on the argv then fails with a readable message.
    return launches.empty() ? std::vector<std::string>{} : launches.back();
  }

 private:
  // Members are destroyed in reverse order of declaration, so this one, standing before the
  // sandbox, goes after it. Moving it below would take the server away while a relay may still be
  // using it.
  std::optional<FakeUpstream> upstream_;

 protected:
  UserHome sandbox;
  // One port for the whole test lets a later command find the relay that an earlier one started.
  uint16_t port = free_port();
  // This initialiser reads sandbox.root, so it must stay declared after the sandbox.
  std::filesystem::path record = sandbox.root / "codex-runs.jsonl";
};

// The test follows one token through the file, Codex's environment, the relay's check of callers
// and the requests that the server got. The order matters: refused callers are checked before the
// doctor sends the only chat.
TEST_F(LocalServerTest, RelayDemandsVarnelsTokenAndKeepsItFromTheServer) {
  FakeUpstream& server = serve();
  const std::string p = std::to_string(port);
  RunResult launched = sandbox.run({"run", "--provider", "ollama", "--upstream", server.base_url(), "--model",
                                    "qwen3-coder", "--port", p});
  ASSERT_EQ(launched.status, 0) << launched.err;

  const auto token_file = sandbox.state / "relay-token";
  const std::string token = slurp(token_file);
  ASSERT_EQ(token.size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
  // be exactly read and write for the owner and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0600);

  // Codex is told to send the token as its key.
  std::ifstream in(record);
  json session;
  // The record holds one JSON object a line; each overwrites the one before, which leaves the
  // latest run.
  for (std::string line; std::getline(in, line);) session = json::parse(line);
  // The override gives Codex the name of a variable, not the token; the next check looks at the
  // value under that name.
  EXPECT_TRUE(contains(session["argv"].get<std::vector<std::string>>(), "model_providers.varnel.env_key=\"VARNEL_RELAY_TOKEN\""));
  EXPECT_EQ(session["env"]["VARNEL_RELAY_TOKEN"], token);

  EXPECT_EQ(loopback_http_status(port, responses_request(port, ""), std::chrono::seconds(5)), 401);
  // Dropping the first character and adding one at the end keeps the length at 64, so this token
  // has to be refused for its content and not for its size.
  EXPECT_EQ(loopback_http_status(port, responses_request(port, "Authorization: Bearer " + token.substr(1) + "x\r\n"),
                                 std::chrono::seconds(5)),
            401);
  EXPECT_TRUE(chats(server).empty()) << "refused callers reach nothing";

  // The doctor's round trip goes through the same relay with the token, and waits for the answer.
  server.serve_get([](const std::string&, size_t) { return model_list(json::array({{{"id", "qwen3-coder"}}})); });
  RunResult doctor = sandbox.run({"doctor", "--provider", "ollama", "--upstream", server.base_url(), "--model",
                                  "qwen3-coder", "--port", p});
  EXPECT_THAT(doctor.out, HasSubstr("key       skip ollama needs no key\n"));
  EXPECT_THAT(doctor.out, HasSubstr("upstream  ok   qwen3-coder answered"));
  EXPECT_THAT(doctor.out, HasSubstr("relay already running"));
  auto requests = chats(server);
  // The count is exact: the two refused requests add nothing and the doctor asks once. It also
  // guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "");
  EXPECT_THAT(requests[0].body.dump(), ::testing::Not(HasSubstr(token)));
  // This covers the model-list requests too, not just the chat.
  for (const auto& request : server.requests()) EXPECT_THAT(request.authorization, ::testing::Not(HasSubstr(token)));

  // A second launch finds the relay it started and hands Codex the same token.
  RunResult again = sandbox.run({"run", "--provider", "ollama", "--upstream", server.base_url(), "--model",
                                 "qwen3-coder", "--port", p});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("relay     already running"));
  // The first relay is still running with the token it was started with, so a new token in the
  // file would lock the second Codex out.
  EXPECT_EQ(slurp(token_file), token);
}

// vLLM started with --api-key: the key set in VLLM_API_KEY goes to the server, and no token is used.
TEST_F(LocalServerTest, VllmKeyWhenSetGoesToTheServer) {
  FakeUpstream& server = serve();
  server.serve_get([](const std::string&, size_t) { return model_list(json::array({{{"id", "m"}}})); });
  sandbox.set_env("VLLM_API_KEY", "vllm-secret");
  RunResult doctor = sandbox.run({"doctor", "--provider", "vllm", "--upstream", server.base_url(), "--model",
                                  "m", "--port", std::to_string(port)});
  EXPECT_THAT(doctor.out, HasSubstr("key       ok   VLLM_API_KEY is set\n"));
  EXPECT_THAT(doctor.out, HasSubstr("upstream  ok   m answered"));
  auto requests = server.requests();
  // At least the model list and the chat are expected. Without this minimum the loop below would
  // pass on an empty list.
  ASSERT_GE(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer vllm-secret") << request.path;
  ASSERT_EQ(chats(server).size(), 1u);
  // The sandbox is new for this test, so a token file here could only come from this run.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state / "relay-token"));
}

TEST_F(LocalServerTest, NoServerAnsweringStopsTheLaunchWithItsStartCommand) {
  // Nothing listens on a port that has just been found free, so a connection to it is refused.
  const uint16_t silent = free_port();
  const std::string upstream = "http://127.0.0.1:" + std::to_string(silent) + "/v1";
  const std::pair<std::string, std::string> cases[] = {
      {"ollama", "ollama serve"},
      {"lmstudio", "lms server start"},
      {"llamacpp", "llama-server -m MODEL.gguf"},
      {"vllm", "vllm serve MODEL"},
  };
  for (const auto& [provider, start] : cases) {
    SCOPED_TRACE(provider);
    RunResult result = sandbox.run({"run", "--provider", provider, "--upstream", upstream, "--model", "m",
                                    "--port", std::to_string(port)});
    EXPECT_EQ(result.status, 1);
    // Comparing the whole of stderr also proves that no progress line or second error is printed
    // around the message.
    EXPECT_EQ(result.err, "Error: no server answers at " + upstream + "; start it with `" + start + "`\n");
    EXPECT_TRUE(codex_launches(record).empty());
    // Each round uses the same port, so a relay left by one provider would show up here.
    EXPECT_FALSE(probe_port(port)) << "no relay was started";
  }
}

// The model Codex was started with: the word after its -m.
std::optional<std::string> launched_model(const std::vector<std::vector<std::string>>& launches) {
  // The first run that has the flag wins, so callers remove the record before a launch whose model
  // they want to know.
  for (const auto& argv : launches) {
    auto m = std::ranges::find(argv, "-m");
    // The second condition covers an argv that ends in -m, where there is no next word to read.
    if (m != argv.end() && m + 1 != argv.end()) return *(m + 1);
  }
  return std::nullopt;
}

// The server lists gemma3:27b before qwen3-coder, so the expected model can only come from the
// list's order.
TEST_F(LocalServerTest, WithoutAModelTheLaunchTakesTheServersFirst) {
  FakeUpstream& server = serve();
  server.serve_get([](const std::string& path, size_t) {
    // Every other GET gets a 404, so the launch must also succeed when a server lacks the extra
    // routes that tell a model's details.
    if (path != "/v1/models") return brellix::testing::error_reply(404, "no route");
    return model_list(json::array({{{"id", "gemma3:27b"}}, {{"id", "qwen3-coder"}}}));
  });
  for (std::string provider : {"ollama", "lmstudio", "llamacpp", "vllm"}) {
    SCOPED_TRACE(provider);
    // Without this, launched_model would return the model of the previous provider's run.
    std::filesystem::remove(record);
    // A relay stays up after its launch, so each provider gets a port of its own and cannot meet
    // the one before.
    RunResult result = sandbox.run({"run", "--provider", provider, "--upstream", server.base_url(), "--port",
                                    std::to_string(free_port())});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(launched_model(codex_launches(record)), "gemma3:27b");
  }

  // A profile's first use saves no model: the next launch takes whatever the server lists first then.
  const std::string p = std::to_string(port);
  // From here on the upstream and port come from the saved profile, which is why the launch below
  // passes no options.
  ASSERT_EQ(sandbox.run({"ollama", "config", "--upstream", server.base_url(), "--port", p}).status, 0);
  std::filesystem::remove(record);
  RunResult first = sandbox.run({"ollama"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, ::testing::Not(HasSubstr("missing a model")));
  EXPECT_EQ(launched_model(codex_launches(record)), "gemma3:27b");
  // A saved model line would pin gemma3:27b even after the server's list had changed.
  EXPECT_THAT(slurp(sandbox.config), ::testing::Not(HasSubstr("model =")));
}

TEST_F(LocalServerTest, AServerWithoutModelsStopsTheLaunchWithHowToGetOne) {
  FakeUpstream& server = serve();
  // The server does answer here, with an empty list, so the error must tell how to get a model and
  // not how to start the server.
  server.serve_get([](const std::string&, size_t) { return model_list(json::array()); });
  const std::pair<std::string, std::string> cases[] = {
      {"ollama", "Ollama has no models; `ollama pull MODEL`"},
      {"lmstudio", "LM Studio has no models; `lms get MODEL`"},
      {"llamacpp", "llama.cpp has no models; `llama-server -m MODEL.gguf`"},
      {"vllm", "vLLM has no models; `vllm serve MODEL`"},
  };
  for (const auto& [provider, line] : cases) {
    SCOPED_TRACE(provider);
    RunResult result = sandbox.run({"run", "--provider", provider, "--upstream", server.base_url(), "--port",
                                    std::to_string(port)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: " + line + "\n");
    EXPECT_TRUE(codex_launches(record).empty());
    EXPECT_FALSE(probe_port(port)) << "no relay was started";
  }
  // With no model chosen there is nothing to ask, so no provider's round may have sent a chat.
  EXPECT_TRUE(chats(server).empty());
}

// Ollama tells a model's window and image input only in /api/show; the window it runs with is its
// num_ctx, when one is set, else what the model was made for.
TEST_F(LocalServerTest, OllamaWindowsAndImageInputComeFromItsShowRoute) {
  // For qwen3-coder, num_ctx 32768 beats the trained 262144, and the 4096 under "llama." is
  // ignored because the architecture is qwen3moe. gemma3:27b sets no num_ctx, so its 131072
  // stands, and its "vision" capability gives image input. The empty object of "bare" must still
  // be a valid answer.
  FakeUpstream& server = serve_ollama(json::parse(R"({
    "qwen3-coder": {"parameters": "temperature 0.7\nnum_ctx 32768",
                    "model_info": {"general.architecture": "qwen3moe", "qwen3moe.context_length": 262144,
                                   "llama.context_length": 4096},
                    "capabilities": ["completion", "tools"]},
    "gemma3:27b": {"model_info": {"general.architecture": "gemma3", "gemma3.context_length": 131072},
                   "capabilities": ["completion", "vision"]},
    "bare": {}
  })"));
  server.serve_get([](const std::string&, size_t) {
    return model_list(json::array({{{"id", "qwen3-coder"}}, {{"id", "gemma3:27b"}}, {{"id", "bare"}}}));
  });
  RunResult result = sandbox.run({"models", "--provider", "ollama", "--upstream", server.base_url(), "--port",
                                  std::to_string(port), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  json models = json::parse(result.out)["models"];
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], json::parse(R"({"id":"qwen3-coder","context_window":32768,"input_modalities":["text"],
      "in_table":false,"listed":true})"));
  EXPECT_EQ(models[1], json::parse(R"({"id":"gemma3:27b","context_window":131072,"input_modalities":["text","image"],
      "in_table":false,"listed":true})"));
  EXPECT_EQ(models[2]["context_window"], nullptr) << "a model Ollama tells nothing of keeps no window";
  for (const auto& request : server.requests()) {
    // Requests without a body are skipped; each of the others must be a detail lookup, so listing
    // models never costs a chat.
    if (!request.body.is_null()) EXPECT_EQ(request.path, "/api/show");
  }

  // The cached details reach the catalog of the next launch.
  ASSERT_EQ(sandbox.run({"run", "--provider", "ollama", "--upstream", server.base_url(), "--port",
                         std::to_string(port), "--model", "qwen3-coder"})
                .status,
            0);
  // The catalog's file name is made from the provider and the port.
  json catalog = json::parse(slurp(sandbox.state / ("models-ollama-" + std::to_string(port) + ".json")));
  ASSERT_GE(catalog["models"].size(), 2u);
  EXPECT_EQ(catalog["models"][0]["context_window"], 32768);
  // The launch named only qwen3-coder, yet the second entry has gemma3's image input, so the
  // catalog carries the details of other listed models as well.
  EXPECT_EQ(catalog["models"][1]["input_modalities"], json({"text", "image"}));
}

// llama.cpp's list tells the length the model was trained for; /props tells what the server runs.
TEST_F(LocalServerTest, LlamaCppWindowComesFromItsProps) {
  struct Case {
    std::string props;
    json expected;
  };
  // In the first case 16384 from default_generation_settings beats the outer 99. In the second the
  // outer 8192 is the only one and is taken. In the third 0 counts as no window, so the list's
  // n_ctx_train of 131072 is used; with no modalities given, the model is text only.
  const Case cases[] = {
      {R"({"default_generation_settings":{"n_ctx":16384},"n_ctx":99,"modalities":{"vision":true}})",
       json::parse(R"({"id":"m.gguf","context_window":16384,"input_modalities":["text","image"],"in_table":false,"listed":true})")},
      {R"({"n_ctx":8192,"modalities":{"vision":false}})",
       json::parse(R"({"id":"m.gguf","context_window":8192,"input_modalities":["text"],"in_table":false,"listed":true})")},
      {R"({"n_ctx":0})",
       json::parse(R"({"id":"m.gguf","context_window":131072,"input_modalities":["text"],"in_table":false,"listed":true})")},
  };
  FakeUpstream& server = serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    server.serve_get([&c](const std::string& path, size_t) {
      if (path == "/props") {
        Reply reply;
        reply.body = c.props;
        return reply;
      }
      return model_list(json::parse(R"([{"id":"m.gguf","meta":{"n_ctx_train":131072}}])"));
    });
    // The upstream stays the same in all rounds, so without --refresh a later case could be
    // answered from the list that an earlier one cached.
    RunResult result = sandbox.run({"models", "--provider", "llamacpp", "--upstream", server.base_url(), "--port",
                                    std::to_string(port), "--json", "--refresh"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json::parse(result.out)["models"], json::array({c.expected}));
  }
}

TEST_F(LocalServerTest, DoctorChecksTheServerAnswersAndListsTheModel) {
  FakeUpstream& server = serve();
  server.serve_get([](const std::string&, size_t) { return model_list(json::array({{{"id", "qwen3-coder"}}})); });
  const std::string silent = "http://127.0.0.1:" + std::to_string(free_port()) + "/v1";
  const std::string url = server.base_url();
  struct Case {
    std::string upstream;
    std::string model;
    std::string line;
  };
  // The cases are a listed model, one that is not listed, a server that does not answer and no
  // model at all. Each expected line also tells the loop, by the word FAIL in it, how the doctor
  // should end.
  const Case cases[] = {
      {url, "qwen3-coder", "server    ok   " + url + " answers and lists qwen3-coder\n"},
      {url, "llama3", "server    FAIL " + url + " does not list \"llama3\"; fetch it: `ollama pull MODEL`\n"},
      {silent, "qwen3-coder", "server    FAIL no server answers at " + silent + "; start it with `ollama serve`\n"},
      {url, "", "server    ok   " + url + " answers; a launch without a model takes its first, qwen3-coder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"doctor", "--provider", "ollama", "--upstream", c.upstream, "--port",
                                     std::to_string(port)};
    // For the last case the flag is left out altogether, which is not the same as passing an empty
    // model.
    if (!c.model.empty()) args.insert(args.end(), {"--model", c.model});
    RunResult doctor = sandbox.run(args);
    EXPECT_THAT(doctor.out, HasSubstr(c.line));
    if (c.line.find("FAIL") != std::string::npos) {
      EXPECT_EQ(doctor.status, 1);
      EXPECT_THAT(doctor.out, HasSubstr("upstream  skip not tried: the server check failed\n"));
    } else {
      EXPECT_THAT(doctor.out, HasSubstr("upstream  ok   qwen3-coder answered"));
    }
  }
  auto asked = chats(server);
  // Of the four cases two expect FAIL and stop before the chat, which leaves two chats.
  ASSERT_EQ(asked.size(), 2u) << "only the passing cases ask the model";
  // One of the two gave no model, so its chat shows that the doctor really asks the first listed
  // one.
  for (const auto& chat : asked) EXPECT_EQ(chat.body["model"], "qwen3-coder");
}

// The context a server runs the model with is the window Codex is told; under what Codex needs, the
// launch and the doctor say how to raise it on that server, and the launch goes on.
TEST_F(LocalServerTest, SmallRuntimeContextIsToldToCodexWithHowToRaiseIt) {
  // A null document means that the case does not play that route. The name only labels the round
  // in a failure message.
  struct Case {
    std::string name;
    std::string provider;
    std::string model;
    json ps;     // Ollama's loaded models
    json show;   // Ollama's details of the model
    json props;  // llama.cpp's
    std::string window;
    std::string warning;  // empty: none
  };
  // The trained length of 262144 is in every Ollama case and must never be the window told, since
  // each has a smaller runtime value.
  const json trained = {{"model_info", {{"general.architecture", "qwen3"}, {"qwen3.context_length", 262144}}}};
  json with_num_ctx = trained;
  with_num_ctx["parameters"] = "num_ctx 8192";
  const std::string ollama_fix =
      "raise it with `OLLAMA_CONTEXT_LENGTH=65536 ollama serve`, or `PARAMETER num_ctx 65536` in its Modelfile";
  // A loaded model's own context beats its Modelfile: 4096 is told although num_ctx is 8192. With
  // nothing loaded, num_ctx counts. A context of 131072 is over the 64000 needed, so there is no
  // warning, and Codex is told 128000. The loaded model is named under "name" in one case and
  // "model" in another, and both must be found.
  const Case cases[] = {
      {"loaded with 4096", "ollama", "loaded-small", {{"models", {{{"name", "loaded-small"}, {"context_length", 4096}}}}},
       with_num_ctx, nullptr, "4096",
       "warning: Ollama runs loaded-small with a context of 4096 tokens, under the 64000 Codex needs; " + ollama_fix},
      {"Modelfile's num_ctx 8192", "ollama", "modelfile-small", {{"models", json::array()}}, with_num_ctx, nullptr, "8192",
       "warning: Ollama runs modelfile-small with a context of 8192 tokens, under the 64000 Codex needs; " + ollama_fix},
      {"loaded with 131072", "ollama", "loaded-big", {{"models", {{{"model", "loaded-big"}, {"context_length", 131072}}}}},
       with_num_ctx, nullptr, "128000", ""},
      {"llama.cpp with 4096", "llamacpp", "small.gguf", nullptr, nullptr, {{"n_ctx", 4096}}, "4096",
       "warning: llama.cpp runs small.gguf with a context of 4096 tokens, under the 64000 Codex needs; raise it with "
       "`llama-server -c 65536`"},
      {"llama.cpp with 131072", "llamacpp", "big.gguf", nullptr, nullptr, {{"n_ctx", 131072}}, "128000", ""},
  };
  // Both handlers read this pointer at each request, so it has to be set before the first command
  // of a round; it is null until then.
  const Case* current = nullptr;
  std::optional<FakeUpstream> server_slot;
  FakeUpstream& server = server_slot.emplace([&current](const json& body, size_t) {
    if (body.contains("messages")) return short_answer();
    Reply reply;
    reply.document = true;
    reply.body = current->show.dump();
    return reply;
  });
  server.serve_get([&current](const std::string& path, size_t) {
    Reply reply;
    // A route whose document is null falls through to the model list, as does any other path.
    if (path == "/api/ps" && !current->ps.is_null()) {
      reply.body = current->ps.dump();
    } else if (path == "/props" && !current->props.is_null()) {
      reply.body = current->props.dump();
    } else {
      return model_list(json::array({{{"id", current->model}}}));
    }
    return reply;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    const std::string port_text = std::to_string(free_port());
    std::filesystem::remove(record);
    RunResult launch = sandbox.run({"run", "--provider", c.provider, "--upstream", server.base_url(), "--port",
                                    port_text, "--model", c.model});
    ASSERT_EQ(launch.status, 0) << launch.err;
    // Joining the words lets one search check that the setting directly follows its -c.
    std::string argv = shell_join(last_codex_argv());
    EXPECT_THAT(argv, HasSubstr("-c model_context_window=" + c.window));
    RunResult doctor = sandbox.run({"doctor", "--provider", c.provider, "--upstream", server.base_url(), "--port",
                                    port_text, "--model", c.model});
    if (c.warning.empty()) {
      // Both streams are searched, so the check does not depend on which of them carries the
      // warning.
      EXPECT_THAT(launch.err + launch.out, ::testing::Not(HasSubstr("warning:")));
      EXPECT_THAT(doctor.out, HasSubstr("context   ok   "));
    } else {
      EXPECT_THAT(launch.err + launch.out, HasSubstr(c.warning + "\n"));
      // The first nine characters are "warning: ", which the doctor replaces with its own label.
      EXPECT_THAT(doctor.out, HasSubstr("context   warn " + c.warning.substr(9) + "\n"));
    }
    // This server belongs to the test body and is destroyed before the fixture's sandbox, so each
    // round stops its own relay while the server is still there.
    sandbox.run({"relay", "stop", "--port", port_text});
  }
}

// Where Ollama has not loaded the model and its Modelfile sets no num_ctx, the server's default
// applies, which it does not tell: the doctor says so, and why.
TEST_F(LocalServerTest, DoctorSaysWhenTheRuntimeContextIsUnknown) {
  // The only number given is the trained 262144. It must not be passed off as the runtime context,
  // so the doctor has to warn and not report ok.
  FakeUpstream& server = serve_ollama(json::parse(R"({
    "idle": {"model_info": {"general.architecture": "qwen3", "qwen3.context_length": 262144}}
  })"));
  server.serve_get([](const std::string& path, size_t) {
    if (path == "/api/ps") {
      Reply reply;
      // An empty list is a proper answer that says no model is loaded, unlike a route that fails.
      reply.body = R"({"models":[]})";
      return reply;
    }
    return model_list(json::array({{{"id", "idle"}}}));
  });
  RunResult doctor = sandbox.run({"doctor", "--provider", "ollama", "--upstream", server.base_url(), "--port",
                                  std::to_string(port), "--model", "idle"});
  EXPECT_THAT(doctor.out, HasSubstr("context   warn Ollama runs idle with a context it does not say: the model is not "
                                    "loaded (`ollama ps`) and its Modelfile sets no num_ctx; the server's default "
                                    "applies\n"));
}

// A server's ids reach the terminal without their control characters, a table cuts a huge one, and
// an id that reads as an option reaches Codex as a model all the same.
TEST_F(LocalServerTest, HostileModelIdsAreShownSafelyAndPassedAsModels) {
  // The id holds an escape sequence that sets a terminal's title, ended by a bell, and a carriage
  // return that would let the rest overwrite the line.
  const std::string escape = "evil\x1b]0;owned\x07\rid";
  const std::string huge(10000, 'x');
  const std::string dashed = "--dangerously-bypass-approvals-and-sandbox";
  FakeUpstream& server = serve();
  json list = json::array({{{"id", escape}}, {{"id", huge}}, {{"id", dashed}}});
  // The list is captured by reference, so the assignment further down changes what the server
  // answers without a new handler.
  server.serve_get([&list](const std::string&, size_t) { return model_list(list); });
  const std::string url = server.base_url();

  RunResult table = sandbox.run({"models", "--provider", "ollama", "--upstream", url, "--port", std::to_string(port)});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.out.find('\r'), std::string::npos);
  EXPECT_THAT(table.out, HasSubstr(R"("evil\u{1b}]0;owned\u{7}\rid")"));
  // The cut id takes 60 columns, 59 letters and the ellipsis, and two spaces divide it from the
  // next column.
  EXPECT_THAT(table.out, HasSubstr(std::string(59, 'x') + "\u2026  "));
  std::istringstream lines(table.out);
  // The limit is in bytes and leaves room for the other columns, while an uncut id would take
  // 10000.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 200u) << line.substr(0, 80);

  // The first listed model is the launch's: its progress lines are escaped too.
  RunResult launch = sandbox.run({"run", "--provider", "ollama", "--upstream", url, "--port", std::to_string(port)});
  ASSERT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ((launch.out + launch.err).find('\x1b'), std::string::npos);
  EXPECT_THAT(launch.err, HasSubstr(R"(model     "evil\u{1b}]0;owned\u{7}\rid" (the first Ollama lists))"));
  // Escaping is for display only: Codex must get the id byte for byte, or the server would not
  // know the model.
  EXPECT_THAT(last_codex_argv(), ::testing::Contains(escape));

  list = json::array({{{"id", dashed}}});
  RunResult dashed_launch = sandbox.run({"run", "--provider", "ollama", "--upstream", url, "--port", std::to_string(port),
                                         "--model=" + dashed});
  ASSERT_EQ(dashed_launch.status, 0) << dashed_launch.err;
  std::vector<std::string> argv = last_codex_argv();
  EXPECT_THAT(argv, ::testing::Contains("--model=" + dashed));
  // Contains compares whole words, so the joined form above does not match here. A separate word
  // with this text would be read by Codex as an option.
  EXPECT_THAT(argv, ::testing::Not(::testing::Contains(dashed)));
}

// The model-list refresh a launch starts in the background is not varnel's child while Codex runs,
// so it never lingers as a zombie: when Codex starts, varnel has no other child.
TEST_F(LocalServerTest, BackgroundRefreshIsNoChildOfVarnel) {
  FakeUpstream& server = serve();
  server.serve_get([](const std::string&, size_t) { return model_list(json::array({{{"id", "m"}}})); });
  const auto seen = sandbox.root / "children.txt";
  // Opening the link for writing would follow it and overwrite the fixture it points to.
  std::filesystem::remove(sandbox.bin / "codex");  // the stand-in's link, not the stand-in
  {
    // Each run writes its first argument and the names of varnel's children: the relay, Codex and,
    // were it varnel's, the refresh (a copy of varnel).
    std::ofstream script(sandbox.bin / "codex");
    // The shell's parent is varnel, so --ppid $PPID lists varnel's children; ps itself runs under
    // the script and is not among them. tr puts the names on one line, and appending keeps one
    // line for each run.
    script << "#!/bin/sh\necho \"$1|$(ps -o comm= --ppid $PPID | tr '\\n' ' ')\" >> " << seen.string() << "\n";
  }
  // A file made by ofstream is not executable, and the launch needs it to be.
  std::filesystem::permissions(sandbox.bin / "codex", std::filesystem::perms::owner_all);
  RunResult launch = sandbox.run({"run", "--provider", "ollama", "--upstream", server.base_url(), "--port",
                                  std::to_string(port), "--model", "m"});
  ASSERT_EQ(launch.status, 0) << launch.err;
  std::ifstream in(seen);
  std::string last;
  // Codex may be run more than once in a launch; the last line is the one for the session itself.
  for (std::string line; std::getline(in, line);) last = line;
  ASSERT_TRUE(last.starts_with("--no-daemon|") || last.starts_with("-c|")) << last;
  // This proves that ps worked. If it had printed nothing, the check below would pass without
  // having tested anything.
  EXPECT_THAT(last, HasSubstr("codex ")) << "the script saw varnel's children";
  EXPECT_THAT(last, ::testing::Not(HasSubstr("varnel"))) << last;
}

}  // namespace local_server_test
}  // namespace varnel::testing
