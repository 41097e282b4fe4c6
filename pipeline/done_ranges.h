// DoneRanges: which parts of a stream of positions are done, when positions are handed out in order and
// done in any order, and the end of the run of done positions from the start: the position that may be
// stored, since nothing before it is still pending.
//
// A range is [begin, end). A range merged into a later one (a join, or an output that lets its latest event
// of a stream stand for the ones before) is done once the later one is: adjacent or covered ranges simply
// become the later range (Join, which needs no state); others wait here for it (AddWaiting).
//
// Not thread-safe: its owner locks.
#pragma once

#include <cstdint>
#include <map>

namespace fernwick::pipeline {

class DoneRanges {
 public:
  // Forgets every range and starts the run at `committed`.
  void Reset(int64_t committed);
  // The end of the done run.
  int64_t committed() const { return committed_; }

  // Marks the range done, with every range that waited for it; true when the end of the done run moved.
  bool MarkDone(int64_t begin, int64_t end);
  // The earlier range is done once the later one is.
  void AddWaiting(int64_t earlier_begin, int64_t earlier_end, int64_t later_begin, int64_t later_end);

  // Lets the later range stand for the earlier one when that needs no waiting: an adjacent earlier range
  // widens the later one, a covered one is already in it. False when the two must be noted by AddWaiting.
  static bool Join(int64_t earlier_begin, int64_t earlier_end, int64_t& later_begin, int64_t& later_end);

 private:
  struct Waiting {
    int64_t later_end;
    int64_t earlier_begin;
    int64_t earlier_end;
  };

  int64_t committed_ = 0;
  std::map<int64_t, int64_t> done_;          // done ranges past committed_, begin to end
  std::multimap<int64_t, Waiting> waiting_;  // by the later range's begin
};

}  // namespace fernwick::pipeline
