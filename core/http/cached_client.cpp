/*
 * Keeps answers to GET requests in a map under their resolved URL and serves them until a fixed
 * lifetime has passed. Do looks first under a read lock and, on a miss, looks again and fetches
 * under the write lock; the answer is read to its end, closed and stored as an entry that no
 * longer changes. Responses share that entry and build a new reader for each use, so many callers
 * can read one body. A background task removes expired entries until Close or the destructor stops
 * it.
 */
#include "core/http/cached_client.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/http/gzip.h"
#include "core/http/media_type.h"
#include "core/http/response_body.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/task.h"

namespace fernwick::core::http {
namespace {

// One stored answer; never changed once stored, shared by every caller that hits it.
struct CachedEntry {
  bool compressed = false;
  std::string body;  // the decoded body, gzip-compressed again when `compressed`
  std::string contentType;
  Time ttl;  // the moment the entry expires
};

// A reader of a stored body from its start, decoding it when it is stored compressed.
class EntryReader final : public Reader {
 public:
  // gzip_ draws its input from bytes_, so bytes_ has to be declared first and this object has to
  // stay where it was built.
  explicit EntryReader(const CachedEntry& entry) : bytes_(entry.body) {
    if (entry.compressed) gzip_.emplace(bytes_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    return gzip_ ? gzip_->Read(buf, n) : bytes_.Read(buf, n);
  }

 private:
  BytesReader bytes_;
  std::optional<GzipReader> gzip_;
};

// What a caller gets for a cached answer: a view of the shared entry. Every body reader handed out is a
// new one from the start and stays valid as long as the answer does, whatever is read after it.
class CachedClientResponse final : public ClientResponse {
 public:
  explicit CachedClientResponse(std::shared_ptr<const CachedEntry> entry) : entry_(std::move(entry)) {}

  Result<Reader*> BodyReader() override {
    auto reader = std::make_unique<EntryReader>(*entry_);
    Reader* handed_out = reader.get();
    MutexLock lock(mu_);
    // The response owns the reader and hands out a bare pointer; when the vector grows it moves
    // the unique_ptrs, and the readers themselves stay in place.
    readers_.push_back(std::move(reader));
    return handed_out;
  }

  Error BodyCopy(const WriteFunc& write) override {
    EntryReader reader(*entry_);
    return CopyBody(reader, write);
  }

  Result<std::string> BodyText() override {
    EntryReader reader(*entry_);
    return ReadAll(reader);
  }

  Error BodyJSON(nlohmann::json* target) override {
    if (!HasContentType("application/json")) {
      log::Warn().Printf("response does not have Content-Type application/json");
    }
    FW_ASSIGN_OR_RETURN(std::string body, BodyText());
    return DecodeJSONBody(body, target, false);
  }

  bool HasContentType(std::string_view media_type) const override {
    return HasMediaType(entry_->contentType, media_type);
  }
  // Do refuses requests that skip the status check, so an entry comes only from a request that
  // left the check on.
  bool StatusOk() const override { return true; }
  const RawResponse* Raw() const override { return nullptr; }
  Error Close() override { return Error(); }
  Error BodyDiscard() override { return Error(); }
  void Cancel() override {}

 private:
  const std::shared_ptr<const CachedEntry> entry_;
  Mutex mu_;
  std::vector<std::unique_ptr<EntryReader>> readers_ FW_GUARDED_BY(mu_);
};

class CachedClientImpl final : public CachedClient {
 public:
  CachedClientImpl(std::shared_ptr<Client> client, Duration ttl, bool compress, Clock& clock)
      : client_(std::move(client)), ttl_(ttl), compress_(compress), clock_(clock) {
    if (ttl_ > Duration::zero()) cleaner_ = Task("http-cache", [this] { Clean(); });
  }

  ~CachedClientImpl() override { (void)Close(); }  // closing only stops the cleaner; it cannot fail

  Error Close() override {
    {
      // The flag changes under the mutex, so the cleaner cannot miss the wake-up between testing
      // it and going to sleep.
      std::lock_guard<std::mutex> lock(close_mu_);
      closing_ = true;
    }
    close_cv_.notify_all();
    if (cleaner_.joinable()) cleaner_.Join();
    return Error();
  }

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& req) override;

 private:
  using Cache = std::map<URL, std::shared_ptr<const CachedEntry>>;

  std::shared_ptr<const CachedEntry> Fresh(const URL& url) const FW_REQUIRES_SHARED(lock_) {
    auto it = cache_.find(url);
    // An entry whose ttl equals the current time is already stale here, though the cleaner keeps
    // it until a later sweep.
    if (it == cache_.end() || !(it->second->ttl > clock_.Now())) return nullptr;
    return it->second;
  }

  Result<std::shared_ptr<const CachedEntry>> Fetch(const ClientRequest& req) FW_REQUIRES(lock_);

  void Clean() {
    std::unique_lock<std::mutex> lock(close_mu_);
    while (!closing_) {
      if (clock_.WaitFor(lock, close_cv_, ttl_, [this] { return closing_; })) break;
      // close_mu_ is still held, so the order is close_mu_ before lock_; code that holds lock_
      // must not take close_mu_, or the two can deadlock.
      WriterLock write(lock_);
      Time now = clock_.Now();
      std::erase_if(cache_, [&](const auto& entry) { return entry.second->ttl < now; });
    }
  }

  std::shared_ptr<Client> client_;
  const Duration ttl_;
  const bool compress_;
  Clock& clock_;
  mutable SharedMutex lock_;
  Cache cache_ FW_GUARDED_BY(lock_);

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool closing_ = false;
  Task cleaner_;
};

Result<std::unique_ptr<ClientResponse>> CachedClientImpl::Do(const ClientRequest& req) {
  // An empty Method counts as GET; other methods, and every request when ttl is zero or less, go
  // straight to the wrapped client.
  if ((!req.Method.empty() && req.Method != "GET") || ttl_ <= Duration::zero()) return client_->Do(req);
  if (req.SkipCheckStatus)
    return Error("cannot use skip check status with cached client", ErrorKind::kInvalid);
  std::optional<URL> url = ResolveURL(req.Url, client_->Configuration().Url);
  if (!url) return Error("url is not set");

  std::shared_ptr<const CachedEntry> entry;
  {
    ReaderLock read(lock_);
    entry = Fresh(*url);
  }
  if (!entry) {
    // One fetch at a time: whoever waited here finds the entry the one before it stored.
    WriterLock write(lock_);
    entry = Fresh(*url);
    if (!entry) {
      // A failed fetch returns before the store, so the error is not remembered and the next
      // caller tries again.
      FW_ASSIGN_OR_RETURN(entry, Fetch(req));
      cache_[*url] = entry;
    }
  }
  return std::unique_ptr<ClientResponse>(new CachedClientResponse(std::move(entry)));
}

Result<std::shared_ptr<const CachedEntry>> CachedClientImpl::Fetch(const ClientRequest& req) {
  FW_ASSIGN_OR_RETURN(std::unique_ptr<ClientResponse> live, client_->Do(req));
  auto entry = std::make_shared<CachedEntry>();
  entry->compressed = compress_;
  Error err;
  if (compress_) {
    GzipWriter gz(&entry->body);
    err = live->BodyCopy([&](std::string_view data) { return gz.Write(data); });
    if (err.ok()) {
      err = gz.Close();
      if (!err.ok()) log::Warn().Printf("failed to close gzip stream. {}", err);
    }
  } else {
    err = live->BodyCopy([&](std::string_view data) {
      entry->body.append(data);
      return Error();
    });
  }
  // The live response is closed on failure as well, before the copy error is returned; a failed
  // close is only logged.
  if (Error closed = live->Close(); !closed.ok()) log::Warn().Printf("failed to close response. {}", closed);
  if (!err.ok()) return err;
  entry->contentType = std::string(live->Raw() ? live->Raw()->Headers.Get("Content-Type") : "");
  // The lifetime counts from the end of the download: with a ttl of 30 s, a body finished at
  // second 10 expires at second 40.
  entry->ttl = clock_.Now() + ttl_;
  return std::shared_ptr<const CachedEntry>(std::move(entry));
}

}  // namespace

std::unique_ptr<CachedClient> WithCache(std::shared_ptr<Client> client, Duration ttl, bool compress,
                                        Clock& clock) {
  return std::make_unique<CachedClientImpl>(std::move(client), ttl, compress, clock);
}

}  // namespace fernwick::core::http
