// The journal input: systemd journal entries as events, with the position of the last entry of the done
// run kept in the state-database table "journald" (position.h, tracker.h), so that a restart continues
// after it.
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Input> in,
//                       NewInput(dir, annotations, base_fields, 1s, 12.5s, -1h, db, 0s, 1 << 20, OpenJournal));
//
// Reading runs on the pipeline's task. The first open happens in Initialize; a journal directory that is
// missing or cannot be opened is tried again on every Next. With no position known, a negative start offset
// starts reading that long before now; otherwise reading starts at the head of the journal. Every reader
// error closes the reader and the next call opens a new one positioned after the last entry handed out,
// found by its cursor; the reader is also reopened once it is older than the reopen interval.
//
// Each event carries the AckID "journald" and the span of its entry in the order of handing out. Close only
// signals: the next Next releases the reader (or the destructor does, once the pipeline's task is done).
// A closed or closing input answers "waiting" while entries handed out are not all done, for at most the
// acknowledgement wait and not at all once one was given up.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/database/db.h"
#include "core/result.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/journald/journal_reader.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::journald {

// path: the journal directory. annotations: Source "journald" when empty. polling: the pipeline's polling
// interval (the longest wait is 32 times it). ack_wait: how long Close waits for the last acknowledgement.
// start_from_rel: zero, or a negative offset from now to start at when no position is stored.
// reopen_interval: the age at which a reader is reopened (one hour when zero). max_field_size: the largest
// message delivered whole, in bytes; a longer one is cut there. factory: opens a reader.
// Fails only when the table cannot be opened, not even after moving a damaged one aside.
core::Result<std::shared_ptr<pipeline::Input>> NewInput(std::string path, EventAnnotations annotations,
                                                        const EventFields& fields, core::Duration polling,
                                                        core::Duration ack_wait,
                                                        core::Duration start_from_rel, core::database::DB& db,
                                                        core::Duration reopen_interval, int64_t max_field_size,
                                                        ReaderFactory factory,
                                                        core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::journald
