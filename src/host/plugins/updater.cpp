#include "host/plugins/updater.hpp"

#include "host/errors.hpp"
#include "host/gobject.hpp"
#include "host/process.hpp"
#include "plugins/updater_feed.hpp"
#include "plugins/updater_install.hpp"
#include "plugins/updater_minisign.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kiv::host {
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- Arguments --------------------------------------------------------------------------------

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Extra request headers from the page: a map of texts. A name that is not an HTTP token or a
// value with a line break is refused, so no page can smuggle a header or a request in.
Headers read_headers(const CommandCall& call) {
  auto value = call.optional_arg<Json>("headers");
  Headers headers;
  if (!value) return headers;
  if (!value->is_object()) detail::throw_type_error(*value, "a map of header texts", "headers", call.command());
  for (const auto& [name, text] : value->items()) {
    if (!text.is_string()) detail::throw_type_error(text, "a header text", "headers", call.command());
    const auto& line = text.get_ref<const std::string&>();
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      throw ArgumentError("headers", call.command(), "invalid header name \"" + name + "\"");
    }
    if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos) {
      throw ArgumentError("headers", call.command(), "invalid value for header \"" + name + "\"");
    }
    headers.emplace_back(name, line);
  }
  return headers;
}

// ---- HTTP with libsoup, on a thread of its own ------------------------------------------------

struct RequestOptions {
  std::string what;       // "the release feed", "the release download": names it in errors
  std::string endpoint;   // the configured feed address, which decides whether http is allowed
  Headers headers;
  unsigned timeout_seconds = 30;
  bool decode_content = true;
  int max_redirects = 5;
  std::optional<fs::path> tls_ca_file;
  std::string user_agent;
};

// An answered request: its status and the body as a stream.
struct Response {
  GObjectPtr<SoupSession> session;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GInputStream> body;
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
};

// Sends a GET, following redirects by hand so that each hop's address passes the same check
// as the first (an https feed never hands us to a plain-http address).
Response open_request(std::string url, const RequestOptions& options) {
  Response response;
  response.session.reset(soup_session_new_with_options("timeout", options.timeout_seconds, "user-agent",
                                                       options.user_agent.c_str(), nullptr));
  if (!options.decode_content) soup_session_remove_feature_by_type(response.session.get(), SOUP_TYPE_CONTENT_DECODER);
  if (options.tls_ca_file) {
    GErrorPtr error;
    auto database = adopt(g_tls_file_database_new(options.tls_ca_file->c_str(), error.out()));
    if (!database) throw CommandError(std::string("cannot read the TLS certificates: ") + error.message());
    soup_session_set_tls_database(response.session.get(), database.get());
  }
  for (int hop = 0;; ++hop) {
    if (auto allowed = check_release_url(url, options.endpoint); !allowed) {
      throw CommandError("cannot fetch " + options.what + ": " + allowed.error().message);
    }
    response.message.reset(soup_message_new("GET", url.c_str()));
    if (!response.message) throw CommandError("cannot fetch " + options.what + ": not a valid address: " + url);
    soup_message_set_flags(response.message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(response.message.get());
    for (const auto& [name, value] : options.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    GErrorPtr error;
    response.body.reset(soup_session_send(response.session.get(), response.message.get(), nullptr, error.out()));
    if (!response.body) throw CommandError("cannot reach " + options.what + ": " + error.message());
    response.status = soup_message_get_status(response.message.get());
    SoupMessageHeaders* answer = soup_message_get_response_headers(response.message.get());
    const char* location = soup_message_headers_get_one(answer, "Location");
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    if (!redirect || !location) {
      if (soup_message_headers_get_encoding(answer) == SOUP_ENCODING_CONTENT_LENGTH) {
        response.content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(answer));
      }
      return response;
    }
    if (hop >= options.max_redirects) throw CommandError("cannot fetch " + options.what + ": too many redirects");
    GUriPtr next(g_uri_parse_relative(soup_message_get_uri(response.message.get()), location,
                                      static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!next) throw CommandError("cannot fetch " + options.what + ": a redirect to an invalid address");
    url = GCharPtr(g_uri_to_string(next.get())).get();
    g_input_stream_close(response.body.get(), nullptr, nullptr);
  }
}

// Reads up to `buffer.size()` bytes; 0 at the end. Throws on a failed read.
std::size_t read_some(const Response& response, std::vector<char>& buffer, const std::string& what) {
  GErrorPtr error;
  gssize n = g_input_stream_read(response.body.get(), buffer.data(), buffer.size(), nullptr, error.out());
  if (n < 0) throw CommandError(what + " failed: " + error.message());
  return static_cast<std::size_t>(n);
}

// ---- Plugin state -------------------------------------------------------------------------------

struct Update {
  FeedRelease release;
  std::string endpoint;  // the feed address it came from
  std::optional<fs::path> artifact;  // the verified archive, once downloaded
  bool installed = false;
};

struct Updater {
  UpdaterOptions options;
  fs::path executable;
  std::string executable_error;

  std::mutex mutex;  // guards what follows; never held across co_await
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, Update> updates;
  std::optional<fs::path> work_dir;

  AsyncMutex install_lock;

  ~Updater() {
    if (work_dir) remove_tree(*work_dir);
  }

  Update find(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto it = updates.find(id);
    if (it == updates.end()) throw CommandError("no update with id " + std::to_string(id) + ": check for updates first");
    return it->second;
  }

  // A new file for a download in our private folder (made on first use).
  std::pair<fs::path, Fd> new_download_file() {
    std::lock_guard lock(mutex);
    if (!work_dir) {
      std::string pattern = (fs::temp_directory_path() / "kiv-desktop-update-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw CommandError("cannot store the download: " + os_error_text(errno));
      work_dir = pattern;
    }
    std::string pattern = (*work_dir / "release-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw CommandError("cannot store the download: " + os_error_text(errno));
    return {fs::path(pattern), Fd(fd)};
  }

  void set_artifact(std::uint32_t id, fs::path file) {
    std::lock_guard lock(mutex);
    auto& update = updates.at(id);
    if (update.artifact) remove_file(*update.artifact);
    update.artifact = std::move(file);
  }

  void mark_installed(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto& update = updates.at(id);
    if (update.artifact) remove_file(*update.artifact);
    update.artifact.reset();
    update.installed = true;
  }

  void discard(const fs::path& file) {
    std::lock_guard lock(mutex);
    remove_file(file);
  }

 private:
  // Removes a download, and our folder with it once it is empty: the program may end (after
  // a restart) without this object being destroyed.
  void remove_file(const fs::path& file) {
    ::unlink(file.c_str());
    if (work_dir && ::rmdir(work_dir->c_str()) == 0) work_dir.reset();
  }
};

std::string user_agent(const AppHost& app) { return "kiv-desktop/" + app.context().version; }

std::string platform_of(const UpdaterOptions& options) {
  return options.target + "-" + (options.arch.empty() ? current_arch() : options.arch);
}

MinisignPublicKey update_key(const AppHost& app) {
  auto key = parse_minisign_public_key(app.context().updater_pubkey);
  if (!key) throw CommandError(key.error().message);
  return *key;
}

// ---- check --------------------------------------------------------------------------------------

struct FeedAnswer {
  bool no_content = false;
  std::string body;
  std::string endpoint;
};

FeedAnswer fetch_feed(const std::vector<std::string>& endpoints, RequestOptions options, std::size_t max_bytes) {
  std::string last_error = "no release feed is configured";
  for (const auto& endpoint : endpoints) {
    try {
      options.endpoint = endpoint;
      Response response = open_request(endpoint, options);
      if (response.status == SOUP_STATUS_NO_CONTENT) return {true, {}, endpoint};
      if (response.status != SOUP_STATUS_OK) {
        throw CommandError("the release feed answered HTTP " + std::to_string(response.status));
      }
      std::string body;
      std::vector<char> buffer(16 * 1024);
      while (std::size_t n = read_some(response, buffer, "reading the release feed")) {
        body.append(buffer.data(), n);
        if (body.size() > max_bytes) throw CommandError("the release feed's answer is too long");
      }
      return {false, std::move(body), endpoint};
    } catch (const CommandError& error) {
      last_error = error.what();
    }
  }
  throw CommandError(last_error);
}

Task<FeedAnswer> fetch_feed_off_pool(std::vector<std::string> endpoints, RequestOptions options, std::size_t max_bytes) {
  return run_blocking([endpoints = std::move(endpoints), options = std::move(options), max_bytes]() {
    return fetch_feed(endpoints, options, max_bytes);
  });
}

// The page's view of the feed's answer: null when there is nothing newer for us.
Json describe_update(Updater& updater, const HostContext& context, const std::string& platform, const FeedAnswer& answer) {
  if (answer.no_content) return nullptr;
  auto version = feed_version(answer.body);
  if (!version) throw CommandError(version.error().message);
  auto order = updater.options.compare_versions(*version, context.version);
  if (!order) throw CommandError("the release feed's version is not a semantic version: \"" + *version + "\"");
  if (*order != std::strong_ordering::greater) return nullptr;

  auto release = parse_feed(answer.body, platform);
  if (!release) throw CommandError(release.error().message);
  if (auto allowed = check_release_url(release->url, answer.endpoint); !allowed) {
    throw CommandError("the release's address is refused: " + allowed.error().message);
  }
  if (auto signature = parse_minisign_signature(release->signature); !signature) {
    throw CommandError(signature.error().message);
  }

  Json result = Json::object();
  result["version"] = release->version;
  result["currentVersion"] = context.version;
  result["date"] = release->pub_date ? Json(*release->pub_date) : Json(nullptr);
  result["notes"] = release->notes ? Json(*release->notes) : Json(nullptr);
  std::lock_guard lock(updater.mutex);
  const std::uint32_t id = updater.next_id++;
  result["id"] = id;
  updater.updates.emplace(id, Update{std::move(*release), answer.endpoint, std::nullopt, false});
  return result;
}

Task<Json> check(std::shared_ptr<Updater> updater, AppHost app, CommandCall call) {
  const UpdaterOptions& options = updater->options;
  Headers headers = read_headers(call);
  auto timeout = call.optional_arg<std::uint64_t>("timeout");
  update_key(app);  // a build without a usable key offers no update it could not accept
  if (!options.compare_versions) throw CommandError("the updater cannot compare versions");

  const auto& context = app.context();
  const std::string platform = platform_of(options);
  const std::string arch = platform.substr(options.target.size() + 1);
  std::vector<std::string> endpoints;
  for (const auto& endpoint_template : context.updater_endpoints) {
    endpoints.push_back(fill_endpoint(endpoint_template, options.target, arch, context.version));
  }
  RequestOptions request;
  request.what = "the release feed";
  request.headers = std::move(headers);
  request.headers.emplace_back("Accept", "application/json");
  const auto timeout_ms = timeout ? *timeout : static_cast<std::uint64_t>(options.limits.check_timeout.count());
  request.timeout_seconds = static_cast<unsigned>(std::clamp<std::uint64_t>((timeout_ms + 999) / 1000, 1, 24 * 3600));
  request.max_redirects = options.limits.max_redirects;
  request.tls_ca_file = options.tls_ca_file;
  request.user_agent = user_agent(app);
  FeedAnswer answer = co_await fetch_feed_off_pool(std::move(endpoints), std::move(request), options.limits.max_feed_bytes);
  co_return describe_update(*updater, context, platform, answer);
}

// ---- download -----------------------------------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError("cannot store the download: " + os_error_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Streams the archive into a file of our own while checking its signature. Returns the file
// only when every byte arrived and the signature verifies; nothing of it is kept otherwise.
fs::path download_release(std::shared_ptr<Updater> updater, AppHost app, std::string window_label, Update update,
                          Headers headers) {
  const UpdaterOptions& options = updater->options;
  auto signature = parse_minisign_signature(update.release.signature);
  if (!signature) throw CommandError(signature.error().message);
  MinisignVerifier verifier(update_key(app), std::move(*signature));

  auto emit = [&](const Json& payload) {
    if (options.emit) {
      options.emit(app, window_label, payload);
    } else {
      app.emit_to(window_label, kUpdaterDownloadEvent, payload);
    }
  };

  RequestOptions request;
  request.what = "the release download";
  request.endpoint = update.endpoint;
  request.headers = std::move(headers);
  request.timeout_seconds = static_cast<unsigned>(std::max<std::int64_t>(1, options.limits.download_idle_timeout.count()));
  request.decode_content = false;  // the signature covers the bytes as published
  request.max_redirects = options.limits.max_redirects;
  request.tls_ca_file = options.tls_ca_file;
  request.user_agent = user_agent(app);
  Response response = open_request(update.release.url, request);
  if (response.status != SOUP_STATUS_OK) {
    throw CommandError("the release download answered HTTP " + std::to_string(response.status));
  }
  const std::uint64_t limit = options.limits.max_release_bytes;
  if (response.content_length && *response.content_length > limit) {
    throw CommandError("the release is larger than the limit of " + std::to_string(limit) + " bytes");
  }

  auto [path, file] = updater->new_download_file();
  try {
    emit({{"event", "Started"},
          {"data", {{"contentLength", response.content_length ? Json(*response.content_length) : Json(nullptr)}}}});
    std::vector<char> buffer(options.limits.chunk_bytes);
    std::uint64_t received = 0;
    while (std::size_t n = read_some(response, buffer, "the release download")) {
      received += n;
      if (received > limit) throw CommandError("the release is larger than the limit of " + std::to_string(limit) + " bytes");
      write_all(file.get(), buffer.data(), n);
      verifier.update(std::string_view(buffer.data(), n));
      emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    }
    if (response.content_length && received != *response.content_length) {
      throw CommandError("the release download ended early: got " + std::to_string(received) + " of " +
                         std::to_string(*response.content_length) + " bytes");
    }
    emit({{"event", "Finished"}});
    if (auto verified = verifier.finish(); !verified) throw CommandError(verified.error().message);
  } catch (...) {
    updater->discard(path);
    throw;
  }
  return path;
}

Task<fs::path> download_off_pool(std::shared_ptr<Updater> updater, AppHost app, std::string window_label, Update update,
                                 Headers headers) {
  return run_blocking([updater = std::move(updater), app = std::move(app), window_label = std::move(window_label),
                       update = std::move(update), headers = std::move(headers)]() {
    return download_release(updater, app, window_label, update, headers);
  });
}


// ---- install ------------------------------------------------------------------------------------

Task<std::string> read_all_off_pool(std::shared_ptr<Fd> pipe) {
  return run_blocking([pipe = std::move(pipe)]() {
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(pipe->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() < 64 * 1024) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  });
}

// Unpacks the archive into `into` with tar. Fails with tar's own words.
Task<void> unpack(const fs::path& archive, const fs::path& into) {
  auto tar = find_program("tar");
  if (!tar) throw CommandError("cannot unpack the release: tar is not installed");
  SpawnOptions spawn;
  spawn.program = *tar;
  spawn.args = {"--extract", "--gzip", "--file", archive.string(), "--directory", into.string(), "--no-same-owner"};
  spawn.out = Stdio::Null;
  spawn.err = Stdio::Pipe;
  spawn.kill_on_drop = true;
  auto started = ChildProcess::spawn(spawn);
  if (!started) throw CommandError("cannot unpack the release: " + started.error().message);
  std::unique_ptr<ChildProcess> child = std::move(*started);
  auto pipe = std::make_shared<Fd>(std::move(child->stderr_pipe()));
  std::string complaint = co_await read_all_off_pool(pipe);
  int status = co_await child->wait();
  if (status != 0) {
    while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == '\r')) complaint.pop_back();
    throw CommandError("cannot unpack the release: " +
                       (complaint.empty() ? "tar ended with status " + std::to_string(status) : complaint));
  }
}

Task<void> install(std::shared_ptr<Updater> updater, std::uint32_t id) {
  Update update = updater->find(id);
  if (update.installed) throw CommandError("the update " + std::to_string(id) + " is installed already");
  if (!update.artifact) throw CommandError("the update " + std::to_string(id) + " has not been downloaded");
  if (!updater->executable_error.empty()) throw CommandError(updater->executable_error);
  auto tree = find_install_tree(updater->executable);
  if (!tree) throw CommandError(tree.error().message);

  auto guard = co_await updater->install_lock.lock();
  auto staging = make_staging_dir(*tree);
  if (!staging) throw CommandError("cannot install the update: " + staging.error().message);
  try {
    const fs::path fresh = *staging / "tree";
    if (::mkdir(fresh.c_str(), 0755) != 0) {
      throw CommandError("cannot install the update: cannot make " + fresh.string() + ": " + os_error_text(errno));
    }
    co_await unpack(*update.artifact, fresh);
    if (auto complete = check_release_tree(fresh, updater->executable.filename().string()); !complete) {
      throw CommandError("cannot install the update: " + complete.error().message);
    }
    if (auto swapped = swap_into_place(fresh, *tree); !swapped) {
      throw CommandError("cannot install the update: " + swapped.error().message);
    }
  } catch (...) {
    remove_tree(*staging);
    throw;
  }
  remove_tree(*staging);  // now holds the tree that was replaced
  updater->mark_installed(id);
}

// ---- commands -----------------------------------------------------------------------------------

Task<Json> download_command(std::shared_ptr<Updater> updater, AppHost app, CommandCall call, bool and_install) {
  const auto id = call.arg<std::uint32_t>("id");
  Headers headers = read_headers(call);
  Update update = updater->find(id);
  if (update.installed) throw CommandError("the update " + std::to_string(id) + " is installed already");
  fs::path file = co_await download_off_pool(updater, app, call.window_label(), std::move(update), std::move(headers));
  updater->set_artifact(id, std::move(file));
  if (and_install) co_await install(updater, id);
  co_return nullptr;
}

Task<Json> install_command(std::shared_ptr<Updater> updater, CommandCall call) {
  const auto id = call.arg<std::uint32_t>("id");
  co_await install(updater, id);
  co_return nullptr;
}

}  // namespace

CommandPlugin updater_plugin(UpdaterOptions options) {
  auto updater = std::make_shared<Updater>();
  updater->options = std::move(options);
  if (updater->options.executable) {
    updater->executable = *updater->options.executable;
  } else {
    // Read now: installing an update moves the running program's file out of the way.
    std::error_code error;
    updater->executable = fs::read_symlink("/proc/self/exe", error);
    if (error) updater->executable_error = "cannot find the running program: " + os_error_text(error.value());
  }
  return CommandPluginBuilder("updater")
      .async("check", [updater](AppHost app, CommandCall call) { return check(updater, std::move(app), std::move(call)); })
      .async("download",
             [updater](AppHost app, CommandCall call) {
               return download_command(updater, std::move(app), std::move(call), false);
             })
      .async("install", [updater](AppHost, CommandCall call) { return install_command(updater, std::move(call)); })
      .async("download_and_install",
             [updater](AppHost app, CommandCall call) {
               return download_command(updater, std::move(app), std::move(call), true);
             })
      .build();
}

}  // namespace kiv::host
