// Stored file positions are read back from the state database, whose files may be damaged. The input is a
// cell's type byte followed by its content.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/input/file/db/ackdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick;
  if (size == 0) return 0;
  namespace database = core::database;
  const auto type = static_cast<database::CellType>(data[0] % (database::kMaxCellType + 1));
  database::Value cell =
      database::MakeCell(type, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  pipeline::input::file::db::DecodedPos decoded = pipeline::input::file::db::db_decodePos(cell);
  // A value that decodes whole reads back the same after writing it again.
  if (decoded.error.ok()) {
    database::Value again =
        pipeline::input::file::db::db_encodePos(decoded.Pos, core::Time{}, decoded.CheckSum);
    pipeline::input::file::db::DecodedPos second = pipeline::input::file::db::db_decodePos(again);
    if (!second.error.ok() || second.Pos != decoded.Pos || second.CheckSum != decoded.CheckSum) std::abort();
  }
  return 0;
}
