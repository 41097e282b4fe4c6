// TempDir: a fresh directory for one test, removed with everything in it when the object goes.
//
//   testing::TempDir dir;
//   std::string path = dir.Path("state.tbl");   // <dir>/state.tbl
#pragma once

#include <string>
#include <string_view>

namespace fernwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name inside the directory.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace fernwick::testing
