// Path helpers with the lexical rules the walker and the glob matching rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::core::filepath {

// The shortest path naming the same file, by lexical processing only: repeated slashes become one, "."
// elements go, ".." removes the element before it (and is dropped at the root), trailing slashes go; an
// empty result is ".".
std::string Clean(std::string_view path);

// Splits after the last slash: {"/a/b/", "c"} for "/a/b/c".
std::pair<std::string_view, std::string_view> Split(std::string_view path);

// The components of an absolute path, root first ("/var/log/x" gives var, log, x; "/" and "" give an empty
// list). A relative path gives nothing at all, which callers tell apart from the empty list.
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

// `root` and `rest` joined with one slash and cleaned.
std::string Join(std::string_view root, std::string_view rest);

}  // namespace fernwick::core::filepath
