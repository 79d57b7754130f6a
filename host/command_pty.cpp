#include "host/command_pty.h"

#include "host/command_locale.h"
#include "host/command_tasks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvik_host {

namespace {

std::string error_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A descriptor moved above the standard ones, close-on-exec.
unique_fd high_copy(int fd)
{
    return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
}

// The terminal starts in the usual line mode (echo, line editing, LF out as
// CR LF) with the control characters that the clients' cursor and editing
// keys send taken out of its hands: Ctrl-Q, Ctrl-S (flow control), Ctrl-Z
// (suspend), Ctrl-W, Ctrl-R, Ctrl-V, Ctrl-O and Ctrl-D reach the command as
// bytes. Both clients end on Ctrl-C and never send it, so the interrupt is
// Ctrl-\, which they pass on. In a UTF-8 locale the line editing counts
// characters, not bytes: Backspace erases a whole é.
void set_line_mode(int fd, bool utf8)
{
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
        return;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IUTF8);
    mode.c_iflag |= ICRNL | (utf8 ? IUTF8 : 0);
    mode.c_oflag |= OPOST | ONLCR;
    mode.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    for (int slot : {VSUSP, VWERASE, VREPRINT, VLNEXT, VDISCARD, VQUIT, VEOF, VSTART, VSTOP})
        mode.c_cc[slot] = _POSIX_VDISABLE;
#ifdef VDSUSP
    mode.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    mode.c_cc[VINTR] = interrupt_key;
    mode.c_cc[VERASE] = 0x7F;
    mode.c_cc[VKILL] = 0x15;
    ::tcsetattr(fd, TCSANOW, &mode);
}

// The environment for the command: ours with `additions` set over it.
std::vector<std::string> merged_environment(const std::vector<std::string>& additions)
{
    std::vector<std::string> result;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        for (const auto& added : additions)
            replaced = replaced || name_of(added) == name_of(text);
        if (!replaced)
            result.push_back(text);
    }
    result.insert(result.end(), additions.begin(), additions.end());
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name)
{
    auto runnable = [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos)
        return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
    const char* search = std::getenv("PATH");
    std::string path = search ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (runnable(candidate))
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        start = end + 1;
    }
}

namespace {

// The command's terminal: the side the host keeps and the command's side.
struct terminal_pair {
    unique_fd master;
    unique_fd slave;
    std::string slave_name;  // /dev/pts/N
};

// Makes the terminal, in line mode and of the size asked for.
bool open_terminal(const command_start& how, bool utf8, terminal_pair& terminal, std::string& error)
{
    terminal.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.master || ::grantpt(terminal.master.get()) != 0 || ::unlockpt(terminal.master.get()) != 0) {
        error = error_text("cannot make a terminal", errno);
        return false;
    }
    char slave_name[128];
    if (::ptsname_r(terminal.master.get(), slave_name, sizeof slave_name) != 0) {
        error = error_text("cannot name the terminal", errno);
        return false;
    }
    terminal.slave_name = slave_name;
    unique_fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        error = error_text("cannot open " + terminal.slave_name, errno);
        return false;
    }
    terminal.slave = high_copy(slave.get());
    set_line_mode(terminal.slave.get(), utf8);
    winsize size{};
    size.ws_col = how.columns;
    size.ws_row = how.rows;
    ::ioctl(terminal.slave.get(), TIOCSWINSZ, &size);
    return true;
}

// Everything the child needs, made before it starts: between vfork and
// exec it only makes system calls on these.
struct child_plan {
    child_plan() = default;
    child_plan(const child_plan&) = delete;  // argv and envp point into it
    child_plan& operator=(const child_plan&) = delete;

    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
    rlimit files{};
    bool set_files = false;
    int terminal = -1;  // the command's side of the terminal
    int extra = -1;     // becomes descriptor 3, if not -1
    int report = -1;    // where the child writes why exec failed
};

// Filled in place: argv and envp point into the plan's own strings.
void plan_child(const command_start& how, const std::string& path, std::vector<std::string> environment,
                child_plan& plan)
{
    plan.path = path;
    plan.arguments = how.arguments;
    plan.environment = std::move(environment);
    plan.argv = pointers(plan.arguments);
    plan.envp = pointers(plan.environment);
    plan.set_files = how.open_files > 0 && ::getrlimit(RLIMIT_NOFILE, &plan.files) == 0;
    if (plan.set_files)
        plan.files.rlim_cur = std::min<rlim_t>(how.open_files, plan.files.rlim_max);
}

// The child's side, from vfork to exec: the command's own signal handling
// and limits, a session of its own with the terminal as its controlling
// terminal and standard descriptors, descriptor 3 if asked for, and
// nothing else of the host's.
[[noreturn]] void run_child(const child_plan& plan)
{
    if (plan.set_files)
        ::setrlimit(RLIMIT_NOFILE, &plan.files);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::ioctl(plan.terminal, TIOCSCTTY, 0);
    ::dup2(plan.terminal, 0);
    ::dup2(plan.terminal, 1);
    ::dup2(plan.terminal, 2);
    if (plan.extra >= 0)
        ::dup2(plan.extra, 3);
    // The report pipe goes to 4, still closed by exec; nothing else of
    // the host's stays open in the command.
    ::dup2(plan.report, 4);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::close_range(5, ~0U, 0);
    if (plan.extra < 0)
        ::close(3);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    int code = errno;
    [[maybe_unused]] auto ignored = ::write(4, &code, sizeof code);
    ::_exit(127);
}

// The pipe on which the child tells why exec failed; a successful exec
// closes it.
bool open_report_pipe(unique_fd& read_end, unique_fd& write_end, std::string& error)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = error_text("pipe", errno);
        return false;
    }
    read_end.reset(report[0]);
    write_end = high_copy(report[1]);
    ::close(report[1]);
    return true;
}

// vfork: the child borrows the host's memory until it execs, instead of
// a copy of it, which a host with a thread and buffers for each of many
// clients would pay for on every start. So the child only makes system
// calls on what the plan holds, with every signal blocked until its own
// handlers are the defaults. The child's pid, or -1 with `error` set.
pid_t spawn(const child_plan& plan, int& error)
{
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::vfork();
    if (pid == 0)
        run_child(plan);
    error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

// Waits until the child has run the program (the report pipe closes) or
// said why it could not (then it is reaped): the errno of the failed exec,
// or 0.
int exec_error(const unique_fd& report, pid_t pid)
{
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof code))
        return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return code;
}

}  // namespace

std::unique_ptr<command_process> command_process::start(const command_start& how, std::string& error)
{
    if (how.arguments.empty()) {
        error = "no command";
        return nullptr;
    }
    auto program = find_program(how.arguments[0]);
    if (!program) {
        error = "cannot run " + how.arguments[0] + ": no such program";
        return nullptr;
    }

    std::vector<std::string> environment = merged_environment(how.environment);
    terminal_pair terminal;
    if (!open_terminal(how, is_utf8_locale(character_locale(environment)), terminal, error))
        return nullptr;
    unique_fd extra;
    if (how.extra_descriptor >= 0)
        extra = high_copy(how.extra_descriptor);
    unique_fd report_read, report_write;
    if (!open_report_pipe(report_read, report_write, error))
        return nullptr;

    child_plan plan;
    plan_child(how, *program, std::move(environment), plan);
    plan.terminal = terminal.slave.get();
    plan.extra = extra ? extra.get() : -1;
    plan.report = report_write.get();
    int fork_error = 0;
    pid_t pid = spawn(plan, fork_error);
    if (pid < 0) {
        error = error_text("fork", fork_error);
        return nullptr;
    }

    terminal.slave.reset();
    extra.reset();
    report_write.reset();
    if (int code = exec_error(report_read, pid); code != 0) {
        error = error_text("cannot run " + *program, code);
        return nullptr;
    }

    ::fcntl(terminal.master.get(), F_SETFL, ::fcntl(terminal.master.get(), F_GETFL) | O_NONBLOCK);
    std::unique_ptr<command_process> process(new command_process);
    process->terminal_ = std::move(terminal.master);
    process->terminal_name_ = terminal.slave_name;
    process->pid_ = pid;
#ifdef SYS_pidfd_open
    process->exit_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process->exit_)
        ::fcntl(process->exit_.get(), F_SETFD, FD_CLOEXEC);
#endif
    return process;
}

command_process::~command_process() { finish(); }

bool command_process::ended()
{
    if (reaped_)
        return true;
    siginfo_t info{};
    // WNOWAIT leaves the command a zombie: its process group id stays ours
    // until finish() has dealt with what is left of the group.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid_;
}

namespace {

// Bytes written to the terminal reach its reader a moment later, when the
// kernel hands them on from the terminal's buffer; until then a process
// that is about to get them still looks as if it waited for input. A poll
// of the command's side of the terminal hands them on at once.
void hand_on_input(const std::string& terminal_name)
{
    int fd = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    pollfd look{fd, POLLIN, 0};
    ::poll(&look, 1, 0);
    ::close(fd);
}

}  // namespace

bool command_process::session_idle() const
{
    hand_on_input(terminal_name_);
    return !survey_tasks(pid_, terminal_name_).running;
}

bool command_process::reads_terminal() const
{
    hand_on_input(terminal_name_);
    task_survey survey = survey_tasks(pid_, terminal_name_);
    return !survey.running && survey.reading;
}

std::string command_process::finish(std::chrono::milliseconds grace)
{
    if (reaped_)
        return how_it_ended_;
    terminal_.reset();  // the hang-up: the session's foreground gets SIGHUP
    exit_.reset();
    if (!ended()) {
        ::kill(-pid_, SIGHUP);
        ::kill(-pid_, SIGCONT);
        auto deadline = std::chrono::steady_clock::now() + grace;
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);  // whatever of the session is left, the command too if it is still there
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status))
        how_it_ended_ = "status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        how_it_ended_ = "signal " + std::to_string(WTERMSIG(status));
    else
        how_it_ended_ = "unknown";
    return how_it_ended_;
}

}  // namespace tarvik_host
