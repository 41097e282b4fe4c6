// TLS with a CA made by the test: trust, server names and client certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/http/client.h"
#include "core/log/log.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace fernwick::core::http {
namespace {

using ::fernwick::testing::HttpAnswer;
using ::fernwick::testing::HttpServer;
using ::fernwick::testing::TempDir;
using ::fernwick::testing::TestCA;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Members are built in declaration order, so dir must stay above ca: the authority is handed
// dir.path() during its own construction, and it is destroyed before dir.
class ClientTls : public ::testing::Test {
 protected:
  TempDir dir;
  TestCA ca{dir.path()};

  // Returns a fresh configuration that trusts the test authority and leaves the other fields at
  // their defaults, so a test can change just the field it is about.
  ClientConfiguration Conf(const HttpServer& server) {
    ClientConfiguration conf;
    conf.Url = URL::Parse(server.url()).value();
    conf.CAPath = ca.ca_file();
    return conf;
  }

  // Builds a new client on each call. A failure in NewClient and one in Do come back through the
  // same Result, so a test that must tell them apart calls NewClient itself.
  static Result<std::unique_ptr<ClientResponse>> Fetch(const ClientConfiguration& conf) {
    FW_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, NewClient(conf));
    ClientRequest req;
    req.Url = URL::Parse("/info").value();
    return client->Do(req);
  }
};

TEST_F(ClientTls, TrustsOnlyTheConfiguredAuthority) {
  HttpServer server({.tls = ca.IssueServer("server")});
  server.Answer("/info", HttpAnswer::Json(200, "{}"));

  auto resp = Fetch(Conf(server));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->Raw()->StatusCode, 200);

  TempDir other_dir;
  TestCA other(other_dir.path(), "another CA");
  ClientConfiguration wrong = Conf(server);
  wrong.CAPath = other.ca_file();
  Error err = Fetch(wrong).error();
  EXPECT_TRUE(err.Is(ErrorKind::kIo)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("certificate"));

  ClientConfiguration system_trust = Conf(server);
  system_trust.CAPath.clear();
  EXPECT_FALSE(Fetch(system_trust).ok()) << "the test CA is no system authority";

  // The CA path still points at the wrong authority, so success here must come from Insecure
  // alone.
  wrong.Insecure = true;
  EXPECT_TRUE(Fetch(wrong).ok());
  // Of the four fetches, the first and the insecure one count; the two refused ones must not have
  // reached the server as requests.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ClientTls, CAFileProblems) {
  HttpServer server({.tls = ca.IssueServer("server")});
  server.Answer("/info", HttpAnswer::Json(200, "{}"));

  ClientConfiguration missing = Conf(server);
  missing.CAPath = dir.Path("missing.pem");
  // A missing file already fails the construction of the client, and the error must name the path.
  EXPECT_THAT(NewClient(missing).error().message(), HasSubstr("missing.pem"));

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before NewClient reads it.
  std::ofstream(dir.Path("empty.pem")) << "not a certificate\n";
  ClientConfiguration empty = Conf(server);
  empty.CAPath = dir.Path("empty.pem");
  CaptureStderr();
  auto client = NewClient(empty);
  std::string err = GetCapturedStderr();
  // Unlike a missing file, a readable one without certificates only warns; the failure shows up
  // later, in the fetch.
  ASSERT_TRUE(client.ok());
  EXPECT_THAT(err, HasSubstr("no certificates found in " + dir.Path("empty.pem")));
  EXPECT_FALSE(Fetch(empty).ok()) << "an empty trust pool trusts nobody";
}

TEST_F(ClientTls, ServerNameFromConfiguration) {
  // The certificate names the service, not the address the client dials.
  HttpServer server({.tls = ca.IssueServer("hec", {"hec.fernwick.test"}, {})});
  server.Answer("/info", HttpAnswer::Json(200, "{}"));

  EXPECT_FALSE(Fetch(Conf(server)).ok());
  ClientConfiguration named = Conf(server);
  named.CAName = "hec.fernwick.test";
  for (int i = 0; i < 2; i++) {
    auto resp = Fetch(named);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    ASSERT_TRUE((*resp)->BodyDiscard().ok());
  }
  auto reqs = server.requests();
  // The fetch refused before the loop left no request, so the count covers just the two rounds.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Host"), fmt::format("127.0.0.1:{}", server.port())) << "the URL's host";
  // A name the certificate lacks must fail, which shows that CAName replaces the name to check and
  // does not switch the check off.
  named.CAName = "other.fernwick.test";
  EXPECT_FALSE(Fetch(named).ok());
}

TEST_F(ClientTls, ClientCertificate) {
  HttpServer server({.tls = ca.IssueServer("server"), .client_ca_file = ca.ca_file()});
  server.Answer("/info", HttpAnswer::Json(200, "{}"));
  testing::KeyPair collector = ca.IssueClient("collector");

  ClientConfiguration with = Conf(server);
  with.ClientCertPath = collector.cert_file;
  with.ClientKeyPath = collector.key_file;
  auto resp = Fetch(with);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].client_name, "collector");

  EXPECT_FALSE(Fetch(Conf(server)).ok()) << "the server demands a certificate";

  // A pair that cannot be used only warns, and the client goes on without a certificate.
  ClientConfiguration mismatched = with;
  // The certificate of one pair is joined with the key of another, so both files exist but do not
  // belong together.
  mismatched.ClientKeyPath = ca.IssueClient("other").key_file;
  CaptureStderr();
  auto client = NewClient(mismatched);
  std::string warning = GetCapturedStderr();
  ASSERT_TRUE(client.ok());
  EXPECT_THAT(warning, HasSubstr(fmt::format("cannot read client cert from cert={}, key={}. ",
                                             with.ClientCertPath, mismatched.ClientKeyPath)));
  EXPECT_FALSE(Fetch(mismatched).ok());
}

}  // namespace
}  // namespace fernwick::core::http
