// Cuts a Docker event's JSON object that is too long to keep down to a bound as it streams by, by leaving
// out whole members (or array elements) of it and of the values inside it, the largest first: a label of a
// megabyte goes before anything small. What names the event is never left out: its "Type", "Action", "id",
// "time" and "timeNano", and its actor's "ID" and the attributes "name" and "image" (with the objects that
// hold them); when these alone pass the bound, there is no text. Of a member whose own parts could make the
// room, a part goes rather than the whole (the largest part that makes it).
//
// Memory: the text is held up to twice the bound (the hold), so that an event up to that size is cut exactly
// largest first; a longer one is cut down to the bound each time what is held reaches the hold, leaving out
// the largest members held at that time (the member being read among them, whose rest is then read through
// unkept). Beside the text, 24 bytes are held for each member of the event's own objects and for each other
// member of 16 bytes or more (at most a few megabytes for a hold of 2 MiB, whatever the input).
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
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::pipeline::input::docker {

class JsonCutter {
 public:
  // limit: the longest text kept.
  explicit JsonCutter(size_t limit) : limit_(limit), hold_(2 * limit) {}

  // Forgets the text before: a new one begins.
  void Reset();
  // The next bytes of the text.
  void Feed(std::string_view bytes);
  // The text kept, when the bytes were one whole JSON object whose naming members fit the bound.
  bool Finish(std::string_view* text);
  // After Finish, the names of the object members left out, in the order met (at most kNamedCuts, each cut
  // to kNameBytes, as written); members of arrays are left out unnamed.
  const std::vector<std::string>& cut() const { return names_; }

  static constexpr size_t kNamedCuts = 64;
  static constexpr size_t kNameBytes = 128;

 private:
  struct Frame {
    bool object = false;    // else an array
    bool in_item = false;   // an item is being read
    bool key_done = false;  // of the item being read
    size_t open = 0;        // where its bracket is in out_
    size_t item_start = 0;  // where the item being read begins in out_, its comma included
    uint64_t item_seq = 0;  // the order in which the item being read was met
    std::string key;        // of the item being read (objects), as written, cut to kNameBytes
  };
  // An item read whole and kept, that may be left out.
  struct Item {
    size_t start = 0;  // in out_, its comma included
    size_t end = 0;
    uint64_t seq = 0;
    bool named = false;  // a member of an object
  };

  void Byte(char c);
  void Skip(char c);
  // Cuts what is held down to the bound once it passes the hold.
  void Bound();
  void BeginItem(Frame& frame);
  void EndItem(size_t frame);
  // Whether the item being read in frames_[frame] names the event, and is kept whole.
  bool Whole(size_t frame) const;
  // Whether the item being read in frames_[frame] holds items that name the event, and is kept.
  bool Holder(size_t frame) const;
  // Whether the item being read in frames_[frame] may be left out: it is not kept, nor inside one kept whole.
  bool Droppable(size_t frame) const;
  // Leaves out the largest items (and the one being read among them) until the text and the brackets still
  // to close take at most `target` bytes; false when the items that may go are not enough.
  bool Cut(size_t target);
  // One choice of items to leave out and their leaving; false when the items that may go are not enough.
  bool CutRound(size_t target);
  // The name of the item at `start` in out_, as written.
  std::string NameAt(size_t start) const;

  const size_t limit_;
  const size_t hold_;
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<Item> items_;
  std::vector<std::pair<uint64_t, std::string>> cut_;  // (order met, name) of the members left out
  std::vector<std::string> names_;
  uint64_t seq_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool capturing_key_ = false;  // the string being read is the key of the innermost item
  bool done_ = false;           // the object has closed
  bool failed_ = false;         // no JSON object, or its naming members do not fit
  bool skipping_ = false;       // reading through an item left out
  size_t skip_nest_ = 0;        // brackets open inside the item left out
  size_t capture_ = 0;          // the entry of cut_ whose name goes on, while capturing_key_
};

}  // namespace fernwick::pipeline::input::docker
