// Cuts a JSON object that is too long to keep down to a bound as it streams by, by leaving out whole
// members of the values inside it: whenever the text kept so far, with the brackets still to close, would
// pass the bound, the innermost member (or array element) being read is dropped and the rest of it is read
// through unkept. A Docker event with a label of a megabyte thus keeps its other members and its other
// labels. Members of the object itself are never left out (what would be left is no event): when one of
// them alone passes the bound, there is no text. Only the bytes of one bound are ever held.
//
//   JsonCutter cutter(1 << 20);
//   cutter.Feed(chunk); ... cutter.Feed(last_chunk);
//   std::string_view text;
//   if (cutter.Finish(&text)) ... text, and cutter.cut() names the members left out
//
// Bytes that are no JSON object give no text: the cutter only finds boundaries and checks nothing else, so
// a text it gives still has to be parsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::pipeline::input::docker {

class JsonCutter {
 public:
  // limit: the longest text kept.
  explicit JsonCutter(size_t limit) : limit_(limit) {}

  // Forgets the text before: a new one begins.
  void Reset();
  // The next bytes of the text.
  void Feed(std::string_view bytes);
  // The text kept, when the bytes were one whole JSON object whose own members fit the bound.
  bool Finish(std::string_view* text);
  // The names of the object members left out, in the order met (at most kNamedCuts, each cut to
  // kNameBytes); members of arrays are left out unnamed.
  const std::vector<std::string>& cut() const { return cut_; }

  static constexpr size_t kNamedCuts = 64;
  static constexpr size_t kNameBytes = 128;

 private:
  struct Frame {
    bool object = false;     // else an array
    bool has_items = false;  // an item of it is kept
    bool in_item = false;    // an item is being read
    size_t item_start = 0;   // where the item being read begins in out_, its comma included
    std::string key;         // of the item being read (objects), as written, cut to kNameBytes
    bool key_done = false;
  };

  void Byte(char c);
  void Skip(char c);
  void BeginItem(Frame& frame);
  // Drops the innermost item being read below the outermost object; false when there is none.
  bool CutItem();

  const size_t limit_;
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<std::string> cut_;
  bool in_string_ = false;
  bool escape_ = false;
  bool capturing_key_ = false;  // the string being read is the key of the innermost item
  bool done_ = false;           // the object has closed
  bool failed_ = false;         // no JSON object, or its own members do not fit
  bool skipping_ = false;       // reading through an item left out
  size_t skip_nest_ = 0;        // brackets open inside the item left out
};

}  // namespace fernwick::pipeline::input::docker
