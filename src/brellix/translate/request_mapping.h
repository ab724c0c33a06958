#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "host_quirks.h"
#include "json_util.h"

namespace brellix {

using varnel::Result;

/// A Codex tool as the Chat side knows it under one function name.
struct ToolRef {
  /// Empty for a top-level tool; "functions" counts as top level when calls are mapped back.
  std::string ns;
  std::string name;
  /// Freeform tools take raw text: Chat sees a function with one `input` string argument.
  bool custom = false;

  bool operator==(const ToolRef&) const = default;
};

/// Chat function name -> the Codex tool behind it, for mapping the upstream's calls back.
using ToolNames = std::map<std::string, ToolRef>;

/// What reading one Responses request body gives.
struct RequestReading {
  /// False when the body is not a JSON object or nests deeper than `max_json_depth`; nothing below
  /// is set then.
  bool is_object = false;
  /// The request's model, for the log, also when the request cannot be served.
  std::string model;
  /// The streaming Chat Completions body, or why the stateless relay cannot serve the request (a
  /// message meant for the user).
  Result<std::string> body = std::string();
  ToolNames tools;
  /// Tool types Chat has no equivalent for, for the log.
  std::vector<std::string> dropped_tools;
};

/// Maps Responses request bodies to Chat Completions bodies: each body is parsed once and the
/// Chat body written once, straight from the parsed text, without building a JSON tree of either.
/// Keeps its parser's buffers from one request to the next, so give each thread its own.
class RequestMapper {
 public:
  RequestMapper();
  ~RequestMapper();
  RequestMapper(const RequestMapper&) = delete;
  RequestMapper& operator=(const RequestMapper&) = delete;

  /// Takes the body so that it can free the text as soon as it is parsed. The Chat body asks for
  /// `model` when one is given, else for the request's own.
  RequestReading map(std::string body, const HostQuirks& quirks, std::string_view model = {});

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

/// One Responses request turned into its Chat Completions form, as a JSON value.
struct ChatRequest {
  json body;
  ToolNames tools;
  /// Tool types Chat has no equivalent for, for the log.
  std::vector<std::string> dropped_tools;
};

/// `RequestMapper::map` for a request already held as a JSON value. Fails on requests the
/// stateless relay cannot serve; the message is meant for the user.
Result<ChatRequest> map_request(const json& request, const HostQuirks& quirks);

}  // namespace brellix
