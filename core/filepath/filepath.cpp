/*
 * Handles slash-separated paths as text, without touching the file system. Clean rebuilds a path
 * element by element in one pass. SplitPath repeatedly splits off the last element and cleans what
 * is left, and Join relies on Clean to remove doubled slashes.
 */
#include "core/filepath/filepath.h"

#include <algorithm>

namespace fernwick::core::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may no longer remove an element: after the root, or after leading ".." of a relative path.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element: /a/b becomes /a, while /a stops at the
        // root and becomes /.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moves the limit past this element so that a later .. adds to it instead of removing it:
        // a/../../b gives ../b.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  while (ends_with(path, "/") && !ends_with(path, "\\/")) path.remove_suffix(1);

  std::vector<std::string> parts;
  std::string current(path);
  std::string previous_element, previous_path;
  while (true) {
    auto [head, last] = Split(current);
    // Reached at the root, whose last part is empty. The parts were gathered from the end, hence
    // the reversal.
    if (last.empty()) {
      std::reverse(parts.begin(), parts.end());
      return parts;
    }
    // Copied because last points into current, which is replaced below.
    std::string element(last);
    std::string next = Clean(head);
    // A relative path ends as "." forever.
    if (element == previous_element && next == previous_path) return std::nullopt;
    parts.push_back(element);
    previous_element = std::move(element);
    previous_path = next;
    current = std::move(next);
  }
}

std::string Join(std::string_view root, std::string_view rest) {
  // Putting a slash after an empty root would turn a relative rest into an absolute path.
  if (root.empty()) return Clean(rest);
  if (rest.empty()) return Clean(root);
  std::string joined(root);
  joined += '/';
  joined += rest;
  return Clean(joined);
}

}  // namespace fernwick::core::filepath
