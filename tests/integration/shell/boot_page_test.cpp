// The boot page against a web client that takes the connection and never answers: the probe
// gives up after its time limit (shortened here), shows "Can't reach KIV." and Retry while the
// cube goes on turning, and Retry hands over once the server answers.
#include "support/shell_app_fixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

constexpr const char* kShippedLimit = "var probeLimitMs = 30000;";

// A web server on loopback that at first only listens: the kernel completes each connection, and
// nothing is ever read or answered. Once told to answer, it serves every request with a small page.
class SilentServer {
 public:
  SilentServer() {
    auto listener = listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~SilentServer() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether a connection waits, unanswered, to be taken.
  bool has_waiting_connection() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }

  void start_answering() {
    server_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) != 1) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const std::string request = read_request_head(client);
        if (!request.empty()) {
          const std::string body = "<!doctype html><title>web client</title><p>answered</p>";
          std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
          if (request.rfind("HEAD ", 0) != 0) response += body;
          if (::write(client, response.data(), response.size()) < 0) {
            // The page gave up on this one; the next request comes on a new connection.
          }
        }
        ::close(client);
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

class BootPageTest : public ShellAppTest {
 protected:
  // The silent server plays the web client: the boot page hands over to it, and web-client
  // windows keep to its origin.
  std::string web_client_base() const override { return server_.origin(); }
  std::string boot_page_base(const std::string&) override { return server_.origin(); }
  void edit_boot_page(std::string& page) override {
    auto at = page.find(kShippedLimit);
    ASSERT_NE(at, std::string::npos) << "the boot page has no probe time limit";
    page.replace(at, std::string(kShippedLimit).size(), "var probeLimitMs = 1500;");
  }

  bool error_line_shown(host::WebWindow& window) {
    auto shown = run_js(window.web_view(), "return !document.getElementById('error').hidden;");
    return shown && (*shown)["value"] == true;
  }

  SilentServer server_;
};

TEST_F(BootPageTest, AServerThatNeverAnswersGetsRetryAfterTheTimeLimit) {
  start();
  auto main = kiv_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(pump_until([&] { return error_line_shown(*main); }, 60s)) << "the probe never gave up";
  // The probe reached the server and waited: this was the time limit, not a refused connection.
  EXPECT_TRUE(server_.has_waiting_connection());
  auto line = run_js(main->web_view(), "return document.getElementById('error').textContent;");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["value"], "Can't reach KIV.Retry");
  EXPECT_EQ(main->url(), "kivapp://localhost/index.html");

  // The cube goes on turning for as long as the page waits for the user.
  const char* cube_pose = "return getComputedStyle(document.querySelector('.cube')).transform;";
  auto pose = run_js(main->web_view(), cube_pose);
  ASSERT_TRUE(pose);
  EXPECT_TRUE(pump_until([&] { return run_js(main->web_view(), cube_pose) != pose; }, 60s)) << "the cube stood still";

  // Retry once the server answers: the window moves on to the web client.
  server_.start_answering();
  ASSERT_TRUE(run_js(main->web_view(), "document.getElementById('retry').click(); return null;"));
  const std::string target = server_.origin() + "/app";
  EXPECT_TRUE(pump_until([&] { return main->url() == target && !webkit_web_view_is_loading(main->web_view()); }, 60s))
      << main->url().value_or("");
}

}  // namespace
}  // namespace kiv::test
