// Opening the state database at start-up and establishing the instance identity in its table `meta`.
#pragma once

#include <memory>
#include <string>

#include "configuration/general.h"
#include "core/clock.h"
#include "core/database/db.h"
#include "core/result.h"

namespace fernwick::cmd {

struct InstanceIdentity {
  std::string InstanceID;  // an ID128 text, 26 characters
  core::Time CreatedAt;
};

// Creates the data directory when it is missing, opens the database there (read-only for an add-on) and
// reads the identity, creating it in a fresh database. A main instance whose `meta` table is damaged
// moves the database into a snapshot and starts a new one; any other failure is returned.
core::Result<std::unique_ptr<core::database::DB>> initDB(const configuration::Configuration_General& general,
                                                         InstanceIdentity& identity,
                                                         core::Clock& clock = core::SystemClock());

}  // namespace fernwick::cmd
