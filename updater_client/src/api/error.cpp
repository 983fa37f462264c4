/*
 * Renders the API's error types in two forms: a DebugNode tree, whose render() is the debug()
 * text, and a short display() text. ApiError picks its node through the NodeOf visitor, which
 * wraps the held error's own node in a tuple named after the alternative. For ApiError, display()
 * is the same as debug().
 */
#include "updater_client/src/api/error.hpp"

#include <fmt/format.h>

namespace updater_client::api {

using support::DebugNode;

DebugNode UrlParseError::debug_node() const {
  return DebugNode::record("UrlParseError")
      .with("message", DebugNode::string(message))
      .with("url", DebugNode::string(url));
}

std::string UrlParseError::display() const {
  return fmt::format("{}: {}", message, support::debug_str(url));
}

std::string UrlParseError::debug() const { return debug_node().render(); }

// The trailing return covers a value outside the listed enumerators, such as one cast from an
// integer.
std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Connect:
      return "Connect";
    case HttpError::Kind::Tls:
      return "Tls";
    case HttpError::Kind::Redirect:
      return "Redirect";
    case HttpError::Kind::Status:
      return "Status";
    case HttpError::Kind::Body:
      return "Body";
    case HttpError::Kind::Decode:
      return "Decode";
    case HttpError::Kind::Request:
      return "Request";
  }
  return "Request";
}

DebugNode HttpError::debug_node() const {
  DebugNode kind_node = DebugNode::leaf(std::string(kind_name(kind)));
  // A Status error with a code renders the kind as a tuple named Status holding the number;
  // without a code it stays the bare leaf.
  if (kind == Kind::Status && status) {
    kind_node = DebugNode::tuple("Status").push(DebugNode::leaf(std::to_string(*status)));
  }
  DebugNode out = DebugNode::record("HttpError").with("kind", std::move(kind_node));
  // url appears only when present, before the message, which is always shown.
  if (url) out.field("url", DebugNode::string(*url));
  out.field("message", DebugNode::string(message));
  return out;
}

std::string HttpError::display() const {
  // With message "timed out" and url u, this gives "timed out for url (u)".
  if (!url) return message;
  return fmt::format("{} for url ({})", message, *url);
}

std::string HttpError::debug() const { return debug_node().render(); }

// Null for any other alternative; the pointer refers into this error and lives only as long as it
// does.
const HttpError* ApiError::http() const {
  const Http* held = get_if<Http>();
  return held ? &held->error : nullptr;
}

namespace {

// Alternatives that carry nothing render as bare leaves; the others wrap the inner error's node in
// a tuple named after the alternative.
struct NodeOf {
  DebugNode operator()(const ApiError::MissingContentLength&) const {
    return DebugNode::leaf("MissingContentLength");
  }
  DebugNode operator()(const ApiError::UrlParse& v) const {
    return DebugNode::tuple("UrlParse").push(v.error.debug_node());
  }
  DebugNode operator()(const ApiError::Http& v) const {
    return DebugNode::tuple("Http").push(v.error.debug_node());
  }
  DebugNode operator()(const ApiError::Timeout&) const { return DebugNode::leaf("Timeout"); }
};

}  // namespace

DebugNode ApiError::debug_node() const { return visit(NodeOf{}); }

std::string ApiError::display() const { return debug(); }

std::string ApiError::debug() const { return debug_node().render(); }

}  // namespace updater_client::api
