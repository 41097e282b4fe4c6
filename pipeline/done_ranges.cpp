/*
 * Tracks finished ranges that arrive in any order and moves committed_ forward once no gap is left
 * before them. MarkDone() first releases the ranges waiting on the finished one, then merges the
 * result into done_, and last absorbs the leading ranges into committed_.
 */
#include "pipeline/done_ranges.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace fernwick::pipeline {

void DoneRanges::Reset(int64_t committed) {
  committed_ = committed;
  done_.clear();
  waiting_.clear();
}

bool DoneRanges::Join(int64_t earlier_begin, int64_t earlier_end, int64_t& later_begin, int64_t& later_end) {
  if (earlier_end == later_begin) {
    later_begin = earlier_begin;
    return true;
  }
  if (later_end == earlier_begin) {
    later_end = earlier_end;
    return true;
  }
  return earlier_begin >= later_begin && earlier_end <= later_end;
}

void DoneRanges::AddWaiting(int64_t earlier_begin, int64_t earlier_end, int64_t later_begin,
                            int64_t later_end) {
  waiting_.emplace(later_begin, Waiting{later_end, earlier_begin, earlier_end});
}

bool DoneRanges::MarkDone(int64_t begin, int64_t end) {
  // A work list, since a released range may itself have others waiting for it.
  std::vector<std::pair<int64_t, int64_t>> work{{begin, end}};
  while (!work.empty()) {
    auto [b, e] = work.back();
    work.pop_back();
    // The ranges that waited for this one are done with it.
    for (auto it = waiting_.lower_bound(b); it != waiting_.end() && it->first < e;) {
      // A later range reaching past e is not yet covered as a whole, so its entry stays.
      if (it->second.later_end > e) {
        ++it;
        continue;
      }
      work.emplace_back(it->second.earlier_begin, it->second.earlier_end);
      it = waiting_.erase(it);
    }
    if (e <= committed_) continue;
    // Insert [b, e), merged with the ranges it touches.
    auto it = done_.upper_bound(b);
    if (it != done_.begin()) {
      auto prev = std::prev(it);
      // Touching is enough to merge: [0, 5) and [5, 9) become [0, 9).
      if (prev->second >= b) {
        b = prev->first;
        e = std::max(e, prev->second);
        done_.erase(prev);
      }
    }
    while (it != done_.end() && it->first <= e) {
      e = std::max(e, it->second);
      it = done_.erase(it);
    }
    done_.emplace(b, e);
  }
  bool moved = false;
  // With committed_ at 0, a done [5, 9) stays put until [0, 5) arrives; then committed_ jumps to
  // 9.
  while (!done_.empty() && done_.begin()->first <= committed_) {
    if (done_.begin()->second > committed_) {
      committed_ = done_.begin()->second;
      moved = true;
    }
    done_.erase(done_.begin());
  }
  return moved;
}

}  // namespace fernwick::pipeline
