// Builds a JsonNode tree through the JSON parser's event interface, so that duplicate keys are
// all seen in order and the literal of every non-integer number is kept.
#include "config/jsontree.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// The tree is freed recursively; nesting far beyond any configuration is refused instead.
constexpr size_t kMaxNesting = 1000;

class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::Boolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    JsonNode node = number(JsonNode::NumberForm::Signed);
    node.signedValue = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node = number(JsonNode::NumberForm::Unsigned);
    node.unsignedValue = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    JsonNode node = number(JsonNode::NumberForm::Other);
    node.text = literal;
    return add(std::move(node));
  }
  bool string(string_t& value) override {
    JsonNode node;
    node.kind = JsonNode::Kind::String;
    node.text = std::move(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) override { return false; }  // never produced by the text parser
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& name) override {
    keys_.back() = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // The library's "[json.exception.parse_error.101] " tag says nothing to a user.
    if (error_.starts_with('[')) {
      const size_t end = error_.find("] ");
      if (end != std::string::npos) error_.erase(0, end + 2);
    }
    // The position counts the bytes read, the one the parser stopped at included.
    JsonFault fault{position > 0 ? position - 1 : 0, error_};
    if (fault.description.starts_with("parse error at ")) {
      const size_t colon = fault.description.find(": ");
      if (colon != std::string::npos) fault.description.erase(0, colon + 2);
    }
    fault_ = std::move(fault);
    return false;
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }
  const std::optional<JsonFault>& fault() const { return fault_; }

 private:
  static JsonNode number(JsonNode::NumberForm form) {
    JsonNode node;
    node.kind = JsonNode::Kind::Number;
    node.form = form;
    return node;
  }

  bool open(JsonNode::Kind kind) {
    if (open_.size() >= kMaxNesting) {
      error_ = "JSON nesting deeper than 1000 levels";
      return false;
    }
    JsonNode node;
    node.kind = kind;
    open_.push_back(std::move(node));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    JsonNode node = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return add(std::move(node));
  }

  bool add(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (open_.back().kind == JsonNode::Kind::Array) {
      open_.back().items.push_back(std::move(node));
    } else {
      open_.back().members.push_back({std::move(keys_.back()), std::move(node)});
    }
    return true;
  }

  std::vector<JsonNode> open_;  // the arrays and objects being filled, innermost last
  std::vector<std::string> keys_;  // the pending key of each open object
  JsonNode root_;
  std::string error_;
  std::optional<JsonFault> fault_;
};

// The parser stops at a NUL byte as at the end of its input; valid JSON never holds one.
constexpr const char* kNulFault = "invalid character NUL";

Error nulError(std::string_view json, size_t at) {
  const std::string_view before = json.substr(0, at);
  const size_t lineStart = before.rfind('\n');
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
  return Error::fromText("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                         kNulFault);
}

}  // namespace

Result<JsonNode> parseJsonTree(std::string_view json) {
  if (const size_t at = json.find('\0'); at != std::string_view::npos) return {{}, nulError(json, at)};
  TreeBuilder builder;
  if (!Json::sax_parse(json, &builder)) {
    const std::string text = builder.error().empty() ? "invalid JSON text" : builder.error();
    return {{}, Error::fromText(text)};
  }
  return {std::move(builder.root()), {}};
}

std::optional<JsonFault> findJsonFault(std::string_view json) {
  if (const size_t at = json.find('\0'); at != std::string_view::npos) return JsonFault{at, kNulFault};
  TreeBuilder builder;
  if (Json::sax_parse(json, &builder)) return std::nullopt;
  return builder.fault();
}

}  // namespace qm
