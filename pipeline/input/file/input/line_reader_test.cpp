#include "pipeline/input/file/input/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::input {
namespace {

struct Piece {
  std::string bytes;
  bool over_limit = false;
  bool operator==(const Piece&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << (p.over_limit ? "over:" : "") << p.bytes.size() << ":" << p.bytes.substr(0, 20);
}

// A line reader the plain way: a buffer of exactly `b` bytes that hands out a slice up to a newline, or the
// whole buffer when it is full without one, and a loop that gathers full buffers until one more would reach
// the limit. What the block reader must agree with.
std::vector<Piece> Reference(const std::string& data, size_t b, size_t limit) {
  b = std::max<size_t>(b, 16);
  std::vector<Piece> out;
  size_t off = 0;
  while (off < data.size()) {
    std::string gathered;
    for (;;) {
      const std::string_view window = std::string_view(data).substr(off, b);
      const size_t nl = window.find('\n');
      if (nl != std::string_view::npos) {
        gathered.append(window.substr(0, nl + 1));
        off += nl + 1;
        out.push_back({gathered, false});
        break;
      }
      if (window.size() == b) {
        off += b;
        if (gathered.size() + b >= limit) {
          gathered.append(window);
          out.push_back({gathered, true});
          break;
        }
        gathered.append(window);
        continue;
      }
      gathered.append(window);
      off += window.size();
      out.push_back({gathered, false});
      break;
    }
  }
  return out;
}

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.Path("f").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    rd_ = ::open(dir_.Path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::close(rd_);
  }
  void Append(const std::string& s) {
    ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  // Everything the reader hands out until the end of the file, an unfinished last line taken as it is. With
  // `ask`, HasLine before each call: a line it says is held must come without a read.
  std::vector<Piece> Drain(LineReader& reader, bool short_read_ends = false, bool ask = false) {
    std::vector<Piece> out;
    for (;;) {
      std::string_view bytes;
      core::Error err;
      const uint64_t fills = reader.fills();
      const bool held = ask && reader.HasLine();
      LineReader::Status st = reader.Next(bytes, err, short_read_ends);
      if (held) {
        EXPECT_EQ(reader.fills(), fills);
        EXPECT_TRUE(st == LineReader::Status::kLine || st == LineReader::Status::kOverLimit);
      }
      EXPECT_NE(st, LineReader::Status::kError) << err.message();
      if (st == LineReader::Status::kEnd) {
        EXPECT_TRUE(bytes.empty());
        const std::string_view piece = reader.TakePiece();
        if (!piece.empty()) out.push_back({std::string(piece)});
        return out;
      }
      out.push_back({std::string(bytes), st == LineReader::Status::kOverLimit});
    }
  }

  testing::TempDir dir_;
  int fd_ = -1;
  int rd_ = -1;
};

TEST_F(LineReaderTest, CutsWhereAReaderWithTheConfiguredBufferWould) {
  struct Case {
    std::string name;
    std::string data;
    int64_t buffer;
    int64_t limit;
    std::vector<Piece> want;
  } cases[] = {
      {"a line and a last piece", "a\nb", 256, 1 << 20, {{"a\n"}, {"b"}}},
      {"piece is the smallest multiple of the buffer reaching the limit",
       std::string(1199, 'x') + "\n",
       300,
       1000,
       {{std::string(1199, 'x') + "\n"}}},
      {"one byte more is cut",
       std::string(1200, 'x') + "\n",
       300,
       1000,
       {{std::string(1200, 'x'), true}, {"\n"}}},
      {"a limit below one buffer cuts at the buffer",
       std::string(40, 'y') + "\n",
       16,
       0,
       {{std::string(16, 'y'), true}, {std::string(16, 'y'), true}, {std::string(8, 'y') + "\n"}}},
      {"tiny buffers count as 16", std::string(20, 'z'), 4, 10, {{std::string(16, 'z'), true}, {"zzzz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    ASSERT_EQ(::lseek(rd_, 0, SEEK_SET), 0);
    Append(c.data);
    LineReader reader(rd_, c.buffer, c.limit);
    EXPECT_EQ(Drain(reader), c.want);
    EXPECT_EQ(Reference(c.data, c.buffer, c.limit), c.want);
  }
}

TEST_F(LineReaderTest, ThreeMegabyteLineInMegabytePieces) {
  Append(std::string(3 << 20, 'L') + "\n" + "next\n");
  LineReader reader(rd_, 256, 1 << 20);
  std::vector<Piece> got = Drain(reader);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(got[i].over_limit);
    EXPECT_EQ(got[i].bytes.size(), 1u << 20);
  }
  EXPECT_EQ(got[3], (Piece{"\n"}));
  EXPECT_EQ(got[4], (Piece{"next\n"}));
}

TEST_F(LineReaderTest, RandomContentGivesTheSamePiecesAsTheConfiguredBuffer) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::string data;
    const int lines = 1 + rng() % 60;
    for (int i = 0; i < lines; i++) {
      const size_t len = (rng() % 4 == 0) ? rng() % 5000 : rng() % 120;
      data.append(len, static_cast<char>('a' + i % 26));
      if (i + 1 < lines || rng() % 2) data += '\n';
    }
    const int64_t buffer = 16 + rng() % 700;
    const int64_t limit = rng() % 3000;
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    ASSERT_EQ(::lseek(rd_, 0, SEEK_SET), 0);
    Append(data);
    LineReader reader(rd_, buffer, limit);
    ASSERT_EQ(Drain(reader, /*short_read_ends=*/false, /*ask=*/round % 2 == 1), Reference(data, buffer, limit))
        << "round " << round << " buffer " << buffer << " limit " << limit;
  }
}

TEST_F(LineReaderTest, AnUnfinishedLineIsKeptUntilItsEndComesOrItIsTaken) {
  LineReader reader(rd_, 256, 1 << 20);
  std::string_view bytes;
  core::Error err;
  EXPECT_EQ(reader.Next(bytes, err), LineReader::Status::kEnd);
  Append("abc");
  EXPECT_EQ(reader.Next(bytes, err), LineReader::Status::kEnd);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(reader.held(), 3u);
  EXPECT_EQ(reader.Next(bytes, err), LineReader::Status::kEnd) << "kept while nothing comes";
  // Kept small while it waits, and a write of a few pages after it is still read in one call.
  reader.Shrink();
  EXPECT_EQ(reader.held(), 3u);
  std::string pages;
  for (int i = 0; i < 3; i++) pages += std::string(3999, 'p') + "\n";
  Append("def\n" + pages + "ghi");
  const uint64_t fills = reader.fills();
  ASSERT_EQ(reader.Next(bytes, err), LineReader::Status::kLine);
  EXPECT_EQ(bytes, "abcdef\n");
  for (int i = 0; i < 3; i++) ASSERT_EQ(reader.Next(bytes, err), LineReader::Status::kLine);
  EXPECT_EQ(reader.Next(bytes, err), LineReader::Status::kEnd);
  EXPECT_EQ(reader.fills(), fills + 2) << "one read for the bytes, one finding the end";
  EXPECT_EQ(reader.TakePiece(), "ghi");
  EXPECT_EQ(reader.held(), 0u);
  EXPECT_EQ(reader.TakePiece(), "");
  EXPECT_EQ(reader.Next(bytes, err), LineReader::Status::kEnd);

  // What is kept counts toward the cut of its line (buffer 16 and limit 20: pieces of 32 bytes).
  LineReader small(rd_, 16, 20);
  Append(std::string(30, 'x'));
  EXPECT_EQ(small.Next(bytes, err), LineReader::Status::kEnd);
  small.Shrink();
  Append(std::string(10, 'y') + "\n");
  ASSERT_EQ(small.Next(bytes, err), LineReader::Status::kOverLimit);
  EXPECT_EQ(bytes, std::string(30, 'x') + "yy");
  ASSERT_EQ(small.Next(bytes, err), LineReader::Status::kLine);
  EXPECT_EQ(bytes, std::string(8, 'y') + "\n");
  EXPECT_EQ(small.Next(bytes, err), LineReader::Status::kEnd);
  EXPECT_EQ(small.held(), 0u);
}

TEST_F(LineReaderTest, AShortReadIsTheEndWhenTheCallerHearsOfEveryChange) {
  using Pieces = std::vector<Piece>;
  LineReader reader(rd_, 256, 1 << 20);
  Append("a\nb\npart");
  EXPECT_EQ(Drain(reader, true), (Pieces{{"a\n"}, {"b\n"}, {"part"}}));
  EXPECT_TRUE(reader.ended_at_short_read());
  EXPECT_TRUE(Drain(reader, true).empty());
  EXPECT_EQ(reader.fills(), 1u) << "the end of a short read is not read again";

  Append("ial\nnext\n");
  EXPECT_EQ(Drain(reader, true), (Pieces{{"ial\n"}, {"next\n"}}));
  EXPECT_EQ(reader.fills(), 2u);

  // A change heard of after the short read: the reader reads on to find the end.
  Append("later\nmore\n");
  std::string_view bytes;
  core::Error err;
  ASSERT_EQ(reader.Next(bytes, err, true), LineReader::Status::kLine);
  EXPECT_EQ(bytes, "later\n");
  Append("x\n");
  reader.ReadOnAtShortEnd();
  EXPECT_EQ(Drain(reader, true), (Pieces{{"more\n"}, {"x\n"}}));
  EXPECT_EQ(reader.fills(), 4u);

  // Told nothing, the reader finds the end by reading it.
  Append("y\n");
  EXPECT_EQ(Drain(reader), (Pieces{{"y\n"}}));
  EXPECT_FALSE(reader.ended_at_short_read());
  EXPECT_EQ(reader.fills(), 6u);
}

TEST_F(LineReaderTest, AWriteOfAFewPagesIsReadInOneCallByAReaderThatHeldNoBuffer) {
  // Thousands of files each written a few pages at a time: a reader that starts small reads each write
  // twice. A thread of its own has no block given back by an earlier reader.
  std::string lines;
  for (int i = 0; lines.size() < 10000; i++) lines += std::string(199, 'a' + i % 26) + "\n";
  Append(lines);
  std::thread([&] {
    LineReader reader(rd_, 256, 1 << 20);  // the default buffer size
    size_t bytes = 0;
    for (const Piece& p : Drain(reader, true)) bytes += p.bytes.size();
    EXPECT_EQ(bytes, lines.size());
    EXPECT_EQ(reader.fills(), 1u);
  }).join();
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::input
