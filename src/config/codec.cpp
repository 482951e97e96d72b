// JSON form of the configuration records: the reader with its key rules, the indented writer
// and the field-name form, all walking the records' member lists.
#include "config/codec.h"

#include <cstdint>
#include <limits>

#include "common/format.h"
#include "common/strings.h"
#include "config/jsontree.h"
#include "config/jsonwrite.h"

namespace qm {
namespace {

template <class R>
concept Record = requires(R& r) { R::eachField(r, [](const char*, const char*, auto&) {}); };

template <class T>
constexpr bool isExtra = false;
template <class T>
constexpr bool isExtra<Extra<T>> = true;

// An absent later member is left out of every written form.
template <class M>
bool absentExtra(const M& member) {
  if constexpr (isExtra<M>) {
    return !member.has_value();
  } else {
    return false;
  }
}

using Kind = JsonNode::Kind;

// ---- Reading ----

std::string memberPath(const std::string& parent, const char* key) {
  return parent.empty() ? std::string(key) : parent + "." + key;
}

std::string describe(const JsonNode& node) {
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string numberLiteral(const JsonNode& node) {
  switch (node.form) {
    case JsonNode::NumberForm::Signed: return std::to_string(node.signedValue);
    case JsonNode::NumberForm::Unsigned: return std::to_string(node.unsignedValue);
    case JsonNode::NumberForm::Other: return node.text;
  }
  return node.text;
}

Error typeError(const std::string& found, const std::string& path, const char* type) {
  const std::string where = path.empty() ? "the configuration" : path;
  return Error::fromText(Sprintf("json: cannot unmarshal %s into %s of type %s", found, where, type));
}

// JSON null leaves every member as it is, which for a fresh record is its zero value.
Error decodeValue(const JsonNode& node, std::string& out, const std::string& path, UnknownKeys*) {
  if (node.kind == Kind::Null) return {};
  if (node.kind != Kind::String) return typeError(describe(node), path, "string");
  out = node.text;
  return {};
}

Error decodeValue(const JsonNode& node, bool& out, const std::string& path, UnknownKeys*) {
  if (node.kind == Kind::Null) return {};
  if (node.kind != Kind::Boolean) return typeError(describe(node), path, "bool");
  out = node.boolean;
  return {};
}

Error decodeValue(const JsonNode& node, int32_t& out, const std::string& path, UnknownKeys*) {
  if (node.kind == Kind::Null) return {};
  if (node.kind != Kind::Number) return typeError(describe(node), path, "int32");
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (node.form == JsonNode::NumberForm::Signed && node.signedValue >= lo && node.signedValue <= hi) {
    out = static_cast<int32_t>(node.signedValue);
    return {};
  }
  if (node.form == JsonNode::NumberForm::Unsigned && node.unsignedValue <= static_cast<uint64_t>(hi)) {
    out = static_cast<int32_t>(node.unsignedValue);
    return {};
  }
  return typeError("number " + numberLiteral(node), path, "int32");
}

template <Record R>
Error decodeValue(const JsonNode& node, R& out, const std::string& path, UnknownKeys* unknown);

template <class T>
Error decodeValue(const JsonNode& node, std::vector<T>& out, const std::string& path, UnknownKeys* unknown) {
  if (node.kind != Kind::Array) return typeError(describe(node), path, "array");
  std::vector<T> items(node.items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error err = decodeValue(node.items[i], items[i], Sprintf("%s[%d]", path, i), unknown)) return err;
  }
  out = std::move(items);
  return {};
}

// A list is replaced as a whole; null makes it absent again.
template <class T>
Error decodeValue(const JsonNode& node, List<T>& out, const std::string& path, UnknownKeys* unknown) {
  if (node.kind == Kind::Null) {
    out.reset();
    return {};
  }
  std::vector<T> items;
  if (Error err = decodeValue(node, items, path, unknown)) return err;
  out = std::move(items);
  return {};
}

// A later member is replaced as a whole from a fresh value; null makes it absent.
template <class T>
Error decodeValue(const JsonNode& node, Extra<T>& out, const std::string& path, UnknownKeys* unknown) {
  if (node.kind == Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (Error err = decodeValue(node, value, path, unknown)) return err;
  out.emplace(std::move(value));
  return {};
}

// Members are taken in document order, so a later duplicate overwrites an earlier one. A key
// matches its member exactly or, when no member matches exactly, without regard to ASCII case.
// The known key of R nearest to key, when it is within two edits.
template <Record R>
std::string nearestKey(R& record, const std::string& key) {
  std::string best;
  size_t bestDistance = 3;
  R::eachField(record, [&](const char* jsonKey, const char*, auto&) {
    const size_t d = editDistance(toLowerAscii(key), jsonKey);
    if (d < bestDistance) {
      best = jsonKey;
      bestDistance = d;
    }
  });
  return best;
}

// Members are taken in document order, so a later duplicate overwrites an earlier one. A key
// matches its member exactly or, when no member matches exactly, without regard to ASCII case.
// A key that matches none is ignored; it is noted in `unknown` when that is given.
template <Record R>
Error decodeValue(const JsonNode& node, R& out, const std::string& path, UnknownKeys* unknown) {
  if (node.kind == Kind::Null) return {};
  if (node.kind != Kind::Object) return typeError(describe(node), path, "object");
  for (const JsonMember& m : node.members) {
    Error err;
    bool matched = false;
    auto tryMatch = [&](bool exact) {
      R::eachField(out, [&](const char* jsonKey, const char*, auto& member) {
        if (matched || !(exact ? m.key == jsonKey : equalFoldAscii(m.key, jsonKey))) return;
        matched = true;
        err = decodeValue(m.value, member, memberPath(path, jsonKey), unknown);
      });
    };
    tryMatch(true);
    if (!matched) tryMatch(false);
    if (err) return err;
    if (!matched && unknown) unknown->push_back({m.key, path, nearestKey(out, m.key)});
  }
  return {};
}

template <Record R>
Error decodeRoot(std::string_view json, R& out, UnknownKeys* unknown) {
  auto tree = parseJsonTree(json);
  if (tree.error) return tree.error;
  R fresh;
  UnknownKeys found;
  if (Error err = decodeValue(tree.value, fresh, "", unknown ? &found : nullptr)) return err;
  out = std::move(fresh);
  if (unknown) *unknown = std::move(found);
  return {};
}

// ---- Writing ----

class IndentedWriter {
 public:
  explicit IndentedWriter(int indent) : indent_(indent) {}

  std::string take() { return std::move(out_); }

  void write(const std::string& s, int) { appendJsonString(out_, s); }
  void write(int32_t n, int) { out_ += std::to_string(n); }
  void write(bool b, int) { out_ += b ? "true" : "false"; }

  template <class T>
  void write(const std::vector<T>& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(level + 1);
      write(items[i], level + 1);
    }
    newline(level);
    out_ += ']';
  }

  template <class T>
  void write(const List<T>& list, int level) {
    if (!list) {
      out_ += "null";
      return;
    }
    write(*list, level);
  }

  template <class T>
  void write(const Extra<T>& extra, int level) {
    write(*extra, level);
  }

  template <Record R>
  void write(const R& record, int level) {
    out_ += '{';
    bool first = true;
    R::eachField(record, [&](const char* key, const char*, const auto& member) {
      if (absentExtra(member)) return;
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      appendJsonString(out_, key);
      out_ += ": ";
      write(member, level + 1);
    });
    newline(level);
    out_ += '}';
  }

 private:
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<size_t>(level) * static_cast<size_t>(indent_), ' ');
  }

  int indent_;
  std::string out_;
};

class FieldNameWriter {
 public:
  std::string take() { return std::move(out_); }

  void write(const std::string& s) { out_ += s; }
  void write(int32_t n) { out_ += std::to_string(n); }
  void write(bool b) { out_ += b ? "true" : "false"; }

  template <class T>
  void write(const std::vector<T>& items) {
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ' ';
      write(items[i]);
    }
    out_ += ']';
  }

  template <class T>
  void write(const List<T>& list) {
    if (list) {
      write(*list);
    } else {
      out_ += "[]";
    }
  }

  template <class T>
  void write(const Extra<T>& extra) {
    write(*extra);
  }

  template <Record R>
  void write(const R& record) {
    out_ += '{';
    bool first = true;
    R::eachField(record, [&](const char*, const char* name, const auto& member) {
      if (absentExtra(member)) return;
      if (!first) out_ += ' ';
      first = false;
      out_ += name;
      out_ += ':';
      write(member);
    });
    out_ += '}';
  }

 private:
  std::string out_;
};

template <Record R>
std::string indented(const R& record, int indent) {
  IndentedWriter writer(indent);
  writer.write(record, 0);
  return writer.take();
}

template <Record R>
std::string fieldNames(const R& record) {
  FieldNameWriter writer;
  writer.write(record);
  return writer.take();
}

}  // namespace

Error decodeJson(std::string_view json, Config& out, UnknownKeys* unknown) { return decodeRoot(json, out, unknown); }
Error decodeJson(std::string_view json, FileConfig& out) { return decodeRoot(json, out, nullptr); }

// An absent tunnel list goes out as [] here: a null before the final brace would fail the
// delimiter check when the daemon child reads the file back.
std::string encodeHandoff(const Config& config) {
  if (config.Tunnels) return indented(config, 1);
  Config withList = config;
  withList.Tunnels.emplace();
  return indented(withList, 1);
}

std::string encodeIndented(const Config& config, int indent) { return indented(config, indent); }
std::string encodeIndented(const FileConfig& config, int indent) { return indented(config, indent); }

std::string fieldNameForm(const Config& config) { return fieldNames(config); }
std::string fieldNameForm(const FileConfig& config) { return fieldNames(config); }

// The writer has no failing path (invalid UTF-8 becomes U+FFFD), so the field-name form is
// never needed here.
template <Form F>
std::string ConfigOf<F>::String() const {
  return indented(*this, 4);
}
template std::string ConfigOf<Form::Loaded>::String() const;
template std::string ConfigOf<Form::File>::String() const;

}  // namespace qm
