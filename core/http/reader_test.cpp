// Body readers: lines over streams cut anywhere, gzip streams, and header sets.
#include "core/http/reader.h"

#include <gtest/gtest.h>

#include "core/http/gzip.h"
#include "core/http/header.h"
#include "testing/trickle_reader.h"

namespace fernwick::core::http {
namespace {

using Trickle = fernwick::testing::TrickleReader;

// Collects the lines up to the end or the first error; an error becomes the last element, so that
// one comparison checks both. Each line is copied because the view lasts only until the next
// ReadLine.
std::vector<std::string> Lines(Reader& reader, size_t max = LineReader::kDefaultMaxLine) {
  LineReader lines(reader, max);
  std::vector<std::string> out;
  std::string_view line;
  while (true) {
    Result<bool> more = lines.ReadLine(&line);
    if (!more.ok()) {
      out.push_back("error: " + std::string(more.error().message()));
      break;
    }
    if (!*more) break;
    out.emplace_back(line);
  }
  return out;
}

TEST(LineReader, LinesCutAtAnyByte) {
  const std::string text = "first\nsecond\r\n\nlast";
  // A step of 1 puts "\r" and "\n" into different reads; 100 delivers the whole text at once.
  for (size_t step : {1, 2, 3, 7, 100}) {
    Trickle reader(text, step);
    EXPECT_EQ(Lines(reader), (std::vector<std::string>{"first", "second", "", "last"})) << step;
  }
  // With 10 bytes a read, 50 buffered bytes are still within the limit and the sixth read, at 60,
  // exceeds it.
  Trickle long_line(std::string(100, 'x') + "\n", 10);
  EXPECT_EQ(Lines(long_line, 50), (std::vector<std::string>{"error: line longer than 50 bytes"}));
}

TEST(LineReader, RecordsAndRawReadsShareTheBuffer) {
  Trickle reader("a;b;rest of it", 4);
  LineReader lines(reader);
  std::string_view record;
  // The first read brings "a;b;", of which the record takes "a;" and leaves "b;" in the buffer.
  ASSERT_TRUE(lines.ReadRecord(';', &record).value());
  EXPECT_EQ(record, "a");
  char buf[64];
  size_t n = lines.Read(buf, sizeof(buf)).value();
  EXPECT_EQ(std::string(buf, n), "b;") << "what was buffered comes first";
  // With the buffer empty, the remaining reads go straight to the stream.
  EXPECT_EQ(ReadAll(lines).value(), "rest of it");
}

TEST(Gzip, RoundTripsAndFailures) {
  std::string text;
  for (int i = 0; i < 10000; i++) text += "line " + std::to_string(i) + "\n";
  std::string zipped = GzipCompress(text);
  EXPECT_LT(zipped.size(), text.size());
  // From one compressed byte per read, which cuts the header and trailer too, to a step larger
  // than the whole input.
  for (size_t step : {1, 1000, 1 << 20}) {
    Trickle source(zipped, step);
    GzipReader reader(source);
    EXPECT_EQ(ReadAll(reader).value(), text) << step;
  }
  // Concatenated members read as one stream.
  EXPECT_EQ(GzipDecompress(GzipCompress("one ") + GzipCompress("two")).value(), "one two");
  EXPECT_EQ(GzipDecompress("").value(), "") << "an empty body is an empty stream";

  EXPECT_EQ(GzipDecompress("plain text, not gzip").error().message(), "gzip: invalid header");
  // A cut stream must fail instead of passing for a shorter text.
  EXPECT_EQ(GzipDecompress(zipped.substr(0, zipped.size() / 2)).error().message(), "gzip: unexpected EOF");
  std::string damaged = zipped;
  // The flipped bits leave the length alone, so the damage has to be found by decoding or by the
  // checksum.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_TRUE(GzipDecompress(damaged).error().Is(ErrorKind::kCorrupt));
  EXPECT_TRUE(GzipDecompress(zipped + "trailing").error().Is(ErrorKind::kCorrupt));
}

TEST(Gzip, FlushMakesEverythingReadableAndLevelsOutsideZlibAreRefused) {
  std::string out;
  GzipWriter w(&out, 1);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.Write("first part").ok());
  ASSERT_TRUE(w.Flush().ok());
  // This is a view of out, which the later writes may reallocate, so source and reader must not be
  // used after them.
  BytesReader source(out);
  GzipReader reader(source);
  char buf[64];
  EXPECT_EQ(std::string(buf, reader.Read(buf, sizeof(buf)).value()), "first part")
      << "a flushed stream reads back without its trailer";
  ASSERT_TRUE(w.Write(" and the rest").ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(GzipDecompress(out).value(), "first part and the rest");

  // zlib's levels end at 9.
  GzipWriter refused(&out, 10);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.Write("x").ok());
}

TEST(Header, NamesAndValues) {
  Header h{{"content-type", "application/json"}, {"x-splunk-request-channel", "c"}};
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.begin()->first, "Content-Type") << "names are kept canonical";
  // Add keeps the value already there, giving two; Set below replaces both with one.
  h.Add("CONTENT-TYPE", "text/plain");
  EXPECT_EQ(h.Values("content-type").size(), 2u);
  h.Set("Content-Type", "x");
  EXPECT_EQ(h.Values("content-type"), std::vector<std::string>{"x"});
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  // A space is not allowed in a header name, so the name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");

  EXPECT_TRUE(CheckHeader(Header{{"Authorization", "Bearer a\tb"}}).ok());
  // A line break in a value would start a new header field on the wire.
  EXPECT_EQ(CheckHeader(Header{{"Authorization", "Bearer x\r\nHost: evil"}}).message(),
            "invalid header field value for \"Authorization\"");
  EXPECT_EQ(CheckHeader(Header{{"Bad Name", "v"}}).message(), "invalid header field name \"Bad Name\"");
  // The length is given because a plain literal would end at the NUL and leave just "a".
  EXPECT_FALSE(CheckHeader(Header{{"X", std::string("a\0b", 3)}}).ok());
}

}  // namespace
}  // namespace fernwick::core::http
