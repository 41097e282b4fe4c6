// The parts of a JSON text as the peer wrote them, for messages that must carry the peer's own bytes. The
// text must already be known to be valid JSON (parsed once); these functions only find boundaries.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::pipeline::input::docker {

// The text without the JSON white space around it.
std::string_view TrimJSONSpace(std::string_view text);

// The elements of an array text, each without the white space around it.
std::vector<std::string_view> RawArrayElements(std::string_view array);

// The members of an object text in the order written: the name's text with its quotes and escapes, and
// the value without the white space around it.
std::vector<std::pair<std::string_view, std::string_view>> RawObjectMembers(std::string_view object);

// Appends JSON text without the white space between tokens, with "<", ">" and "&" (which JSON allows only
// inside strings) as \u003c, \u003e and \u0026, so that the text is also safe inside HTML.
void AppendCompactJSON(std::string_view json, std::string& out);

}  // namespace fernwick::pipeline::input::docker
