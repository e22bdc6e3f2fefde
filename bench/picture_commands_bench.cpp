// The cost of a picture command through the bridge of the running kivo
// program, for one or more kivo builds in one run:
//   get_image_metadata of a 64x64 PNG and of a 64x64 JPEG,
//   invert_image of a 1024x1024 PNG,
//   gaussian_blur (sigma 2) of an 8000x6000 JPEG;
// each asked once the program's picture workers are ready again (as a user
// picks pictures: a program that starts a fresh worker for each picture has
// started it by then), and then the rate of back-to-back size reads of the
// 64x64 PNG (pictures a second), where nothing waits for a worker to start.
//
//   bench_picture_commands --program before=/path/to/old/app/kivo
//                          --program after=build/app/kivo [--rounds 15] [--blur-rounds 5]
//   (one command line; bench/run_picture_commands_bench.sh builds and runs it)
//
// --program takes LABEL=PATH or a bare PATH (labelled by its place); without
// it the programs come from KIVO_BENCH_PROGRAMS ("LABEL=PATH LABEL=PATH ...").
// Each program runs as the program tests start it (a temporary HOME, no
// DISPLAY, so it serves its interface and prints the address) and is asked
// through a session of that address with the page's proofs. The pictures are
// made once and linked into each program's app folder. Every case is asked
// once per program unmeasured ("first"), then round by round with the
// programs in turn (A B A B ...) so that what else the machine does falls on
// each alike. VIPS_CONCURRENCY and OMP_NUM_THREADS are handed on when set.
// Prints median, min and max in ms per program and case, nproc, the load and
// each program's threads, child processes and memory; quits each program with
// SIGTERM and removes every folder it made.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/child_process.h"
#include "app/tests/interface_session.h"
#include "app/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAddressPrefix = "KIVO interface: ";
// Bounds for a hung program only, never part of a figure.
constexpr auto kStartDeadline = 120s;
constexpr auto kQuitDeadline = 60s;

std::atomic<bool> interrupted{false};

struct Picture {
  std::string name;
  int width, height;
};

// 64x64 PNG and JPEG, 1024x1024 PNG, 8000x6000 JPEG (a phone photo's size).
const Picture kPictures[] = {
    {"small.png", 64, 64}, {"small.jpg", 64, 64}, {"medium.png", 1024, 1024}, {"large.jpg", 8000, 6000}};

struct Case {
  std::string label;
  std::string command;
  std::string key;
  std::string picture;
  std::string extra;  // further JSON members of the arguments
  bool long_case;     // counted in --blur-rounds rather than --rounds
  std::vector<std::string> holds;  // what the JSON answer holds; none: it names a file that exists
};

const Case kCases[] = {
    {"metadata 64x64 png", "get_image_metadata", "input", "small.png", "", false, {R"("width":64)", R"("height":64)"}},
    {"metadata 64x64 jpeg", "get_image_metadata", "input", "small.jpg", "", false, {R"("width":64)", R"("height":64)"}},
    {"invert 1024x1024 png", "invert_image", "path", "medium.png", "", false, {}},
    {"blur 8000x6000 jpeg s2", "gaussian_blur", "path", "large.jpg", R"(,"sigma":2)", true, {}},
};

// Ramps in two bands and noise in the third, about as costly to code as a
// photo, written by libvips as the picture's suffix says.
bool write_picture(const fs::path& path, int width, int height) {
  VipsImage* ramp = nullptr;
  VipsImage* bands[3] = {};
  VipsImage* rgb = nullptr;
  VipsImage* bytes = nullptr;
  bool ok = vips_xyz(&ramp, width, height, nullptr) == 0 && vips_extract_band(ramp, &bands[0], 0, nullptr) == 0 &&
            vips_extract_band(ramp, &bands[1], 1, nullptr) == 0 &&
            vips_gaussnoise(&bands[2], width, height, "sigma", 8.0, "mean", 128.0, nullptr) == 0 &&
            vips_bandjoin(bands, &rgb, 3, nullptr) == 0 && vips_cast_uchar(rgb, &bytes, nullptr) == 0;
  if (ok) {
    ok = path.extension() == ".png" ? vips_pngsave(bytes, path.c_str(), "compression", 1, nullptr) == 0
                                    : vips_jpegsave(bytes, path.c_str(), "Q", 90, nullptr) == 0;
  }
  if (!ok) std::fprintf(stderr, "could not write %s: %s\n", path.c_str(), vips_error_buffer());
  for (VipsImage* image : {ramp, bands[0], bands[1], bands[2], rgb, bytes})
    if (image) g_object_unref(image);
  return ok;
}

// One line of /proc/<pid>/status ("Threads", "VmRSS", ...) without its name.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "?";
}

// The direct children of `pid` (those of every thread of it).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// "12 threads, RSS 60 MiB (peak 200 MiB); children: name (pid, 3 threads, RSS 20 MiB)".
std::string process_summary(pid_t pid) {
  std::string text = status_field(pid, "Threads") + " threads, RSS " + status_field(pid, "VmRSS") + " (peak " +
                     status_field(pid, "VmHWM") + ")";
  const auto children = children_of(pid);
  text += children.empty() ? "; no child process" : "; children:";
  for (pid_t child : children) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name + " (pid " + std::to_string(child) + ", " + status_field(child, "Threads") + " threads, RSS " +
            status_field(child, "VmRSS") + ")";
  }
  return text;
}

// One kivo build, running with a home of its own.
struct Program {
  std::string label;
  std::string path;
  std::unique_ptr<kivo_test::TempFolder> home;
  std::unique_ptr<kivo_test::ChildProcess> child;
  std::unique_ptr<kivo_test::Session> session;
  fs::path pictures;  // inside the app folder, where any picture command reads
  std::string at_start;
  std::map<std::string, std::vector<double>> times;  // ms per case label
  std::map<std::string, double> first;
  size_t workers_at_start = 0;
  std::vector<double> rates;  // back-to-back size reads a second, per round

  // Reads what the program printed so far, so that its pipes never fill.
  void drain() {
    size_t seen;
    do {
      seen = child->out().size() + child->err().size();
      child->wait_for_stdout_line("\x01", 1ms);
    } while (child->out().size() + child->err().size() != seen);
  }
};

std::string start(Program& program, const fs::path& made) {
  program.home = std::make_unique<kivo_test::TempFolder>();
  std::map<std::string, std::string> environment{
      {"HOME", program.home->path().string()}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}};
  for (const char* handed_on : {"VIPS_CONCURRENCY", "OMP_NUM_THREADS"})
    if (const char* value = std::getenv(handed_on)) environment[handed_on] = value;
  program.child = std::make_unique<kivo_test::ChildProcess>(std::vector<std::string>{program.path}, environment);
  if (!program.child->wait_for_stdout_line(kAddressPrefix, kStartDeadline))
    return "no interface address printed:\n" + program.child->out() + program.child->err();
  std::string line;
  for (const std::string& printed : program.child->out_lines())
    if (printed.rfind(kAddressPrefix, 0) == 0) line = printed;
  program.session = std::make_unique<kivo_test::Session>(line);
  if (!program.session->open()) return "the session of '" + line + "' did not open";

  program.pictures = program.home->path() / "KIVO" / "bench-pictures";
  fs::create_directories(program.pictures);
  for (const Picture& picture : kPictures) {
    std::error_code error;
    fs::create_hard_link(made / picture.name, program.pictures / picture.name, error);
    if (error) fs::copy_file(made / picture.name, program.pictures / picture.name);
  }
  program.at_start = process_summary(program.child->pid());
  return "";
}

// The program's picture workers: its children named as the worker program.
std::vector<pid_t> workers_of(pid_t pid) {
  std::vector<pid_t> workers;
  for (pid_t child : children_of(pid)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("kivo-picture-wo", 0) == 0) workers.push_back(child);
  }
  return workers;
}

size_t worker_count(pid_t pid) { return workers_of(pid).size(); }

// A process's state letter and processor time in ticks; state '?' when gone.
std::pair<char, unsigned long long> state_and_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return {'?', 0};
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  char state = '?';
  unsigned long long time = 0;
  for (int i = 0; fields >> field && i <= 12; ++i) {
    if (i == 0) state = field[0];
    if (i == 11 || i == 12) time += std::stoull(field);
  }
  return {state, time};
}

// Until the program has as many workers as it keeps ready and every one of
// them waits for a picture: asleep, with no processor time spent between
// two looks (a fresh one loads its libraries and warms up first; one that
// answered ends and is reaped). The bound is a hang's only.
void wait_for_ready_workers(const Program& program) {
  const auto bound = Clock::now() + kStartDeadline;
  std::map<pid_t, unsigned long long> before;
  while (Clock::now() < bound) {
    std::map<pid_t, unsigned long long> now;
    bool all_waiting = true;
    for (pid_t worker : workers_of(program.child->pid())) {
      const auto [state, time] = state_and_time(worker);
      if (state == '?') continue;
      now[worker] = time;
      const auto seen = before.find(worker);
      all_waiting = all_waiting && state == 'S' && seen != before.end() && seen->second == time;
    }
    if (all_waiting && now.size() >= program.workers_at_start) break;
    before = std::move(now);
    std::this_thread::sleep_for(20ms);
  }
}

// Asks one case once; the time in ms, or a negative time with the fault in `fault`.
double ask(Program& program, const Case& c, std::string& fault) {
  const std::string args = R"({")" + c.key + R"(":")" + (program.pictures / c.picture).string() + "\"" + c.extra + "}";
  const auto begin = Clock::now();
  const auto [status, body] = program.session->invoke(c.command, args);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  program.drain();
  bool right = status == 200;
  for (const std::string& member : c.holds) right = right && body.find(member) != std::string::npos;
  if (c.holds.empty())
    right = right && body.size() > 2 && body.front() == '"' && fs::exists(body.substr(1, body.size() - 2));
  if (right) return ms;
  fault = program.label + ", " + c.label + ": status " + std::to_string(status) + ", " + body;
  return -1;
}

int cores_allowed() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_picture_commands --program [LABEL=]PATH [--program ...] [--rounds N] [--blur-rounds N]\n"
               "       (or KIVO_BENCH_PROGRAMS=\"LABEL=PATH LABEL=PATH\")\n");
}

bool add_program(std::vector<Program>& programs, const std::string& text) {
  Program program;
  const size_t equals = text.find('=');
  program.label = equals == std::string::npos ? "program " + std::to_string(programs.size() + 1)
                                              : text.substr(0, equals);
  program.path = equals == std::string::npos ? text : text.substr(equals + 1);
  if (::access(program.path.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "not an executable program: %s\n", program.path.c_str());
    return false;
  }
  program.path = fs::absolute(program.path).string();
  programs.push_back(std::move(program));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Program> programs;
  int rounds = 15;
  int blur_rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--program" && has_value) {
      if (!add_program(programs, argv[++i])) return 2;
    } else if (arg == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--blur-rounds" && has_value) {
      blur_rounds = std::atoi(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  if (programs.empty()) {
    if (const char* listed = std::getenv("KIVO_BENCH_PROGRAMS")) {
      std::istringstream words(listed);
      for (std::string word; words >> word;)
        if (!add_program(programs, word)) return 2;
    }
  }
  if (programs.empty() || rounds < 1 || blur_rounds < 1) {
    usage();
    return 2;
  }
  // A stop asked from the terminal ends the rounds; the clean-up still runs.
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) { interrupted = true; };
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);

  if (VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "libvips did not start: %s\n", vips_error_buffer());
    return 1;
  }
  const kivo_test::TempFolder made;
  std::printf("nproc %d (hardware threads %u), load %s at the start\n", cores_allowed(),
              std::thread::hardware_concurrency(), load_average().c_str());
  for (const char* handed_on : {"VIPS_CONCURRENCY", "OMP_NUM_THREADS"}) {
    const char* value = std::getenv(handed_on);
    std::printf("%s %s\n", handed_on, value ? value : "unset (the programs choose)");
  }
  std::printf("rounds %d, blur rounds %d; one request at a time, the programs in turn\n", rounds, blur_rounds);
  std::fflush(stdout);
  for (const Picture& picture : kPictures) {
    if (!write_picture(made.path() / picture.name, picture.width, picture.height)) return 1;
  }

  std::string fault;
  for (Program& program : programs) {
    fault = start(program, made.path());
    if (!fault.empty()) {
      fault = program.label + " (" + program.path + "): " + fault;
      break;
    }
  }
  // Its workers once started: what it keeps ready.
  for (Program& program : programs) {
    if (!fault.empty()) break;
    const auto bound = Clock::now() + kStartDeadline;
    size_t seen = 0;
    auto steady_since = Clock::now();
    while (Clock::now() < bound && Clock::now() - steady_since < 1s) {
      const size_t now = worker_count(program.child->pid());
      if (now != seen) steady_since = Clock::now();
      seen = now;
      std::this_thread::sleep_for(10ms);
    }
    program.workers_at_start = seen;
  }
  for (const Case& c : kCases) {
    if (!fault.empty() || interrupted) break;
    for (Program& program : programs) {
      wait_for_ready_workers(program);
      const double ms = ask(program, c, fault);
      if (ms < 0) break;
      program.first[c.label] = ms;
    }
    const int case_rounds = c.long_case ? blur_rounds : rounds;
    for (int round = 0; round < case_rounds && fault.empty() && !interrupted; ++round) {
      for (Program& program : programs) {
        wait_for_ready_workers(program);
        const double ms = ask(program, c, fault);
        if (ms < 0) break;
        program.times[c.label].push_back(ms);
      }
    }
    std::printf(".");
    std::fflush(stdout);
  }
  // Back-to-back: 40 size reads, one after the other, per program and round.
  constexpr int kBackToBack = 40;
  for (int round = 0; round < std::max(3, rounds / 5) && fault.empty() && !interrupted; ++round) {
    for (Program& program : programs) {
      wait_for_ready_workers(program);
      const auto begin = Clock::now();
      for (int i = 0; i < kBackToBack && fault.empty(); ++i) (void)ask(program, kCases[0], fault);
      if (!fault.empty()) break;
      program.rates.push_back(kBackToBack / std::chrono::duration<double>(Clock::now() - begin).count());
    }
  }
  std::printf("\n");

  if (fault.empty() && !interrupted) {
    std::printf("\n%-24s %-12s %9s %9s %9s %9s %4s\n", "case", "program", "median", "min", "max", "first", "n");
    for (const Case& c : kCases) {
      for (Program& program : programs) {
        const auto& times = program.times[c.label];
        std::printf("%-24s %-12s %9.2f %9.2f %9.2f %9.2f %4zu\n", c.label.c_str(), program.label.c_str(),
                    median(times), *std::min_element(times.begin(), times.end()),
                    *std::max_element(times.begin(), times.end()), program.first[c.label], times.size());
      }
    }
    std::printf("(ms from the request's sending to its whole answer, asked once the workers are ready; first: the "
                "unmeasured first ask)\n\n");
    std::printf("%-24s %-12s %9s %9s %9s %4s\n", "back-to-back 64x64 png", "program", "median", "min", "max", "n");
    for (Program& program : programs) {
      std::printf("%-24s %-12s %9.1f %9.1f %9.1f %4zu\n", "", program.label.c_str(), median(program.rates),
                  *std::min_element(program.rates.begin(), program.rates.end()),
                  *std::max_element(program.rates.begin(), program.rates.end()), program.rates.size());
    }
    std::printf("(size reads a second, %d asked one after the other; workers ready: ", kBackToBack);
    for (const Program& program : programs) std::printf("%s %zu ", program.label.c_str(), program.workers_at_start);
    std::printf(")\n\n");
  }
  for (Program& program : programs) {
    if (!program.child) continue;
    if (program.session) {
      std::printf("%s (%s)\n  at the start: %s\n  at the end:   %s\n", program.label.c_str(), program.path.c_str(),
                  program.at_start.c_str(), process_summary(program.child->pid()).c_str());
    }
    program.session.reset();
    const int status = program.child->signal_and_wait(SIGTERM, kQuitDeadline);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::printf("  %s did not quit cleanly (wait status %d)\n%s", program.label.c_str(), status,
                  program.child->err().c_str());
      if (fault.empty()) fault = program.label + " did not quit cleanly";
    }
  }
  std::printf("load %s at the end\n", load_average().c_str());
  if (!fault.empty()) std::fprintf(stderr, "stopped: %s\n", fault.c_str());
  if (interrupted) std::fprintf(stderr, "stopped by a signal\n");
  vips_shutdown();
  return fault.empty() && !interrupted ? 0 : 1;
}
