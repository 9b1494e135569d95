// A loopback web host over HTTPS with a certificate made when the test runs
// (tests/support/https_standin.py), and the file that makes curl trust it.
#pragma once

#include "host/json.hpp"
#include "host/process.hpp"
#include "host/runtime.hpp"
#include "support/standin_output.hpp"
#include "support/temp_files.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::test {

#ifndef KIV_TEST_SUPPORT_DIR
#define KIV_TEST_SUPPORT_DIR "tests/support"
#endif

// Runs a program to its end, or to `limit`; what it said.
inline host::RunResult run_to_end(const std::string& program, std::vector<std::string> args,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  host::Runtime runtime;
  std::promise<host::RunResult> result;
  runtime.start([](std::promise<host::RunResult>& result, std::filesystem::path program, std::vector<std::string> args,
                   std::chrono::seconds limit) -> host::Task<void> {
    result.set_value(co_await host::run(std::move(program), std::move(args), limit));
  }(result, host::find_program(program).value_or(program), std::move(args), limit));
  return result.get_future().get();
}

// A self-signed certificate for 127.0.0.1 and localhost, with its key, made in `dir`.
struct TestCertificate {
  std::filesystem::path certificate, key;

  explicit TestCertificate(const std::filesystem::path& dir)
      : certificate(dir / "certificate.pem"), key(dir / "key.pem") {
    std::filesystem::create_directories(dir);
    const host::RunResult made = run_to_end(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                    key.string(), "-out", certificate.string()});
    if (!made.ok) throw std::runtime_error("openssl could not make a test certificate: " + made.text);
  }
};

// Serves the files under `root` over HTTPS (and plain HTTP, for redirects to it). See the
// script for the paths that truncate or redirect.
class HttpsStandin {
 public:
  explicit HttpsStandin(std::filesystem::path root)
      : root_(std::move(root)), tls_(root_.parent_path() / (root_.filename().string() + "-tls")) {
    std::filesystem::create_directories(root_);
    log_ = tls_.certificate.parent_path() / "requests.log";
    host::SpawnOptions options;
    options.program = host::find_program("python3").value_or("/usr/bin/python3");
    options.args = {std::string(KIV_TEST_SUPPORT_DIR) + "/https_standin.py",
                    "--root",
                    root_.string(),
                    "--cert",
                    tls_.certificate.string(),
                    "--key",
                    tls_.key.string(),
                    "--log",
                    log_.string()};
    options.out = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start the HTTPS stand-in: " + started.error().message);
    child_ = std::move(*started);
    const std::string line = read_line(child_->stdout_pipe().get());
    if (std::sscanf(line.c_str(), "%d %d", &https_port_, &http_port_) != 2) {
      throw std::runtime_error("the HTTPS stand-in did not start");
    }
  }

  // "https://127.0.0.1:<port>", followed by "/<mode>" when a mode is given.
  std::string base(const std::string& mode = "") const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + (mode.empty() ? "" : "/" + mode);
  }
  const std::filesystem::path& root() const { return root_; }
  // The certificate, for CURL_CA_BUNDLE.
  const std::filesystem::path& certificate() const { return tls_.certificate; }

  // Every request so far: {"scheme": "https" or "http", "path": …}.
  std::vector<host::Json> requests() const { return read_json_lines(log_); }

 private:
  std::filesystem::path root_;
  TestCertificate tls_;
  std::filesystem::path log_;
  std::unique_ptr<host::ChildProcess> child_;
  int https_port_ = 0, http_port_ = 0;
};

}  // namespace kiv::test
