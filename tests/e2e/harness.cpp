/*
 * Spawns and supervises child processes for end-to-end tests. RunProgram runs a child to its end,
 * while StartProgram and WaitForProgram leave the reaping to the caller. ServiceProcess keeps a
 * copy of the server binary in a temporary directory and tracks its pid and exit status. Every
 * child goes through Spawn, with the environment built by MergedEnvironment without NOTIFY_SOCKET
 * and with output sent to files that are read back later. ServiceProcess reads the service's
 * JSON-lines event file and counts the entries present at each start, so its waits see only newer
 * ones; Reap caches the exit status so the pid is waited on only once.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/operator_texts.h"

// The process environment, which MergedEnvironment walks to build each child's environment.
extern char** environ;

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The path of the built server, fixed at build time by the KVX_SERVER_BINARY macro; the
// ServiceProcess constructor copies it into each program directory.
constexpr char kServerBinary[] = KVX_SERVER_BINARY;

// Folds a waitpid status into one number: the exit code, or 128 plus the signal for a child killed
// by a signal, so SIGKILL gives 137 as in a shell; any other status gives -1.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// This process's environment with `overrides` set and `removed` taken out.
std::vector<std::string> MergedEnvironment(
    const Environment& overrides, const std::set<std::string>& removed = {}) {
  // A sorted map, so a name set both in the parent and in `overrides` appears once with the
  // override's value, and the resulting list is ordered by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos)
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal runs before the overrides, so a name that is both removed and overridden keeps the
  // override.
  for (const auto& name : removed) vars.erase(name);
  for (const auto& [name, value] : overrides) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts `program` with stdin from /dev/null and stdout/stderr appended to
// the two files, default signal dispositions and an empty signal mask.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out_path,
            const std::string& err_path) {
  // These actions run in the child before exec. Fd 0 reads /dev/null, and fds 1 and 2 are opened
  // for append, so restarts sharing a file, or one log passed for both streams, add to it instead
  // of overwriting it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without these settings the child would inherit this process's blocked or ignored signals, and
  // a SIGTERM from Stop or a SIGKILL on time-out could be held back.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv[0] is the program path. The strings are copied so that data() yields writable char* for
  // the exec arrays, and each array ends in the required null.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn returns an error number instead of setting errno, which is why the failure message
  // uses strerror(rc).
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr,
                             argv.data(), envp.data());
  // The action and attribute objects are needed only during the call, so they are destroyed on
  // both the success and the failure path.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for `pid` until `deadline`; the status, or nullopt on time-out.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  // Polls with WNOHANG every 5 ms instead of blocking, so the deadline can be checked. A deadline
  // already past still gets one check, so a zero timeout just asks whether the child has ended.
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return StatusOf(status);
    // EINTR is retried; any other error, such as ECHILD for a pid that is already reaped, is
    // reported as status -1.
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Output goes to files in a scratch directory rather than pipes, so a child that writes a lot
// cannot block on a full pipe while this waits. The files are read after the end and removed with
// `io`.
RunResult RunProgram(const std::string& program,
                     const std::vector<std::string>& args,
                     const Environment& env, milliseconds timeout) {
  TempDir io("kvx-run");
  const std::string out = io.path() + "/stdout";
  const std::string err = io.path() + "/stderr";
  RunResult result;
  const pid_t pid =
      Spawn(program, args, MergedEnvironment(env, {"NOTIFY_SOCKET"}), out, err);
  // Spawn already recorded the failure, so the result keeps exit_status -1 and empty output.
  if (pid < 0) return result;
  const auto status = WaitUntil(pid, Clock::now() + timeout);
  if (!status) {
    ADD_FAILURE() << program << " did not end within " << timeout.count()
                  << " ms; killed";
    ::kill(pid, SIGKILL);
    // After SIGKILL the child is still waited for so that it is reaped; the status is -1 if even
    // that runs past kTimeout.
    result.exit_status = WaitUntil(pid, Clock::now() + kTimeout).value_or(-1);
  } else {
    result.exit_status = *status;
  }
  result.out = ReadWholeFile(out);
  result.err = ReadWholeFile(err);
  return result;
}

pid_t StartProgram(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path) {
  return Spawn(program, args, MergedEnvironment({}, {"NOTIFY_SOCKET"}),
               out_path, err_path);
}

std::optional<int> WaitForProgram(pid_t pid, milliseconds timeout) {
  return WaitUntil(pid, Clock::now() + timeout);
}

// Each setting is a plain text search for the element's open and close tags, and the text between
// them is replaced; only the first occurrence changes. For example, {"Port","9201"} applied to
// "<Port>9200</Port>" gives "<Port>9201</Port>".
std::string ConfigWith(const std::string& program_directory,
                       const std::map<std::string, std::string>& settings) {
  std::string text = TemplateText(program_directory);
  for (const auto& [name, value] : settings) {
    const std::string open = "<" + name + ">";
    const auto start = text.find(open);
    const auto end = text.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos) {
      // An optional element the template does not write: added before the
      // closing tag of the root, on a line of its own.
      const auto root_end = text.rfind("</");
      if (root_end == std::string::npos) {
        ADD_FAILURE() << "the template has no root element";
        continue;
      }
      const std::string eol =
          text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
      text.insert(root_end, open + value + "</" + name + ">" + eol);
      continue;
    }
    // start + open.size() is where the element's text begins, and end minus that position is its
    // length.
    text.replace(start + open.size(), end - start - open.size(), value);
  }
  return text;
}

std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A read error simply ends the loop; the names are sorted because directory order is
  // unspecified.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsFileStamp(const std::string& stamp) {
  // Example: "01032024093005" followed by month 3 and second 5 gives "0103202409300535", which is
  // 16 digits. Month 12 and second 59 give 18 digits. Day and year are not range-checked.
  if (stamp.size() < 16 || stamp.size() > 18) return false;
  // Checking that every character is a digit first means the stoi calls below always get two
  // digits and cannot throw.
  if (stamp.find_first_not_of("0123456789") != std::string::npos) return false;
  const int month = std::stoi(stamp.substr(2, 2));
  const int hour = std::stoi(stamp.substr(8, 2));
  const int minute = std::stoi(stamp.substr(10, 2));
  const int second = std::stoi(stamp.substr(12, 2));
  return month >= 1 && month <= 12 && hour < 24 && minute < 60 && second < 60 &&
         stamp.substr(14) == std::to_string(month) + std::to_string(second);
}

// ServiceProcess

ServiceProcess::ServiceProcess(const std::string& directory_name)
    : root_("kvx-e2e"),
      dir_(root_.path() + "/" + directory_name + "/"),
      unit_dir_(root_.path() + "/units"),
      events_path_(root_.path() + "/events.jsonl") {
  // Everything lives under the TempDir root: the program directory, the unit directory, the event
  // log and the captured stdout/stderr. The program runs as a copy of the built binary inside
  // dir_.
  fs::create_directory(dir_);
  fs::create_directory(unit_dir_);
  fs::copy_file(kServerBinary, program());
}

ServiceProcess::~ServiceProcess() {
  // Only a child that was started and not yet reaped is killed. Reap(true) then blocks until it is
  // gone, so no zombie outlives the object.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

void ServiceProcess::WriteFile(const std::string& relative,
                               const std::string& bytes) const {
  // trunc makes a second write replace the file rather than extend it.
  std::ofstream out(dir_ + relative, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) ADD_FAILURE() << "cannot write " << dir_ + relative;
}

std::string ServiceProcess::ReadFile(const std::string& relative) const {
  return ReadWholeFile(dir_ + relative);
}

Environment ServiceProcess::ServiceEnvironment(const Environment& extra) const {
  // The harness variables come first and `extra` is appended after them. MergedEnvironment applies
  // overrides in order, so an `extra` entry with the same name wins.
  Environment env{{"KVX_EVENT_LOG", events_path_},
                  {"KVX_SYSTEMD_UNIT_DIR", unit_dir_}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void ServiceProcess::Start(const std::vector<std::string>& args,
                           const Environment& env) {
  StartUnder({}, args, env);
}

void ServiceProcess::StartUnder(const std::vector<std::string>& launcher,
                                const std::vector<std::string>& args,
                                const Environment& env) {
  // The earlier run must have been reaped, so that exit_status_ is set. On failure ASSERT_TRUE
  // returns from this void function and leaves the state untouched.
  ASSERT_TRUE(pid_ < 0 || exit_status_) << "started while still running";
  exit_status_.reset();
  // Every run of this object shares one event file. Counting its complete entries now lets
  // EventsSinceStart skip the entries of earlier runs.
  events_before_start_ = Events().size();
  std::vector<std::string> command = launcher;
  command.push_back(program());
  command.insert(command.end(), args.begin(), args.end());
  // With a launcher, command.front() is the launcher and the program becomes one of its arguments;
  // without one, the program is spawned directly. Every run appends to the same stdout/stderr
  // files, and pid_ becomes -1 if the spawn fails.
  pid_ = Spawn(command.front(), {command.begin() + 1, command.end()},
               MergedEnvironment(ServiceEnvironment(env), {"NOTIFY_SOCKET"}),
               root_.path() + "/stdout", root_.path() + "/stderr");
}

std::uint16_t ServiceProcess::StartListening(
    const std::map<std::string, std::string>& settings) {
  const std::uint16_t port = FreeTcpPort();
  auto all = settings;
  // emplace keeps a Binding the caller gave, while Port is always overwritten with the free port.
  // The expected listener text uses whatever Binding ends up in the map.
  all.emplace("Binding", "127.0.0.1");
  all["Port"] = std::to_string(port);
  WriteFile("KvxTCPConfig.xml", ConfigWith(dir_, all));
  Start();
  if (!WaitForEvent(ListenerStartedText(all["Binding"], port))) {
    ADD_FAILURE() << "the listener did not start; stderr: " << Stderr();
    return 0;
  }
  return port;
}

bool ServiceProcess::Stop() {
  Signal(SIGTERM);
  // WaitForExit returns nullopt on time-out, which compares unequal to 0, so a process that hangs
  // makes Stop return false.
  return WaitForExit() == 0;
}

RunResult ServiceProcess::Run(const std::vector<std::string>& args,
                              const Environment& env) const {
  return RunProgram(program(), args, ServiceEnvironment(env));
}

std::vector<JsonEvent> ServiceProcess::Events() const {
  std::string bytes = ReadWholeFile(events_path_);
  // A line still being written has no '\n' yet; leave it for the next look.
  bytes.erase(bytes.rfind('\n') + 1);
  std::vector<JsonEvent> events;
  for (const auto& line : SplitLines(bytes)) {
    auto event = ParseJsonEvent(line);
    if (event) {
      events.push_back(std::move(*event));
    } else {
      ADD_FAILURE() << "event line that does not parse: " << line;
    }
  }
  return events;
}

std::vector<std::string> ServiceProcess::Texts() const {
  std::vector<std::string> texts;
  for (const auto& e : Events()) texts.push_back(e.text);
  return texts;
}

std::vector<JsonEvent> ServiceProcess::EventsSinceStart() const {
  auto events = Events();
  // min guards against a file that now holds fewer entries than were counted at start.
  events.erase(events.begin(),
               events.begin() + static_cast<std::ptrdiff_t>(std::min(
                                    events_before_start_, events.size())));
  return events;
}

std::optional<JsonEvent> ServiceProcess::WaitForEvent(const std::string& text,
                                                      milliseconds timeout) {
  return WaitForEventMatching(
      [&text](const JsonEvent& e) { return e.text == text; }, timeout);
}

std::optional<JsonEvent> ServiceProcess::WaitForEventMatching(
    const std::function<bool(const JsonEvent&)>& match, milliseconds timeout) {
  // The event file is reread from the start on each pass, and matching entries are returned oldest
  // first.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Look at the process first, so entries written just before its end
    // are still seen below.
    const bool ended = !Running();
    for (const auto& event : EventsSinceStart()) {
      if (match(event)) return event;
    }
    if (ended || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ServiceProcess::Signal(int sig) const {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

bool ServiceProcess::Reap(bool wait) {
  // Once exit_status_ is set, later calls return true without calling waitpid again, because a
  // reaped pid cannot be waited for twice. With wait false this is only a check.
  if (exit_status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (r == pid_) exit_status_ = StatusOf(status);
  return exit_status_.has_value();
}

// As a side effect, this reaps the process and records its status when it has ended.
bool ServiceProcess::Running() { return pid_ > 0 && !Reap(false); }

std::optional<int> ServiceProcess::WaitForExit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!exit_status_) {
    // On time-out exit_status_ stays empty, so a later call waits again.
    if (auto status = WaitUntil(pid_, Clock::now() + timeout)) {
      exit_status_ = status;
    }
  }
  return exit_status_;
}

std::string ServiceProcess::Stdout() const {
  return ReadWholeFile(root_.path() + "/stdout");
}
std::string ServiceProcess::Stderr() const {
  return ReadWholeFile(root_.path() + "/stderr");
}

}  // namespace kvx::e2e
