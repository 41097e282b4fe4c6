#include "core/json/parse.h"

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

namespace fernwick::core::json {
namespace {

// The JSON library's lexer takes a NUL byte for the end of its input, so a value followed by a NUL and
// anything reads as that value alone. A NUL is never part of a JSON text (strings must escape it), so the
// first NUL of a text that decoded lies after its value. Its error is the one the library gives for that
// byte in its place, read with a byte it does not stop at and named as the NUL it stands for.
Error TrailingNul(std::string_view text, size_t nul) {
  std::string stand_in(text.substr(0, nul + 1));
  stand_in[nul] = '\x01';
  try {
    std::ignore = nlohmann::json::parse(stand_in);
  } catch (const nlohmann::json::exception& e) {
    std::string message = e.what();
    const size_t shown = message.rfind("<U+0001>");
    if (shown != std::string::npos) message.replace(shown, 8, "<U+0000>");
    return Error(std::move(message), ErrorKind::kInvalid);
  }
  return Error("syntax error: a NUL byte after the JSON value", ErrorKind::kInvalid);
}

}  // namespace

Error Parse(std::string_view text, nlohmann::json* out) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what(), ErrorKind::kInvalid);
  }
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return TrailingNul(text, nul);
  *out = std::move(doc);
  return Error();
}

}  // namespace fernwick::core::json
