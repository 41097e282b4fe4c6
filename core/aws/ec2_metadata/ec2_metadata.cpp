/*
 * Fetches named values over HTTP, one GET after another through a single client, and returns the
 * trimmed bodies under their names. A base URL that does not parse or a client that cannot be made
 * fails the whole call. A field that fails is logged and left out, so a successful result may lack
 * names or be empty.
 */
#include "core/aws/ec2_metadata/ec2_metadata.h"

#include "core/http/client.h"
#include "core/log/log.h"
#include "core/strings.h"

namespace fernwick::core::aws::ec2_metadata {
namespace {

Result<std::string> retrieve(http::Client& client, const std::string& path) {
  Result<http::URL> url = http::URL::Parse(path);
  if (!url.ok()) return url.error();
  http::ClientRequest request;
  request.Method = "GET";
  request.Url = *url;
  Result<std::unique_ptr<http::ClientResponse>> response = client.Do(request);
  if (!response.ok()) return response.error();
  Result<std::string> body = (*response)->BodyText();
  // Closed before the body's error is looked at, so a failed read still closes the response. A
  // failed close is only logged and does not discard the body.
  if (Error err = (*response)->Close(); !err.ok()) log::Warn().Printf("failed to close. {}", err);
  if (!body.ok()) return body.error();
  return std::string(TrimSpace(*body));
}

}  // namespace

Result<std::map<std::string, std::string>> Retrieve(std::string_view base_url,
                                                    const std::map<std::string, std::string>& fields) {
  Result<http::URL> url = http::URL::Parse(base_url);
  if (!url.ok()) return url.error();
  std::map<std::string, std::string> values;
  // With nothing to fetch no client is made, though a bad base URL has already been reported.
  if (fields.empty()) return values;
  http::ClientConfiguration configuration;
  configuration.Url = *url;
  configuration.DefaultTimeout = std::chrono::milliseconds(200);
  Result<std::shared_ptr<http::Client>> client = http::NewClient(configuration);
  if (!client.ok()) return client.error();
  for (const auto& [name, path] : fields) {
    Result<std::string> value = retrieve(**client, path);
    if (!value.ok()) {
      log::Info().Printf("failed to retrieve {}. {}", path, value.error());
      continue;
    }
    values[name] = std::move(*value);
  }
  return values;
}

}  // namespace fernwick::core::aws::ec2_metadata
