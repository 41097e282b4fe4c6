/*
 * Maps an algorithm name to an object that hashes one text at a time. The cryptographic digests
 * run through OpenSSL with a context for each thread, while checksums and FNV hashes are plain
 * functions whose integer result is written out as bytes. Both kinds write into a buffer of the
 * caller's and return how much of it they filled.
 */
#include "pipeline/pipes/hashing/hash_functions.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "core/crc.h"
#include "core/fnv.h"

namespace fernwick::pipeline::pipes::hashing {
namespace {

template <typename T>
size_t PutBigEndian(T value, uint8_t (&out)[kMaxDigestSize]) {
  // The highest byte comes first: a 32-bit 0x01020304 is shifted by 24, 16, 8 and 0 and gives 01
  // 02 03 04.
  for (size_t i = 0; i < sizeof(T); i++) out[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  return sizeof(T);
}

// The digest context of the calling task, made on its first digest and reset for every text: one hash
// function may serve several tasks at once.
EVP_MD_CTX* TaskContext() {
  // The destructor frees the context when its thread ends. The context is null if it could not be
  // allocated, which Sum tests for.
  struct Owned {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Owned() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Owned owned;
  return owned.ctx;
}

// A digest of OpenSSL, fetched once.
class EvpHash final : public HashFunction {
 public:
  // Takes over the reference to the fetched digest and releases it in the destructor.
  EvpHash(EVP_MD* md) : md_(md) {}
  ~EvpHash() override { EVP_MD_free(md_); }
  size_t Sum(std::string_view data, uint8_t (&out)[kMaxDigestSize]) const override {
    EVP_MD_CTX* ctx = TaskContext();
    unsigned int n = 0;
    // The init call drops whatever state the last text left in the shared context. A failure at
    // any step returns length 0, and `out` must then not be read as a digest.
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &n) != 1) {
      return 0;
    }
    return n;
  }

 private:
  EVP_MD* const md_;
};

template <typename F>
class ValueHash final : public HashFunction {
 public:
  explicit ValueHash(F f) : f_(f) {}
  size_t Sum(std::string_view data, uint8_t (&out)[kMaxDigestSize]) const override {
    return PutBigEndian(f_(data), out);
  }

 private:
  F f_;
};

// Deduces the function's type, which lets lambdas and function pointers be wrapped alike.
template <typename F>
std::unique_ptr<HashFunction> Value(F f) {
  return std::make_unique<ValueHash<F>>(f);
}

// The return type follows the hash's width and so sets the digest's length, 4 bytes for a 32-bit
// sum and 8 for a 64-bit one.
template <typename Fnv>
auto FnvOf(std::string_view data) {
  Fnv h;
  h.Write(data);
  return h.Sum();
}

template <const core::Crc32Table& kTable>
uint32_t Crc32Of(std::string_view data) {
  return kTable.Update(0, data);
}

template <const core::Crc64Table& kTable>
uint64_t Crc64Of(std::string_view data) {
  return kTable.Update(0, data);
}

// The tables are reference template arguments above, so they need static storage.
constexpr core::Crc32Table kCastagnoli(core::kCrc32Castagnoli);
constexpr core::Crc32Table kKoopman(core::kCrc32Koopman);
constexpr core::Crc64Table kISO(core::kCrc64ISO);
constexpr core::Crc64Table kECMA(core::kCrc64ECMA);

std::unique_ptr<HashFunction> Evp(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // A digest that OpenSSL can't provide looks to the caller just like an unknown name.
  if (md == nullptr) return nullptr;
  return std::make_unique<EvpHash>(md);
}

}  // namespace

// Compares names exactly, so the caller must lower-case them first.
std::unique_ptr<HashFunction> NewHashFunction(std::string_view name) {
  if (name == "md5") return Evp("MD5");
  if (name == "sha1") return Evp("SHA1");
  if (name == "sha256") return Evp("SHA256");
  if (name == "sha384") return Evp("SHA384");
  if (name == "sha512") return Evp("SHA512");
  if (name == "adler-32") {
    return Value([](std::string_view d) {
      // The inner call with a null buffer yields Adler-32's starting value, which is 1 and not 0.
      return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(d.data()),
                                           static_cast<uInt>(d.size())));
    });
  }
  if (name == "crc-32" || name == "crc-32-ieee") {
    return Value([](std::string_view d) {
      return static_cast<uint32_t>(
          crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(d.data()), d.size()));
    });
  }
  if (name == "crc-32-castagnoli") return Value(&Crc32Of<kCastagnoli>);
  if (name == "crc-32-koopman") return Value(&Crc32Of<kKoopman>);
  if (name == "crc-64" || name == "crc-64-iso") return Value(&Crc64Of<kISO>);
  if (name == "crc-64-ecma") return Value(&Crc64Of<kECMA>);
  if (name == "fnv-1" || name == "fnv-1-64") return Value(&FnvOf<core::Fnv1Hash64>);
  if (name == "fnv-1a" || name == "fnv-1a-64") return Value(&FnvOf<core::Fnv1aHash64>);
  if (name == "fnv-1-32") return Value(&FnvOf<core::Fnv1Hash32>);
  if (name == "fnv-1a-32") return Value(&FnvOf<core::Fnv1aHash32>);
  if (name == "fnv-1-128") return Value(&FnvOf<core::Fnv1Hash128>);
  if (name == "fnv-1a-128") return Value(&FnvOf<core::Fnv1aHash128>);
  return nullptr;
}

}  // namespace fernwick::pipeline::pipes::hashing
