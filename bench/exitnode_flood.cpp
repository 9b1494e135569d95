// A peer that floods: `invoke('plugin:app|version')` round trips from the web client's page in
// the loopback build of the program while a loopback peer sends into a relayed stream as fast as
// it can, against the same round trips without the flood, in alternating rounds of one run; and
// the program's peak resident memory in each round above what it held idle before.
//
//   bench_exitnode_flood [runs=3] [rounds=4] [calls=2000]
//
// Each run starts the program, whose boot page hands over to the stand-in web client's /app: the
// page below. The page does the rounds itself and tells the benchmark where it stands by POSTing
// marks, each of which it holds until the benchmark has answered it by writing /ack/<n> into the
// stand-in's folder. At "idle" the benchmark reads VmRSS; at the start of a round it resets the
// processes' peak (clear_refs), at its end it reads VmHWM. A flood round opens a stream to the
// peer, waits for its first megabyte to arrive, then times the calls while the flood goes on, and
// ends with exit_reset. Latencies are measured in the page, call by call.
#include "common.hpp"
#include "support/flooding_peer.hpp"

#include <numeric>

using namespace kiv;
using namespace kiv::bench;
using kiv::test::FloodingPeer;

namespace {

constexpr double kGoalP99Ms = 100;
constexpr double kGoalExtraMB = 50;
// Decimal megabyte. The /proc figures count units of 1024 bytes, so they are multiplied by 1024
// before dividing by this: 50,000 kB becomes 51.2 MB.
constexpr double kMB = 1e6;

// Which rounds flood follows from the parity of i: with floodFirst true, rounds 0 and 2 of four
// flood, otherwise 1 and 3. The 300 calls before "idle" warm the program up and are not kept. A
// flood round leaves only once its stream has reported closing, so that stream's end cannot be
// counted towards a later round.
constexpr const char* kFloodPage =
    R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>relay flood</title></head>
<body><p>relay flood</p><script>
(async () => {
  const kiv = window.__KIV__;
  let received = 0, closed = 0, marks = 0;
  await kiv.listen('exitnode://event', ({payload}) => {
    if (payload.kind === 'data') received += atob(payload.data).length; else closed++;
  });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (done) => { while (!done()) await pause(5); };
  const post = (path, value) => fetch(path, {method: 'POST', body: JSON.stringify(value)});
  // Tells the benchmark where the page stands and waits until it has taken its measurements.
  const mark = async (phase) => {
    const n = ++marks;
    await post('/mark', {n, phase});
    for (;;) {
      const answer = await fetch('/ack/' + n);
      if (answer.ok) return;
      await pause(5);
    }
  };
  const timeCalls = async (count) => {
    const latencies = new Array(count);
    for (let i = 0; i < count; i++) {
      const start = performance.now();
      const version = await kiv.invoke('plugin:app|version');
      latencies[i] = performance.now() - start;
      if (typeof version !== 'string') throw new Error('version answered ' + JSON.stringify(version));
    }
    return latencies;
  };

  await post('/report', 'loaded');
  const config = await (await fetch('/flood.json')).json();
  try {
    await timeCalls(300);
    await mark('idle');
    const rounds = [];
    for (let i = 0; i < config.rounds; i++) {
      const flood = (i % 2 === 0) === config.floodFirst;
      if (!flood) {
        await mark('start');
        const latencies = await timeCalls(config.calls);
        await mark('end');
        rounds.push({flood, latencies});
        continue;
      }
      const id = i + 1, closedBefore = closed, before = received;
      await mark('start');
      await kiv.invoke('plugin:kiv-exitnode|exit_open', {stream: id, host: '127.0.0.1', port: config.port});
      await until(() => received - before >= 1000000);
      const from = received, t0 = performance.now();
      const latencies = await timeCalls(config.calls);
      const seconds = (performance.now() - t0) / 1000, bytes = received - from;
      await mark('end');
      await kiv.invoke('plugin:kiv-exitnode|exit_reset');
      await until(() => closed > closedBefore);
      rounds.push({flood, latencies, bytes, seconds});
    }
    await post('/result', {rounds});
  } catch (error) {
    await post('/result', {error: String(error)});
  }
})();
</script></body></html>)HTML";

// New lines of the stand-in's request log, parsed.
class RequestTail {
 public:
  explicit RequestTail(std::filesystem::path log) : log_(std::move(log)) {}

  // Opens the log afresh and returns the lines completed since the last call. With "abc\nde" in
  // the log, it returns the first line, moves the offset to 4 and leaves "de" until its newline
  // arrives. A line that is not JSON comes back as a discarded value instead of throwing, so
  // callers test is_object(). A log that cannot be opened gives an empty list.
  std::vector<host::Json> next() {
    std::vector<host::Json> out;
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      out.push_back(host::Json::parse(line, nullptr, false));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  // Bytes of complete lines already handed out, newlines included; it is valid only while the log
  // is appended to.
  std::size_t offset_ = 0;
};

// The colon in the key stops a field from matching a longer name that starts the same way. atol
// skips the padding and stops before the unit. A process that has gone and a missing field both
// give 0.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// Starts a new peak for VmHWM.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The stream buffers the write, so a refusal by the kernel would otherwise surface only in the
  // destructor, after the result had been decided.
  out.flush();
  return out.good();
}

// Linux cuts a process's short name to 15 characters, which is the length of this prefix;
// comparing only the start accepts the uncut name too.
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t helper : descendants(program)) {
    if (process_name(helper).rfind("WebKitWebProces", 0) == 0) out.push_back(helper);
  }
  return out;
}

// Holds either absolute sizes, as for idle, or the growth above idle, as in a Round.
struct Memory {
  double main_mb = 0;
  double web_mb = 0;  // over the web processes
};

// mb_per_s stays 0 in a round without flood.
struct Round {
  bool flood = false;
  double mean_ms = 0, median_ms = 0, p99_ms = 0;
  double mb_per_s = 0;
  Memory peak_above_idle;
};

struct Run {
  std::vector<Round> rounds;
};

// Starts the program once and serves the page's marks until it posts its result or the deadline
// passes. Returns nothing when there is no result or the page reported an error.
std::optional<Run> run_once(WebClientRig& rig, const std::string& program, const FloodingPeer& peer, int rounds,
                            int calls, bool flood_first) {
  const auto web = rig.dir() / "web";
  // The page numbers its marks from 1 in each run, so an ack left by the previous run would
  // release it before the memory had been read.
  std::filesystem::remove_all(web / "ack");
  std::filesystem::create_directories(web / "ack");
  test::write_file(
      web / "flood.json",
      host::Json{{"port", peer.port()}, {"rounds", rounds}, {"calls", calls}, {"floodFirst", flood_first}}.dump());
  RequestTail tail(web / "requests.log");
  // Without this, the previous run's /result would end the new run at once.
  tail.next();  // what earlier runs left
  auto launch = rig.launch_until_report(program, {});
  const pid_t pid = launch.pid;

  Memory idle;
  std::vector<Memory> peaks;
  std::optional<host::Json> result;
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (!result && Clock::now() < deadline) {
    for (const host::Json& request : tail.next()) {
      if (!request.is_object() || request.value("method", "") != "POST") continue;
      const std::string path = request.value("path", "");
      // The body is JSON text held in a string of the logged JSON object, hence the second parse.
      const host::Json body = host::Json::parse(request.value("body", ""), nullptr, false);
      if (path == "/result") {
        result = body;
        continue;
      }
      if (path != "/mark" || !body.is_object()) continue;
      const std::string phase = body.value("phase", "");
      // Looked up again at each mark, so web processes started since the last one are included.
      const auto helpers = web_processes(pid);
      if (phase == "idle") {
        idle.main_mb = static_cast<double>(rss_kib(pid)) * 1024 / kMB;
        for (pid_t helper : helpers) idle.web_mb += static_cast<double>(rss_kib(helper)) * 1024 / kMB;
      }
      if (phase == "idle" || phase == "start") {
        // VmHWM only rises until it is reset; a failed reset would carry an earlier peak into this
        // round's figure.
        bool reset = reset_peak(pid);
        // reset_peak stands first in the && so that it still runs for the remaining helpers after
        // one has failed.
        for (pid_t helper : helpers) reset = reset_peak(helper) && reset;
        if (!reset) {
          std::fprintf(stderr, "cannot reset the peak memory of the program's processes (clear_refs)\n");
          std::exit(1);
        }
      } else if (phase == "end") {
        Memory peak;
        // For example, 200,000 kB idle and a peak of 230,000 kB are 204.8 and 235.52 MB, which
        // gives 30.72 MB above idle.
        peak.main_mb = static_cast<double>(status_kib(pid, "VmHWM")) * 1024 / kMB - idle.main_mb;
        // The helpers may peak at different moments, so the sum is an upper bound on their joint
        // peak.
        for (pid_t helper : helpers) peak.web_mb += static_cast<double>(status_kib(helper, "VmHWM")) * 1024 / kMB;
        peak.web_mb -= idle.web_mb;
        peaks.push_back(peak);
      }
      // Must come after the measurements: the page goes on as soon as this file can be fetched,
      // and its next step changes the memory being read.
      test::write_file(web / "ack" / std::to_string(body.value("n", 0)), "{}");
    }
    if (!result) sleep_ms(2);
  }
  stop_tree(*launch.program);
  sleep_ms(300);
  if (!result || !result->contains("rounds")) {
    std::fprintf(stderr, "the page gave no result: %s (program output in %s)\n",
                 result ? result->dump().c_str() : "nothing within 10 minutes", rig.program_log().c_str());
    return std::nullopt;
  }
  Run run;
  const host::Json& got = (*result)["rounds"];
  // Peaks were stored in the order of the "end" marks, the same order in which the page lists its
  // rounds, so the index pairs them.
  for (std::size_t i = 0; i < got.size() && i < peaks.size(); ++i) {
    Round round;
    round.flood = got[i].value("flood", false);
    const auto latencies = got[i]["latencies"].get<std::vector<double>>();
    // The divisor of at least 1 gives a mean of 0 for an empty list.
    round.mean_ms =
        std::accumulate(latencies.begin(), latencies.end(), 0.0) / std::max<std::size_t>(1, latencies.size());
    round.median_ms = median(latencies);
    round.p99_ms = quantile(latencies, 0.99);
    // Bytes are counted from after the first megabyte, over the timed calls only: 120,000,000
    // bytes in 4 s are 30 MB/s. The lower bound on seconds prevents a division by zero.
    if (round.flood) round.mb_per_s = got[i].value("bytes", 0.0) / kMB / std::max(1e-9, got[i].value("seconds", 1.0));
    round.peak_above_idle = peaks[i];
    run.rounds.push_back(round);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int runs = arg_or(argc, argv, 1, 3);
  const int rounds = arg_or(argc, argv, 2, 4);
  const int calls = arg_or(argc, argv, 3, 2000);
  WebClientRig rig(KIV_LOOPBACK_PORT);
  test::write_file(rig.dir() / "web/app.html", kFloodPage);
  FloodingPeer peer;

  std::vector<Round> all;
  for (int i = 0; i < runs; ++i) {
    // Even runs begin with a flood round and odd ones without, so neither kind always goes first.
    auto run = run_once(rig, KIV_BENCH_LOOPBACK_PROGRAM, peer, rounds, calls, i % 2 == 0);
    // One failed run ends the benchmark without printing the figures of the runs before it.
    if (!run) return 1;
    all.insert(all.end(), run->rounds.begin(), run->rounds.end());
  }

  struct Figures {
    std::vector<double> mean_ms, median_ms, p99_ms, mb_per_s, main_mb, web_mb;
  } flood, quiet;
  for (const Round& round : all) {
    Figures& f = round.flood ? flood : quiet;
    f.mean_ms.push_back(round.mean_ms);
    f.median_ms.push_back(round.median_ms);
    f.p99_ms.push_back(round.p99_ms);
    f.mb_per_s.push_back(round.mb_per_s);
    f.main_mb.push_back(round.peak_above_idle.main_mb);
    f.web_mb.push_back(round.peak_above_idle.web_mb);
  }

  print_header("invoke('plugin:app|version') from the web client's page while a loopback peer floods a relayed stream");
  std::printf(
      "   %d runs of the program, %d rounds each of %d sequential calls, flood and no flood alternating;\n"
      "   per round: median and p99 of the round trip, peak resident memory above idle;\n"
      "   median [min .. max] over the rounds\n",
      runs, rounds, calls);
  std::printf("   round trip, ms (the page's clock ticks in whole milliseconds; the mean is not held to that)\n");
  std::printf("   %-20s mean %-22s median %-22s p99 %s\n", "no flood (baseline)", spread(quiet.mean_ms, 3).c_str(),
              spread(quiet.median_ms, 0).c_str(), spread(quiet.p99_ms, 0).c_str());
  std::printf("   %-20s mean %-22s median %-22s p99 %s\n", "flood", spread(flood.mean_ms, 3).c_str(),
              spread(flood.median_ms, 0).c_str(), spread(flood.p99_ms, 0).c_str());
  std::printf("   flood relayed to the page meanwhile: %s MB/s\n", spread(flood.mb_per_s, 1).c_str());
  std::printf("   peak memory above idle, MB     main process             web processes\n");
  std::printf("   %-30s %-24s %s\n", "no flood (baseline)", spread(quiet.main_mb, 1).c_str(),
              spread(quiet.web_mb, 1).c_str());
  std::printf("   %-30s %-24s %s\n", "flood", spread(flood.main_mb, 1).c_str(), spread(flood.web_mb, 1).c_str());
  // The highest of the per-round p99 values, not a p99 over all calls pooled, so one bad round is
  // enough to miss the goal. Web process memory is printed but not judged.
  const double worst_p99 = max_of(flood.p99_ms), worst_main = max_of(flood.main_mb);
  std::printf("   flood p99, worst round: %s ms   goal <= %s ms: %s\n", fixed(worst_p99, 0).c_str(),
              fixed(kGoalP99Ms, 0).c_str(), verdict(worst_p99 <= kGoalP99Ms).c_str());
  std::printf("   main process peak above idle, worst round: %s MB   goal <= %s MB: %s\n", fixed(worst_main, 1).c_str(),
              fixed(kGoalExtraMB, 0).c_str(), verdict(worst_main <= kGoalExtraMB).c_str());
  // A missed goal shows only in the printed verdict, not in the exit code.
  return 0;
}
