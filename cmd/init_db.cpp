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

core::Result<std::shared_ptr<Table>> OpenMeta(DB& db, bool addon, bool& fresh) {
  core::Result<std::shared_ptr<Table>> meta = db.GetTable("meta");
  if (meta.ok()) return meta;
  if (addon) return core::Error("addong cannot write to db, waiting for daemon set to initialize the db");
  // Only damage is repaired by starting over; an I/O or permission error would wipe every stored read
  // position without curing anything.
  if (!meta.error().Is(core::ErrorKind::kCorrupt)) return meta.error();
  core::log::Warn().Printf("failed to open meta table. {}", meta.error());
  core::log::Info().Printf("recreating database.");
  core::metrics::GetCounter("db_meta_failure_recreate_database")->Increment();
  if (core::Error err = db.DropDatabase(true); !err.ok()) {
    core::log::Error().Printf("failed to drop the database. {}", err);
    return err;
  }
  meta = db.GetTable("meta");
  if (!meta.ok()) {
    core::log::Error().Printf("failed to recreate the database. {}", meta.error());
    return meta.error();
  }
  fresh = true;
  return meta;
}

core::Error ReadOrCreateIdentity(Table& meta, bool fresh, bool addon, InstanceIdentity& identity,
                                 core::Clock& clock) {
  using namespace core::database;
  if (fresh) {
    if (addon) return core::Error("add-on cannot write to db, waiting for daemon set to initialize the db");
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
  std::optional<Value> id = meta.Get(ByteValue(1));
  std::optional<Value> created = meta.Get(ByteValue(2));
  if (!id || !created) return core::Error("could not read meta values from table", core::ErrorKind::kCorrupt);
  core::Result<std::string> id_text = id->AsString();
  if (!id_text.ok()) return id_text.error();
  core::Result<core::Time> created_at = created->AsTime();
  if (!created_at.ok()) return created_at.error();
  identity.InstanceID = *id_text;
  identity.CreatedAt = *created_at;
  return core::Error();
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
  bool fresh = names->empty();
  core::Result<std::shared_ptr<Table>> meta = OpenMeta(*db, general.Addon, fresh);
  if (!meta.ok()) return fail(meta.error());
  if (core::Error err = ReadOrCreateIdentity(**meta, fresh, general.Addon, identity, clock); !err.ok()) {
    return fail(err);
  }
  core::log::Info().Printf(
      "InstanceID = {}, created = {}", identity.InstanceID,
      core::FormatTime(identity.CreatedAt, "2006-01-02 15:04:05.999999999 -0700 MST", core::Zone::Local()));
  return db;
}

}  // namespace fernwick::cmd
