// TestCA: a certificate authority made at test time, and certificates it signs, written as PEM files.
//
//   testing::TempDir dir;
//   testing::TestCA ca(dir.path());                      // dir/ca.pem
//   testing::KeyPair server = ca.IssueServer("server");  // for localhost and 127.0.0.1
//   testing::KeyPair client = ca.IssueClient("collector");
//   HttpServer https({.tls = server, .client_ca_file = ca.ca_file()});
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fernwick::testing {

struct KeyPair {
  std::string cert_file;
  std::string key_file;
};

class TestCA {
 public:
  // Makes the authority's key and certificate; files go to dir (which must exist).
  explicit TestCA(std::string dir, std::string name = "fernwick test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& ca_file() const { return ca_file_; }

  // A server certificate for the DNS names and IP addresses given (files <name>.pem, <name>-key.pem).
  KeyPair IssueServer(const std::string& name, const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {"127.0.0.1", "::1"});
  // A client certificate whose subject common name is `common_name`.
  KeyPair IssueClient(const std::string& common_name);

 private:
  KeyPair Issue(const std::string& name, const char* usage, const std::string& alt_names);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string ca_file_;
};

}  // namespace fernwick::testing
