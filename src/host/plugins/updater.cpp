#include "host/plugins/updater.hpp"

#include "host/async_mutex.hpp"
#include "host/blocking.hpp"
#include "host/errors.hpp"
#include "host/gobject.hpp"
#include "host/process.hpp"
#include "plugins/updater_feed.hpp"
#include "plugins/updater_install.hpp"
#include "plugins/updater_minisign.hpp"
#include "plugins/updater_unpack.hpp"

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
  std::string what;      // "the release feed", "the release download": names it in errors
  std::string endpoint;  // the configured feed address, which decides whether http is allowed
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
    for (const auto& [name, value] : options.headers)
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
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

// Reads up to `buffer.size()` bytes; 0 at the end. Throws on a failed read, except that a
// connection closed before the announced end sets `cut` (when given) and reads as the end.
std::size_t read_some(const Response& response, std::vector<char>& buffer, const std::string& what,
                      bool* cut = nullptr) {
  GErrorPtr error;
  gssize n = g_input_stream_read(response.body.get(), buffer.data(), buffer.size(), nullptr, error.out());
  if (n < 0 && cut && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT)) {
    *cut = true;
    return 0;
  }
  if (n < 0) throw CommandError(what + " failed: " + error.message());
  return static_cast<std::size_t>(n);
}

// ---- Plugin state -------------------------------------------------------------------------------

struct Update {
  FeedRelease release;
  std::string endpoint;              // the feed address it came from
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
  // The newest release this run installed; the running program is older until it restarts.
  std::optional<std::string> installed_version;

  // Held by an install from start to end.
  AsyncMutex install_lock;

  ~Updater() {
    if (work_dir) remove_tree(*work_dir);
  }

  // An update that may still be downloaded and installed.
  Update installable(std::uint32_t id) {
    std::lock_guard lock(mutex);
    const Update& update = find_locked(id);
    refuse_if_done(id, update);
    return update;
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

  // Keeps a verified download for the update's install; refused (and removed) when the update
  // was installed, or overtaken by a newer install, while it downloaded.
  void set_artifact(std::uint32_t id, const fs::path& file) {
    std::lock_guard lock(mutex);
    auto& update = updates.at(id);
    try {
      refuse_if_done(id, update);
    } catch (...) {
      remove_file(file);
      throw;
    }
    if (update.artifact) remove_file(*update.artifact);
    update.artifact = file;
  }

  // Hands the update's download over to its install, which removes it when done, installed or
  // not. Call with `install_lock` held.
  std::pair<Update, fs::path> take_artifact(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto& update = find_locked(id);
    refuse_if_done(id, update);
    if (!update.artifact) throw CommandError("the update " + std::to_string(id) + " has not been downloaded");
    fs::path file = *std::exchange(update.artifact, std::nullopt);
    return {update, std::move(file)};
  }

  void mark_installed(std::uint32_t id) {
    std::lock_guard lock(mutex);
    auto& update = updates.at(id);
    if (update.artifact) remove_file(*update.artifact);
    update.artifact.reset();
    update.installed = true;
    installed_version = update.release.version;
  }

  void discard(const fs::path& file) {
    std::lock_guard lock(mutex);
    remove_file(file);
  }

 private:
  Update& find_locked(std::uint32_t id) {
    auto it = updates.find(id);
    if (it == updates.end())
      throw CommandError("no update with id " + std::to_string(id) + ": check for updates first");
    return it->second;
  }

  // Installed already, or not newer than what this run installed: the install tree is never
  // put back to the same or an older version.
  void refuse_if_done(std::uint32_t id, const Update& update) const {
    if (update.installed) throw CommandError("the update " + std::to_string(id) + " is installed already");
    if (!installed_version) return;
    auto order = options.compare_versions(update.release.version, *installed_version);
    if (!order || *order != std::strong_ordering::greater) {
      throw CommandError("the update " + std::to_string(id) + " (" + update.release.version + ") is not newer than " +
                         *installed_version + ", which is installed already: restart to run it");
    }
  }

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

Task<FeedAnswer> fetch_feed_off_pool(std::vector<std::string> endpoints, RequestOptions options,
                                     std::size_t max_bytes) {
  return run_blocking([endpoints = std::move(endpoints), options = std::move(options), max_bytes]() {
    return fetch_feed(endpoints, options, max_bytes);
  });
}

// The page's view of the feed's answer: null when there is nothing newer for us.
Json describe_update(Updater& updater, const HostContext& context, const std::string& platform,
                     const FeedAnswer& answer) {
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
  if (options.package_name.empty()) throw CommandError("the updater does not know the program's name");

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
  FeedAnswer answer =
      co_await fetch_feed_off_pool(std::move(endpoints), std::move(request), options.limits.max_feed_bytes);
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

std::string ended_early(std::uint64_t received, std::uint64_t size) {
  return "the release download ended early: got " + std::to_string(received) + " of " + std::to_string(size) + " bytes";
}

std::string longer_than_signed(std::uint64_t size) {
  return "the release download is longer than the signed " + std::to_string(size) + " bytes";
}

// Streams the archive into a file of our own while checking its signature. Returns the file
// only when every byte arrived and the signature verifies; nothing of it is kept otherwise.
fs::path download_release(std::shared_ptr<Updater> updater, AppHost app, std::string window_label, Update update,
                          Headers headers) {
  const UpdaterOptions& options = updater->options;
  auto signature = parse_minisign_signature(update.release.signature);
  if (!signature) throw CommandError(signature.error().message);
  const std::string comment = signature->trusted_comment;
  MinisignVerifier verifier(update_key(app), std::move(*signature));
  // The signed comment says which release the archive is, and its size: nothing is fetched
  // for a release other than the one the feed offers.
  if (auto checked = verifier.check_comment(); !checked) throw CommandError(checked.error().message);
  const ReleaseIdentity expected{options.package_name, update.release.version, platform_of(options)};
  const auto size = check_release_comment(comment, expected);
  if (!size) throw CommandError(size.error().message);
  const std::uint64_t limit = options.limits.max_release_bytes;
  if (*size > limit) throw CommandError("the release is larger than the limit of " + std::to_string(limit) + " bytes");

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
  request.timeout_seconds =
      static_cast<unsigned>(std::max<std::int64_t>(1, options.limits.download_idle_timeout.count()));
  request.decode_content = false;  // the signature covers the bytes as published
  request.max_redirects = options.limits.max_redirects;
  request.tls_ca_file = options.tls_ca_file;
  request.user_agent = user_agent(app);
  Response response = open_request(update.release.url, request);
  if (response.status != SOUP_STATUS_OK) {
    throw CommandError("the release download answered HTTP " + std::to_string(response.status));
  }
  if (response.content_length && *response.content_length > *size) throw CommandError(longer_than_signed(*size));

  auto [path, file] = updater->new_download_file();
  try {
    emit({{"event", "Started"},
          {"data", {{"contentLength", response.content_length ? Json(*response.content_length) : Json(nullptr)}}}});
    std::vector<char> buffer(options.limits.chunk_bytes);
    std::uint64_t received = 0;
    // The signed size tells a download cut short from a whole one, whatever the transfer
    // encoding: a chunked answer cut at a chunk boundary reads like its end.
    bool cut = false;
    while (std::size_t n = read_some(response, buffer, "the release download", &cut)) {
      received += n;
      if (received > *size) throw CommandError(longer_than_signed(*size));
      write_all(file.get(), buffer.data(), n);
      verifier.update(std::string_view(buffer.data(), n));
      emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    }
    if (received < *size) throw CommandError(ended_early(received, *size));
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

// Removes a file or folder when the scope ends, however it ends.
struct RemoveOnExit {
  std::function<void()> remove;
  ~RemoveOnExit() { remove(); }
};

// A plain function, so that the coroutine awaiting it holds no lambda temporary.
Task<Result<>> unpack_off_pool(fs::path archive, fs::path into, UnpackLimits limits) {
  return run_blocking(
      [archive = std::move(archive), into = std::move(into), limits] { return unpack_release(archive, into, limits); });
}

// Unpacks a verified archive beside the install tree and puts it in the tree's place.
Task<void> install_archive(const Updater& updater, fs::path archive) {
  if (!updater.executable_error.empty()) throw CommandError(updater.executable_error);
  auto tree = find_install_tree(updater.executable);
  if (!tree) throw CommandError(tree.error().message);

  auto staging = make_staging_dir(*tree);
  if (!staging) throw CommandError("cannot install the update: " + staging.error().message);
  // After the swap it holds the tree that was replaced.
  RemoveOnExit remove_staging{[staging = *staging] { remove_tree(staging); }};
  const fs::path fresh = *staging / "tree";
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    throw CommandError("cannot install the update: cannot make " + fresh.string() + ": " + os_error_text(errno));
  }
  const UnpackLimits limits{updater.options.limits.max_unpacked_bytes, updater.options.limits.max_unpacked_entries};
  auto unpacked = co_await unpack_off_pool(archive, fresh, limits);
  if (!unpacked) throw CommandError("cannot unpack the release: " + unpacked.error().message);
  if (auto complete = check_release_tree(fresh, updater.executable.filename().string()); !complete) {
    throw CommandError("cannot install the update: " + complete.error().message);
  }
  if (auto swapped = swap_into_place(fresh, *tree); !swapped) {
    throw CommandError("cannot install the update: " + swapped.error().message);
  }
}

Task<void> install(std::shared_ptr<Updater> updater, std::uint32_t id) {
  // One install at a time. The update is read only once the lock is held, so an install that
  // overlaps another of the same update answers that it is installed already.
  auto guard = co_await updater->install_lock.lock();
  auto [update, archive] = updater->take_artifact(id);
  // Installed or not, the download goes: a failed install keeps nothing.
  RemoveOnExit remove_archive{[updater, archive = archive] { updater->discard(archive); }};
  co_await install_archive(*updater, archive);
  updater->mark_installed(id);
}

// ---- commands -----------------------------------------------------------------------------------

Task<Json> download_command(std::shared_ptr<Updater> updater, AppHost app, CommandCall call, bool and_install) {
  const auto id = call.arg<std::uint32_t>("id");
  Headers headers = read_headers(call);
  Update update = updater->installable(id);
  fs::path file = co_await download_off_pool(updater, app, call.window_label(), std::move(update), std::move(headers));
  updater->set_artifact(id, file);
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
      .async("check",
             [updater](AppHost app, CommandCall call) { return check(updater, std::move(app), std::move(call)); })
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
