#include "core/http/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/http/gzip.h"
#include "core/http/media_type.h"
#include "core/http/response_body.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/quote.h"

namespace fernwick::core::http {
namespace {

// How much of a body is held unread before the connection stops reading (the reader is slower).
constexpr size_t kMaxBuffered = 256 << 10;
// How much of a redirect answer's body is read so that its connection can serve the next hop.
constexpr size_t kMaxRedirectDrain = 2 << 10;
constexpr int kMaxRedirects = 10;
constexpr long kMaxKeepAliveSeconds = 32767;  // the kernel's limit for TCP_KEEPIDLE
// curl's upload buffer: at least this, and at most curl's own limit.
constexpr int64_t kUploadBuffer = 64 << 10;
constexpr int64_t kMaxUploadBuffer = 2 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // TLS writes to a peer that has gone raise SIGPIPE, which would end the daemon. curl only shields its
    // calls when it may use signals, which a threaded program must not let it do; so the write failing
    // with EPIPE is made the rule here, unless the process has chosen a handler of its own.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// host:port with the scheme's default port, lower case: the identity redirects compare.
std::string CanonicalAddr(const URL& url) {
  std::string host = url.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = url.Port();
  if (port.empty()) port = url.Scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

// Credentials and cookies follow a redirect only to the same host or one of its subdomains.
bool KeepsSensitiveHeaders(const URL& initial, const URL& dest) {
  std::string parent = CanonicalAddr(initial);
  std::string sub = CanonicalAddr(dest);
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

void StripSensitiveHeaders(Header& headers) {
  for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.Del(name);
}

curl_slist* Append(curl_slist* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  return next ? next : list;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// One curl easy handle driven through its own multi handle, so that the caller's task pumps the transfer
// only when it wants bytes, and another task can wake it. The multi handle's connection cache keeps the
// connection after the exchange, which is what the pool reuses.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // scheme://host:port or unix:path of the last exchange

  // State of the exchange in progress.
  bool attached = false;
  RawResponse head;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string pending;
  size_t pending_pos = 0;
  bool paused = false;
  ReadSeeker* upload = nullptr;
  int64_t upload_start = 0;
  Error upload_error;
  Slist headers;
  Slist proxy_headers;
  Slist connect_to;

  Transfer() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Transfer() {
    Detach();
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void Detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  void ResetExchange() {
    head = RawResponse();
    headers_done = false;
    done = false;
    result = CURLE_OK;
    errbuf[0] = '\0';
    pending.clear();
    pending_pos = 0;
    paused = false;
    upload = nullptr;
    upload_start = 0;
    upload_error = Error();
  }

  size_t Buffered() const { return pending.size() - pending_pos; }

  std::string ErrorText() const {
    if (!upload_error.ok()) return std::string(upload_error.message());
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  // Moves the transfer on: reads what the sockets offer, then waits for more until `ready` holds, the
  // transfer ends or `canceled` is set. Returns false when canceled.
  template <typename Ready>
  bool Pump(const std::atomic<bool>* canceled, Ready ready) {
    while (true) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) return true;
      if (canceled && canceled->load(std::memory_order_acquire)) return false;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (canceled && canceled->load(std::memory_order_acquire)) return false;
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (an interim 1xx answer may come first): start afresh.
    t.head = RawResponse();
    t.headers_done = false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t space = line.find(' ');
    t.head.Proto = std::string(line.substr(0, space));
    std::string_view status = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    t.head.Status = std::string(status);
    int code = 0;
    for (char c : status.substr(0, status.find(' '))) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    t.head.StatusCode = code;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.head.StatusCode >= 200) t.headers_done = true;
    return len;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.head.Headers.Add(name, value);
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t.Buffered() >= kMaxBuffered) {
    // curl keeps this piece and hands it over again after the reader has caught up.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t.pending_pos == t.pending.size()) {
    t.pending.clear();
    t.pending_pos = 0;
  }
  t.pending.append(data, len);
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  Result<size_t> n = t.upload->Read(buffer, size * count);
  if (!n.ok()) {
    t.upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  Result<int64_t> pos = t.upload->Seek(t.upload_start + offset, ReadSeeker::kSet);
  return pos.ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

long Millis(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

long Seconds(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// With a CA name, an https request names the server as its certificate should (SNI and verification) but
// connects to the URL's host: the URL takes the name, a connect-to entry leads the name to the host, and
// the Host header keeps the host.
Slist ConnectAsCertificateName(const std::string& ca_name, URL& target, Header& headers) {
  std::string port = target.Port().empty() ? "443" : target.Port();
  std::string host = target.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  Slist connect_to(Append(nullptr, fmt::format("{}:{}:{}:{}", ca_name, port, host, port)));
  if (!headers.Has("Host")) headers.Set("Host", target.Host);
  target.Host = ca_name + ":" + port;
  return connect_to;
}

Slist HeaderList(const Header& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) {
      // "Name;" is curl's way of sending a field with an empty value.
      list = Append(list, value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // Nothing the caller did not ask for: no "Expect: 100-continue", no "Accept: */*", and no form
  // content type on a POST.
  if (!headers.Has("Expect")) list = Append(list, "Expect:");
  if (!headers.Has("Accept")) list = Append(list, "Accept:");
  if (!headers.Has("Content-Type")) list = Append(list, "Content-Type:");
  return Slist(list);
}

// Where the request goes and what its header says. The lists stay with the transfer while curl uses them.
void SetTarget(Transfer& t, const TransportSettings& s, const Exchange& ex) {
  CURL* e = t.easy;
  URL target = ex.url;
  Header headers = ex.headers;
  t.connect_to.reset();
  if (!s.ca_name.empty() && target.Scheme == "https") {
    t.connect_to = ConnectAsCertificateName(s.ca_name, target, headers);
  }
  curl_easy_setopt(e, CURLOPT_URL, target.String().c_str());
  t.headers = HeaderList(headers);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers.get());
  if (t.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to.get());
  if (!s.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, s.unix_socket.c_str());
}

// HTTP/1.1 over http or https only, redirects left to RoundTrip, bytes as they come: the transfer's own
// callbacks see the header and the body.
void SetProtocol(Transfer& t) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded by the response
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

// Time limits, the life of a pooled connection, TCP keep-alive and buffer sizes.
void SetLimits(CURL* e, const TransportSettings& s, const Exchange& ex) {
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(ex.timeout > Duration::zero() ? ex.timeout : s.timeout));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(s.timeout));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   s.idle_timeout > Duration::zero() ? Seconds(s.idle_timeout) : 0x7fffffffL);
  curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  long keep_alive = std::min(Seconds(s.keep_alive), kMaxKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep_alive);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep_alive);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L << 10);
  // A body of a declared length goes to the socket in as few writes as the socket takes: each write costs a
  // system call and a wake of the peer, a large part of what posting a batch costs.
  const int64_t upload_buffer =
      ex.body != nullptr ? std::clamp(ex.content_length, kUploadBuffer, kMaxUploadBuffer) : kUploadBuffer;
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(upload_buffer));
}

void SetProxy(Transfer& t, const TransportSettings& s, const Exchange& ex) {
  CURL* e = t.easy;
  // An empty proxy text keeps curl from reading proxy variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  t.proxy_headers.reset();
  if (!ex.proxy_authorization.empty()) {
    t.proxy_headers.reset(Append(nullptr, "Proxy-Authorization: " + ex.proxy_authorization));
    curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, t.proxy_headers.get());
  }
}

// Whom to trust, for the server and an https proxy alike, and the certificate to show.
void SetTls(CURL* e, const TransportSettings& s) {
  if (s.insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  } else if (s.ca_pem) {
    curl_blob ca{const_cast<char*>(s.ca_pem->data()), s.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the blob is the only trust
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
  if (!s.client_cert_pem.empty() && !s.client_key_pem.empty()) {
    curl_blob cert{const_cast<char*>(s.client_cert_pem.data()), s.client_cert_pem.size(), CURL_BLOB_COPY};
    curl_blob private_key{const_cast<char*>(s.client_key_pem.data()), s.client_key_pem.size(),
                          CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &private_key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// The method, and the body it carries: read from the caller's reader (rewound through OnSeek when curl must
// send it again), an explicit empty one, or none.
void SetMethod(Transfer& t, const Exchange& ex) {
  CURL* e = t.easy;
  const std::string& m = ex.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (ex.body != nullptr) {
    t.upload = ex.body;
    t.upload_start = ex.body_start;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.content_length));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // No body: an explicit empty one, as "Content-Length: 0".
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

}  // namespace

// Idle transfers, and with them their open connections. Like a connection pool: at most max_idle in all
// (the oldest goes first) and max_idle_per_host per destination.
class TransferPool {
 public:
  TransferPool(int max_idle, int max_per_host) : max_idle_(max_idle), max_per_host_(max_per_host) {}

  std::unique_ptr<Transfer> Take(const std::string& key) {
    {
      MutexLock lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->key == key) {
          std::unique_ptr<Transfer> t = std::move(*it);
          idle_.erase(std::next(it).base());
          return t;
        }
      }
    }
    return std::make_unique<Transfer>();
  }

  void Put(std::unique_ptr<Transfer> t) {
    std::unique_ptr<Transfer> evicted;  // closed outside the lock
    {
      MutexLock lock(mu_);
      int same = static_cast<int>(
          std::count_if(idle_.begin(), idle_.end(), [&](const auto& other) { return other->key == t->key; }));
      if (same >= max_per_host_) return;  // t closes here
      if (static_cast<int>(idle_.size()) >= max_idle_) {
        if (idle_.empty()) return;
        evicted = std::move(idle_.front());
        idle_.pop_front();
      }
      idle_.push_back(std::move(t));
    }
  }

 private:
  const int max_idle_;
  const int max_per_host_;
  Mutex mu_;
  std::deque<std::unique_ptr<Transfer>> idle_ FW_GUARDED_BY(mu_);
};

struct Transport::Shared {
  TransportSettings settings;
  TransferPool pool;
  explicit Shared(TransportSettings s)
      : settings(std::move(s)),
        pool(std::max(settings.max_idle, 1), std::max(settings.max_idle_per_host, 1)) {}
};

namespace {

// The live answer: reads the body from its transfer as the caller asks, gzip-decoded when the server sent
// it compressed.
class LiveResponse final : public ClientResponse {
 public:
  LiveResponse(std::shared_ptr<Transport::Shared> shared, std::unique_ptr<Transfer> transfer, std::string op,
               bool transparent_gzip, std::shared_ptr<Canceler> cancel)
      : shared_(std::move(shared)),
        transfer_(std::move(transfer)),
        op_(std::move(op)),
        raw_body_(*this),
        stream_(*this),
        cancel_(std::move(cancel)),
        cancel_registration_(cancel_ ? cancel_->Attach([this] { Cancel(); }) : 0) {
    if (cancel_ && cancel_registration_ == 0) canceled_.store(true, std::memory_order_release);
    head_ = transfer_->head;
    std::string_view encoding = head_.Headers.Get("Content-Encoding");
    // The client asked for gzip itself: the encoding is its business, the caller sees plain bytes. A
    // caller that asked on its own gets the header, and the exact value "gzip" is still decoded.
    if (transparent_gzip && EqualFold(encoding, "gzip")) {
      head_.Headers.Del("Content-Encoding");
      head_.Headers.Del("Content-Length");
      gzip_ = std::make_unique<GzipReader>(raw_body_);
    } else if (encoding == "gzip") {
      gzip_ = std::make_unique<GzipReader>(raw_body_);
    }
  }

  // A destructor has no one to tell; callers that care close first.
  ~LiveResponse() override { (void)Close(); }

  Error BodyCopy(const WriteFunc& write) override { return CopyBody(stream_, write); }

  Error BodyDiscard() override {
    char chunk[32 << 10];
    while (true) {
      FW_ASSIGN_OR_RETURN(size_t n, stream_.Read(chunk, sizeof(chunk)));
      if (n == 0) return Error();
    }
  }

  Error BodyJSON(nlohmann::json* target) override {
    FW_ASSIGN_OR_RETURN(std::string body, ReadAll(stream_));
    if (log::getInstance().TraceEnabled()) log::Trace().Printf("{}", body);
    return DecodeJSONBody(body, target, true);
  }

  Result<Reader*> BodyReader() override { return static_cast<Reader*>(&stream_); }

  Result<std::string> BodyText() override {
    FW_ASSIGN_OR_RETURN(std::string body, ReadAll(stream_));
    if (log::getInstance().TraceEnabled()) log::Trace().Printf("body={}", body);
    return body;
  }

  Error Close() override {
    if (cancel_) cancel_->Detach(cancel_registration_);  // no wake may reach a response that is going
    Cancel();
    MutexLock read(read_mu_);  // waits for a read in another task to give up
    ReleaseTransfer();
    closed_ = true;
    return Error();
  }

  void Cancel() override {
    canceled_.store(true, std::memory_order_release);
    MutexLock lock(transfer_mu_);
    if (transfer_) curl_multi_wakeup(transfer_->multi);
  }

  bool HasContentType(std::string_view media_type) const override {
    return HasMediaType(head_.Headers.Get("Content-Type"), media_type);
  }
  const RawResponse* Raw() const override { return &head_; }
  bool StatusOk() const override { return head_.StatusCode >= 200 && head_.StatusCode <= 299; }

 private:
  // The bytes as they arrive on the connection.
  class RawBody final : public Reader {
   public:
    explicit RawBody(LiveResponse& r) : r_(r) {}
    Result<size_t> Read(char* buf, size_t n) override { return r_.ReadRaw(buf, n); }

   private:
    LiveResponse& r_;
  };

  // What callers read: decoded, one reader at a time, ended by Cancel and Close.
  class Stream final : public Reader {
   public:
    explicit Stream(LiveResponse& r) : r_(r) {}
    Result<size_t> Read(char* buf, size_t n) override {
      MutexLock lock(r_.read_mu_);
      if (r_.closed_) return Error("http: read on closed response body", ErrorKind::kClosed);
      return r_.gzip_ ? r_.gzip_->Read(buf, n) : r_.ReadRaw(buf, n);
    }

   private:
    LiveResponse& r_;
  };

  // Gives the transfer, and its connection, back to the pool. Called with read_mu_ held.
  void ReleaseTransfer() {
    std::unique_ptr<Transfer> transfer;
    {
      MutexLock lock(transfer_mu_);
      transfer = std::move(transfer_);
    }
    if (transfer) {
      transfer->Detach();
      shared_->pool.Put(std::move(transfer));
    }
  }

  Result<size_t> ReadRaw(char* buf, size_t n) FW_NO_THREAD_SAFETY_ANALYSIS {
    // Called with read_mu_ held, which keeps transfer_ in place.
    Transfer* t = transfer_.get();
    if (t == nullptr) {
      if (eof_) return size_t{0};
      return Error("http: read on closed response body", ErrorKind::kClosed);
    }
    if (n == 0) return size_t{0};
    while (true) {
      if (canceled_.load(std::memory_order_acquire)) {
        return Error("http: response body read canceled", ErrorKind::kCanceled);
      }
      if (t->Buffered() > 0) {
        size_t count = std::min(n, t->Buffered());
        std::memcpy(buf, t->pending.data() + t->pending_pos, count);
        t->pending_pos += count;
        return count;
      }
      if (t->done) {
        if (t->result == CURLE_OK) {
          // The whole body is read: the connection can serve the next request now, before Close.
          ReleaseTransfer();
          eof_ = true;
          return size_t{0};
        }
        ErrorKind kind = t->result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIo;
        return Error(fmt::format("{}: {}", op_, t->ErrorText()), kind);
      }
      if (t->paused) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver the held piece at once
        continue;
      }
      if (!t->Pump(&canceled_, [t] { return t->Buffered() > 0 || t->paused; })) {
        return Error("http: response body read canceled", ErrorKind::kCanceled);
      }
    }
  }

  std::shared_ptr<Transport::Shared> shared_;
  Mutex read_mu_;      // held by the task reading, so that Close waits for it
  Mutex transfer_mu_;  // guards the handle Cancel wakes against Close releasing it
  std::unique_ptr<Transfer> transfer_;
  std::atomic<bool> canceled_{false};
  bool closed_ = false;
  bool eof_ = false;  // the body was read to its end and the transfer given back
  std::string op_;    // `Get "url"`, the prefix of transport errors
  RawResponse head_;
  RawBody raw_body_;
  std::unique_ptr<GzipReader> gzip_;
  Stream stream_;
  const std::shared_ptr<Canceler> cancel_;  // the request's: its Cancel ends reads as Cancel does
  const uint64_t cancel_registration_;
};

std::string PoolKey(const TransportSettings& settings, const URL& url) {
  if (!settings.unix_socket.empty()) return "unix:" + settings.unix_socket;
  return url.Scheme + "://" + CanonicalAddr(url);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Turns the exchange into the request for where a redirect answer leads. 301, 302 and 303 go on as GET
// without body (HEAD stays HEAD); 307 and 308 repeat the request, body rewound. False when the body cannot
// be rewound.
bool ToNextHop(Exchange& ex, int status, const URL& initial, URL next) {
  const bool keep_body = status == 307 || status == 308;
  if (!keep_body) {
    if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
    ex.body = nullptr;
    ex.content_length = -1;
  } else if (ex.body != nullptr) {
    Result<int64_t> pos = ex.body->Seek(ex.body_start, ReadSeeker::kSet);
    if (!pos.ok()) return false;
  }
  if (!KeepsSensitiveHeaders(initial, next)) StripSensitiveHeaders(ex.headers);
  ex.url = std::move(next);
  return true;
}

// Pumps the started transfer until the final answer's header is in, and hands the body over to the
// response, which reads it as its caller asks.
Result<std::unique_ptr<ClientResponse>> AwaitHead(const std::shared_ptr<Transport::Shared>& shared,
                                                  std::unique_ptr<Transfer> t, const Exchange& ex,
                                                  std::string op) {
  // A request that can be canceled wakes from its wait for the answer when Cancel comes.
  const uint64_t registration =
      ex.cancel ? ex.cancel->Attach([multi = t->multi] { curl_multi_wakeup(multi); }) : 0;
  const bool answered = (!ex.cancel || registration != 0) &&
                        t->Pump(ex.cancel ? ex.cancel->flag() : nullptr, [&t] { return t->headers_done; });
  if (ex.cancel) ex.cancel->Detach(registration);
  if (!answered) {
    // The connection is in an unknown state: it closes with the transfer instead of going back to the pool.
    return CanceledError(op);
  }
  if (!t->headers_done) {
    // Ended before a whole answer arrived: the transfer failed, or the peer closed early.
    std::string text =
        t->result == CURLE_OK ? "connection closed before the response header" : t->ErrorText();
    ErrorKind kind = t->result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kIo;
    t->Detach();
    shared->pool.Put(std::move(t));
    return Error(fmt::format("{}: {}", op, text), kind);
  }
  return std::unique_ptr<ClientResponse>(
      new LiveResponse(shared, std::move(t), std::move(op), ex.transparent_gzip, ex.cancel));
}

}  // namespace

std::string RequestOp(std::string_view method, const URL& url) {
  // "Get", "Post": the verb as error texts spell it.
  std::string verb(method);
  for (size_t i = 1; i < verb.size(); i++) {
    verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  }
  return fmt::format("{} {}", verb, Quote(url.StringWithoutUser()));
}

Transport::Transport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::New(TransportSettings settings) {
  GlobalInit();
  return std::unique_ptr<Transport>(new Transport(std::make_shared<Shared>(std::move(settings))));
}

Result<std::unique_ptr<ClientResponse>> Transport::Send(const Exchange& ex) {
  const TransportSettings& s = shared_->settings;
  std::string op = RequestOp(ex.method, ex.url);
  if (ex.url.Scheme != "http" && ex.url.Scheme != "https") {
    return Error(fmt::format("{}: unsupported protocol scheme {}", op, Quote(ex.url.Scheme)),
                 ErrorKind::kInvalid);
  }

  std::string key = PoolKey(s, ex.url);
  std::unique_ptr<Transfer> t = shared_->pool.Take(key);
  if (!t->multi || !t->easy) return Error(fmt::format("{}: cannot create a curl handle", op));
  t->key = std::move(key);
  t->ResetExchange();
  curl_easy_reset(t->easy);

  SetProtocol(*t);
  SetTarget(*t, s, ex);
  SetLimits(t->easy, s, ex);
  SetProxy(*t, s, ex);
  SetTls(t->easy, s);
  SetMethod(*t, ex);

  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK)
    return Error(fmt::format("{}: cannot start transfer", op));
  t->attached = true;
  return AwaitHead(shared_, std::move(t), ex, std::move(op));
}

Result<std::unique_ptr<ClientResponse>> Transport::RoundTrip(Exchange ex) {
  const URL initial = ex.url;
  for (int redirects = 0;; redirects++) {
    FW_ASSIGN_OR_RETURN(std::unique_ptr<ClientResponse> resp, Send(ex));
    const RawResponse& head = *resp->Raw();
    if (shared_->settings.no_redirect || !IsRedirect(head.StatusCode)) return resp;
    std::string_view location = head.Headers.Get("Location");
    if (location.empty()) return resp;
    std::string op = RequestOp(ex.method, ex.url);
    if (redirects + 1 > kMaxRedirects) {
      (void)resp->Close();  // the redirect error below is what the caller needs
      return Error(fmt::format("{}: stopped after {} redirects", op, kMaxRedirects), ErrorKind::kIo);
    }
    Result<URL> ref = URL::Parse(location);
    if (!ref.ok()) {
      (void)resp->Close();  // the location error below is what the caller needs
      return Error(
          fmt::format("{}: failed to parse Location header {}: {}", op, Quote(location), ref.error()),
          ErrorKind::kInvalid);
    }
    URL next = ex.url.ResolveReference(*ref);
    if (shared_->settings.same_host_redirects_only && CanonicalAddr(next) != CanonicalAddr(initial)) {
      // Neither followed nor read: what a target sends along with it is not for anyone here.
      (void)resp->Close();
      return Error::Http(fmt::format("{}: redirect to another address {} is not followed", op, CanonicalAddr(next)),
                         head.StatusCode, "");
    }

    // The body cannot be sent again: the redirect answer is the answer.
    if (!ToNextHop(ex, head.StatusCode, initial, std::move(next))) return resp;

    // Read a little of the redirect's body so its connection can carry the next hop.
    if (Result<Reader*> body = resp->BodyReader(); body.ok() && *body)
      (void)ReadAtMost(**body, kMaxRedirectDrain);  // only to reuse the connection; failing costs a new one
    (void)resp->Close();                            // the next hop's outcome is what counts
  }
}

}  // namespace fernwick::core::http
