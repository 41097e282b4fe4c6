// Acknowledgement: the duty to acknowledge one position of an origin, and with it the positions handed
// over to it. Events carry one (see event.h); an output takes it over from each event it accepts and
// settles it once, in one of two ways:
//   Run()     the events it stands for are delivered (or dropped on purpose): their positions are done;
//   GiveUp()  they will not be delivered: their positions stay, and they are read again after a restart.
// Absorb(earlier) hands another acknowledgement over to this one, which from then on stands for both.
//
// An acknowledgement destroyed, or assigned over, while it still holds its duty is a bug of the stage that
// lost it: the position can then never be passed, silently. That is counted in the metric
// "pipeline_lost_acknowledgements_count", logged, and in a debug build ends the process at once.
#pragma once

#include <memory>
#include <vector>

#include "pipeline/ack_data.h"
#include "pipeline/event_origin.h"

namespace fernwick::pipeline {

class Acknowledgement {
 public:
  Acknowledgement() = default;
  Acknowledgement(OriginRef origin, AckData position)
      : origin_(std::move(origin)), position_(std::move(position)) {}
  Acknowledgement(Acknowledgement&& other) noexcept = default;
  Acknowledgement& operator=(Acknowledgement&& other) noexcept;
  ~Acknowledgement() {
    if (origin_) Lost();
  }

  // Whether it still holds a duty.
  explicit operator bool() const { return static_cast<bool>(origin_); }
  // The origin of the position it acknowledges; null when empty.
  const EventOrigin* Origin() const { return origin_.get(); }
  const AckData& Position() const { return position_; }

  // Each empties it; on an empty one they do nothing.
  void Run();
  void GiveUp();

  // Takes over `earlier` (which is left empty): an acknowledgement of an event that came before this one's,
  // or of an event merged into it. Of the same origin, the origin makes this one cover both; of another
  // one, it runs or gives up together with this one. An empty `earlier` changes nothing; an empty this
  // becomes `earlier`.
  void Absorb(Acknowledgement&& earlier);

 private:
  void Lost();

  OriginRef origin_;
  AckData position_;
  std::vector<Acknowledgement> riders_;  // absorbed acknowledgements of other origins
};

// AckRound: an output that settles many acknowledgements at once (the events of one batch) opens a round
// around them on its thread. While it is open, origins may leave work their acknowledgements cause (storing
// positions) to its end and do it for all of them together, in fewer writes. A round opened inside another
// one adds to the outer one.
class AckRound {
 public:
  // Work left to the end of the round.
  class Deferred {
   public:
    virtual ~Deferred() = default;
    virtual void Finish() = 0;
  };

  AckRound();
  // Finishes the deferred work, in the order it was first added.
  ~AckRound();
  AckRound(const AckRound&) = delete;
  AckRound& operator=(const AckRound&) = delete;

  // The round open on the calling thread, or null.
  static AckRound* Current();
  // The work added under `key` in this round, or null.
  Deferred* Find(const void* key) const;
  void Add(const void* key, std::unique_ptr<Deferred> work);

 private:
  AckRound* outer_;
  std::vector<std::pair<const void*, std::unique_ptr<Deferred>>> work_;
};

// Acknowledgements lost so far in this process (see above).
int64_t LostAcknowledgements();

}  // namespace fernwick::pipeline
