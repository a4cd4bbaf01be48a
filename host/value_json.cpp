// Host::toJson: a script value printed as JSON for people reading the program's output and
// test failures. Values JSON cannot hold print as descriptive strings.
#include <cmath>
#include <cstdio>

#include "host/host_state.h"

namespace standin {
namespace {

void appendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendNumber(std::string& out, double value) {
  // JSON has no form for NaN or the infinities, so they print as null, the same text undefined
  // gets.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // Seventeen significant digits are enough for a double to read back unchanged, so 0.1 prints as
  // 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", value);
  out += text;
}

// Declared ahead because the object, array and promise printers below call back into it for nested
// values.
void appendValue(std::string& out, const detail::Node& node);

void appendProperties(std::string& out, const detail::Node& node) {
  out += '{';
  const char* separator = "";
  // Properties print in the order they were stored, so an error made by create-error prints as
  // {"code":...,"message":...}.
  for (const auto& [key, value] : node.properties) {
    out += separator;
    appendQuoted(out, key);
    out += ':';
    appendValue(out, *value);
    separator = ",";
  }
  out += '}';
}

void appendElements(std::string& out, const detail::Node& node) {
  out += '[';
  const char* separator = "";
  for (const detail::Node* element : node.elements) {
    out += separator;
    appendValue(out, *element);
    separator = ",";
  }
  out += ']';
}

void appendPromise(std::string& out, const detail::Node& node) {
  static const char* const kStates[] = {"pending", "resolved", "rejected"};
  out += "{\"promise\":";
  // The state indexes this table, so its entries must keep the order of PromiseState: Pending,
  // Resolved, Rejected.
  appendQuoted(out, kStates[static_cast<int>(node.promiseState)]);
  // A promise with no value, as while pending, prints without a value field.
  if (node.promiseValue != nullptr) {
    out += ",\"value\":";
    appendValue(out, *node.promiseValue);
  }
  out += '}';
}

void appendValue(std::string& out, const detail::Node& node) {
  switch (node.kind) {
    // Undefined and null print alike, so the output cannot tell them apart.
    case Kind::Undefined:
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += node.boolean ? "true" : "false";
      break;
    case Kind::Number:
      appendNumber(out, node.number);
      break;
    case Kind::String:
      appendQuoted(out, node.text);
      break;
    case Kind::Symbol:
      out += "\"[symbol]\"";
      break;
    case Kind::Function:
      appendQuoted(out, "[function " + node.text + "]");
      break;
    case Kind::ArrayBuffer:
      appendQuoted(out, "[ArrayBuffer " + std::to_string(node.bytes.size()) + " bytes]");
      break;
    case Kind::Array:
      appendElements(out, node);
      break;
    case Kind::Promise:
      appendPromise(out, node);
      break;
    case Kind::Object:
    case Kind::Error:
      appendProperties(out, node);
      break;
  }
}

}  // namespace

// expectNode throws std::logic_error for a handle this host does not recognise, before anything is
// printed.
std::string Host::toJson(addon_value__* value) const {
  std::string out;
  appendValue(out, expectNode(value));
  return out;
}

}  // namespace standin
