#include "cmd/init_db.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/generator/generator.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/timelayout.h"

namespace fernwick::cmd {
namespace {

using core::database::DB;
using core::database::Table;

core::Error EnsureDataDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return core::Error();
  if (errno != ENOENT) return core::Error::FromErrno("stat " + path, errno);
  // Read positions and the identity are nobody else's business: no access for others.
  if (::mkdir(path.c_str(), 0750) != 0) return core::Error::FromErrno("mkdir " + path, errno);
  return core::Error();
}

core::Error CreateIdentity(Table& meta, InstanceIdentity& identity, core::Clock& clock) {
  using namespace core::database;
  identity.InstanceID = core::generator::NewID128Generator(clock)->New().String();
  if (core::Error err = meta.Put(ByteValue(1), StringValue(identity.InstanceID)); !err.ok()) {
    return core::Wrap(err, "failed to save an ID. {}", err);
  }
  identity.CreatedAt = clock.Now();
  if (core::Error err = meta.Put(ByteValue(2), TimeValue(identity.CreatedAt)); !err.ok()) {
    return core::Wrap(err, "failed to initialize meta table. {}", err);
  }
  return core::Error();
}

// The identity of a database that has tables. The database repairs damaged files by dropping what it
// cannot read, so a damaged meta table shows as one that lacks its cells or holds something else in them:
// that is damage (kCorrupt), like a table that fails its format checks.
core::Error ReadIdentity(const Table& meta, InstanceIdentity& identity) {
  using namespace core::database;
  std::optional<Value> id = meta.Get(ByteValue(1));
  std::optional<Value> created = meta.Get(ByteValue(2));
  if (!id || !created) return core::Error("could not read meta values from table", core::ErrorKind::kCorrupt);
  core::Result<std::string> id_text = id->AsString();
  if (!id_text.ok()) return core::Error(std::string(id_text.error().message()), core::ErrorKind::kCorrupt);
  core::Result<core::Time> created_at = created->AsTime();
  if (!created_at.ok()) return core::Error(std::string(created_at.error().message()), core::ErrorKind::kCorrupt);
  identity.InstanceID = *id_text;
  identity.CreatedAt = *created_at;
  return core::Error();
}

// Opens `meta` and reads the identity, or creates it in a fresh database.
core::Error OpenIdentity(DB& db, bool fresh, bool addon, InstanceIdentity& identity, core::Clock& clock) {
  core::Result<std::shared_ptr<Table>> meta = db.GetTable("meta");
  if (!meta.ok()) {
    if (addon) return core::Error("addong cannot write to db, waiting for daemon set to initialize the db");
    return meta.error();
  }
  if (!fresh) return ReadIdentity(**meta, identity);
  if (addon) return core::Error("add-on cannot write to db, waiting for daemon set to initialize the db");
  return CreateIdentity(**meta, identity, clock);
}

// A main instance whose meta table is damaged starts over with a new identity, keeping the old files in a
// snapshot. Only damage is repaired so: an I/O or permission error would wipe every stored read position
// without curing anything.
core::Error RecreateDatabase(DB& db, const core::Error& damage, InstanceIdentity& identity,
                             core::Clock& clock) {
  core::log::Warn().Printf("failed to open meta table. {}", damage);
  core::log::Info().Printf("recreating database.");
  core::metrics::GetCounter("db_meta_failure_recreate_database")->Increment();
  if (core::Error err = db.DropDatabase(true); !err.ok()) {
    core::log::Error().Printf("failed to drop the database. {}", err);
    return err;
  }
  core::Result<std::shared_ptr<Table>> meta = db.GetTable("meta");
  if (!meta.ok()) {
    core::log::Error().Printf("failed to recreate the database. {}", meta.error());
    return meta.error();
  }
  return CreateIdentity(**meta, identity, clock);
}

}  // namespace

core::Result<std::unique_ptr<DB>> initDB(const configuration::Configuration_General& general,
                                         InstanceIdentity& identity, core::Clock& clock) {
  const uint64_t compact_at = general.DBCompactAt == 0 ? 1048576 : static_cast<uint64_t>(general.DBCompactAt);
  const bool fsync = general.DBFSync.value_or(false);
  FW_RETURN_IF_ERROR(EnsureDataDirectory(general.DataPath));

  core::database::Configuration options;
  options.CompactAt = static_cast<int64_t>(compact_at);
  options.ReadOnly = general.Addon;
  options.Fsync = fsync;
  core::Result<std::unique_ptr<DB>> opened =
      core::database::OpenWithConfiguration(general.DataPath, options, clock);
  if (!opened.ok()) return core::Wrap(opened.error(), "failed to open DB. {}", opened.error());
  std::unique_ptr<DB> db = std::move(*opened);

  auto fail = [&db](core::Error err) -> core::Result<std::unique_ptr<DB>> {
    if (core::Error close = db->Close(); !close.ok())
      core::log::Error().Printf("failed to close DB. {}", close);
    return err;
  };
  core::Result<std::vector<std::string>> names = db->GetTableNames();
  if (!names.ok()) return fail(core::Wrap(names.error(), "failed to read DB. {}", names.error()));
  core::Error err = OpenIdentity(*db, names->empty(), general.Addon, identity, clock);
  if (!err.ok() && !general.Addon && err.Is(core::ErrorKind::kCorrupt)) {
    err = RecreateDatabase(*db, err, identity, clock);
  }
  if (!err.ok()) return fail(err);
  core::log::Info().Printf(
      "InstanceID = {}, created = {}", identity.InstanceID,
      core::FormatTime(identity.CreatedAt, "2006-01-02 15:04:05.999999999 -0700 MST", core::Zone::Local()));
  return db;
}

}  // namespace fernwick::cmd
