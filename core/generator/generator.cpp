/*
 * Makes identifiers from the clock, a salt hashed from host name and process id, and a counter. A
 * generator fixes its salt when it is built; each New call takes the time and the counter from its
 * own Sequence as one pair and packs them with the salt into one or two 64-bit numbers. The
 * counter starts from kernel random bytes when the second changes. UUID4 stands apart from this:
 * it uses the random source alone.
 */
#include "core/generator/generator.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base32hex.h"
#include "core/contract/contract.h"
#include "core/fnv.h"
#include "core/log/log.h"
#include "core/mutex.h"

namespace fernwick::core::generator {
namespace {

// Fills buf from the kernel's random source; returns how many bytes were read.
size_t cryptoRandomBytes(unsigned char* buf, size_t n, int* error) {
  // getrandom may return fewer bytes than asked for, or stop for a signal, so the loop goes on
  // from what it has; a short count tells the caller to look at *error.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      break;
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

// `count` random bytes read as an unsigned number, least significant byte first. A failed read is logged
// and leaves zero bytes where nothing was read.
uint64_t cryptoRandomInt64(int count) {
  if (count < 1 || count > 8)
    contract::Violated("l should be between 1 and 8", contract::SourceLocation::Current());
  unsigned char buf[8] = {};
  int error = 0;
  if (cryptoRandomBytes(buf, static_cast<size_t>(count), &error) < static_cast<size_t>(count)) {
    log::Warn().Printf("Failed to read 4 random bytes from the cryptographic random source.");
    log::Debug().Printf("getrandom failed: {}", std::strerror(error));
  }
  uint64_t v = 0;
  // With a count of 2, bytes 0x34 0x12 give 0x12 after the first step and 0x1234 after the second.
  for (int i = count - 1; i >= 0; i--) v = (v << 8) | buf[i];
  return v;
}

void PutBigEndian(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// The shared part of both generators: one second's sequence, switched atomically with the second.
class Sequence {
 public:
  Sequence(Clock& clock, int random_bytes) : clock_(clock), random_bytes_(random_bytes) {}

  // The current time and the sequence number to use with it.
  std::pair<Time, uint64_t> Next() {
    // The clock is read under the lock; otherwise a task holding an older second could come in
    // after a newer one and restart the counter.
    MutexLock lock(mu_);
    const Time now = clock_.Now();
    const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second == epoch_time_) return {now, ++sequence_id_};
    epoch_time_ = second;
    sequence_id_ = cryptoRandomInt64(random_bytes_);
    return {now, sequence_id_};
  }

 private:
  Clock& clock_;
  const int random_bytes_;
  Mutex mu_;
  int64_t epoch_time_ FW_GUARDED_BY(mu_) = 0;
  uint64_t sequence_id_ FW_GUARDED_BY(mu_) = 0;
};

class id128Generator final : public ID128Generator {
 public:
  // The salt is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  explicit id128Generator(Clock& clock)
      : hostAndProcessSalt_(static_cast<int64_t>(uint64_t{hostAndProcessSalt()} << 32)),
        sequence_(clock, 4) {}

  ID128 New() override {
    auto [now, seq] = sequence_.Next();
    return ID128{UnixNanos(now), hostAndProcessSalt_ | static_cast<int64_t>(seq & 0xFFFFFFFF)};
  }

 private:
  const int64_t hostAndProcessSalt_;
  Sequence sequence_;
};

class id64Generator final : public ID64Generator {
 public:
  explicit id64Generator(Clock& clock)
      : hostAndProcessSalt_(static_cast<int64_t>(hostAndProcessSalt() & 0xFF) << 24), sequence_(clock, 3) {}

  ID64 New() override {
    auto [now, seq] = sequence_.Next();
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // The counter may run past 24 bits after a high start; the mask wraps 0xFFFFFF to 0 and keeps
    // it out of the salt byte. Second 1, salt 0xAB and counter 5 give 0x1AB000005.
    const uint64_t v = (static_cast<uint64_t>(seconds) << 32) | static_cast<uint64_t>(hostAndProcessSalt_) |
                       (seq & 0xFFFFFF);
    return ID64{static_cast<int64_t>(v)};
  }

 private:
  const int64_t hostAndProcessSalt_;
  Sequence sequence_;
};

}  // namespace

uint32_t hostAndProcessSalt() {
  Fnv1Hash32 h;
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    // A name cut to fit may come back without its terminator.
    host[sizeof host - 1] = '\0';
    h.Write(host);
  } else {
    const int error = errno;
    log::Warn().Printf("Failed to get hostname.");
    log::Debug().Printf("gethostname failed: {}", std::strerror(error));
  }
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const char pid_bytes[4] = {static_cast<char>(pid >> 24), static_cast<char>(pid >> 16),
                             static_cast<char>(pid >> 8), static_cast<char>(pid)};
  h.Write(std::string_view(pid_bytes, 4));
  return h.Sum();
}

// The most significant byte goes first, so texts of non-negative values sort as their numbers do.
std::string ID128::String() const {
  unsigned char bytes[16];
  PutBigEndian(bytes, static_cast<uint64_t>(High));
  PutBigEndian(bytes + 8, static_cast<uint64_t>(Low));
  return EncodeBase32Hex(std::string_view(reinterpret_cast<const char*>(bytes), 16));
}

std::string ID64::String() const {
  unsigned char bytes[8];
  PutBigEndian(bytes, static_cast<uint64_t>(Value));
  return EncodeBase32Hex(std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

std::unique_ptr<ID128Generator> NewID128Generator(Clock& clock) {
  return std::make_unique<id128Generator>(clock);
}
std::unique_ptr<ID64Generator> NewID64Generator(Clock& clock) {
  return std::make_unique<id64Generator>(clock);
}

std::string UUID4() {
  unsigned char b[16];
  int error = 0;
  if (cryptoRandomBytes(b, sizeof b, &error) < sizeof b) {
    std::fprintf(stderr, "failed to read random bytes: %s\n", std::strerror(error));
    // There is no fallback to zero bytes here, as there is for a sequence start; _Exit also skips
    // exit handlers and destructors.
    std::_Exit(2);
  }
  // Byte 0xAB becomes 0x4B, which puts the version digit 4 at the start of the third group.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace fernwick::core::generator
