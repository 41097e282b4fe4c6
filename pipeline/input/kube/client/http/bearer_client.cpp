#include "pipeline/input/kube/client/http/bearer_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log/log.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

// Token files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxTokenFile = 1 << 20;

core::Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno(fmt::format("open {}", path), errno);
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Error::FromErrno(fmt::format("read {}", path), err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTokenFile) {
      ::close(fd);
      return core::Errorf(core::ErrorKind::kInvalid, "{} is too large for a token", path);
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

core::Result<std::string> ReadToken(const std::string& path) {
  FW_ASSIGN_OR_RETURN(std::string token, ReadSmallFile(path));
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  for (char c : token) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      // The message never quotes the token.
      return core::Errorf(core::ErrorKind::kInvalid, "token in {} holds a control character", path);
    }
  }
  return token;
}

namespace {

core::Result<std::shared_ptr<core::http::Client>> ClientWithToken(core::http::ClientConfiguration conf,
                                                                 const std::string& token) {
  conf.Headers.Set("Authorization", "Bearer " + token);
  return core::http::NewClient(conf);
}

}  // namespace

BearerClient::BearerClient(core::http::ClientConfiguration base, std::string token_path, std::string token,
                           std::shared_ptr<core::http::Client> client)
    : base_(std::move(base)), token_path_(std::move(token_path)), token_(std::move(token)),
      client_(std::move(client)) {}

core::Result<std::shared_ptr<BearerClient>> BearerClient::New(core::http::ClientConfiguration base,
                                                             std::string token_path) {
  FW_ASSIGN_OR_RETURN(std::string token, ReadToken(token_path));
  FW_ASSIGN_OR_RETURN(std::shared_ptr<core::http::Client> client, ClientWithToken(base, token));
  return std::shared_ptr<BearerClient>(
      new BearerClient(std::move(base), std::move(token_path), std::move(token), std::move(client)));
}

std::pair<std::shared_ptr<core::http::Client>, std::string> BearerClient::Current() const {
  core::MutexLock lock(mu_);
  return {client_, token_};
}

core::http::ClientConfiguration BearerClient::Configuration() const { return Current().first->Configuration(); }

bool BearerClient::Refresh(const std::string& used) {
  core::MutexLock lock(mu_);
  if (token_ != used) return true;  // another request has already taken the new token
  core::Result<std::string> token = ReadToken(token_path_);
  if (!token.ok()) {
    core::log::Warn().Printf("failed to read the token again. {}", token.error());
    return false;
  }
  if (*token == used) return false;
  core::Result<std::shared_ptr<core::http::Client>> client = ClientWithToken(base_, *token);
  if (!client.ok()) {
    core::log::Warn().Printf("failed to create the client for the new token. {}", client.error());
    return false;
  }
  core::log::Info().Printf("using the token rotated in {}", token_path_);
  token_ = std::move(*token);
  client_ = std::move(*client);
  return true;
}

core::Result<std::unique_ptr<core::http::ClientResponse>> BearerClient::Do(const core::http::ClientRequest& request) {
  auto [client, token] = Current();
  core::Result<std::unique_ptr<core::http::ClientResponse>> resp = client->Do(request);
  if (resp.ok() || resp.error().http_status() != 401 || request.Body != nullptr) return resp;
  if (!Refresh(token)) return resp;
  return Current().first->Do(request);
}

}  // namespace fernwick::pipeline::input::kube::client::http
