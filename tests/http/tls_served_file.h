// A TLS nginx of a suite's own serving one file of random bytes as
// /file.bin, for the HTTP client's suites that fetch over TLS. A suite
// derives from it beside its client fixture, calls Serve in
// SetUpTestSuite and Unserve in TearDownTestSuite, and asserts Ready() in
// SetUp. The state is the running suite's: suites of one binary run one
// after another.
#ifndef QUENDAL_TESTS_HTTP_TLS_SERVED_FILE_H
#define QUENDAL_TESTS_HTTP_TLS_SERVED_FILE_H

#include <gtest/gtest.h>

#include <string>

#include "support/http_peers.h"
#include "support/tls_peers.h"

namespace qdtest {

class TlsServedFile {
 protected:
  // size random bytes from seed; nginx also listens on [::1] with ipv6.
  static void Serve(size_t size, unsigned seed, bool ipv6 = false) {
    files_ = new TempFolder();
    file_ = new std::string(RandomBytes(size, seed));
    WriteFileBytes(files_->Path("file.bin"), *file_);
    nginx_ = new TlsNginx(files_->path(), 1, ipv6);
  }
  static void Unserve() {
    delete nginx_;
    nginx_ = nullptr;
    delete file_;
    file_ = nullptr;
    delete files_;
    files_ = nullptr;
  }
  // The test certificates exist and nginx runs.
  static ::testing::AssertionResult Ready() {
    if (!SharedCertificates().ok())
      return ::testing::AssertionFailure() << SharedCertificates().error();
    if (!nginx_ || !nginx_->started())
      return ::testing::AssertionFailure() << (nginx_ ? nginx_->error() : "no nginx");
    return ::testing::AssertionSuccess();
  }

  static inline TempFolder* files_ = nullptr;
  static inline std::string* file_ = nullptr;
  static inline TlsNginx* nginx_ = nullptr;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_HTTP_TLS_SERVED_FILE_H
