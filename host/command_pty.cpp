#include "host/command_pty.h"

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
// Ctrl-\, which they pass on.
void set_line_mode(int fd)
{
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0)
        return;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    mode.c_iflag |= ICRNL;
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

    unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        error = error_text("cannot make a terminal", errno);
        return nullptr;
    }
    char slave_name[128];
    if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
        error = error_text("cannot name the terminal", errno);
        return nullptr;
    }
    unique_fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        error = error_text("cannot open " + std::string(slave_name), errno);
        return nullptr;
    }
    slave = high_copy(slave.get());
    set_line_mode(slave.get());
    winsize size{};
    size.ws_col = how.columns;
    size.ws_row = how.rows;
    ::ioctl(slave.get(), TIOCSWINSZ, &size);

    unique_fd extra;
    if (how.extra_descriptor >= 0)
        extra = high_copy(how.extra_descriptor);

    // Tells the parent why exec failed; closed by a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = error_text("pipe", errno);
        return nullptr;
    }
    unique_fd report_read(report[0]);
    unique_fd report_write(high_copy(report[1]));
    ::close(report[1]);

    // Everything the child needs is made before it starts.
    std::vector<std::string> arguments = how.arguments;
    std::vector<std::string> environment = merged_environment(how.environment);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    const char* path = program->c_str();
    rlimit files{};
    bool set_files = how.open_files > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0;
    if (set_files)
        files.rlim_cur = std::min<rlim_t>(how.open_files, files.rlim_max);
    int slave_fd = slave.get();
    int extra_fd = extra ? extra.get() : -1;
    int report_fd = report_write.get();

    // vfork: the child borrows the host's memory until it execs, instead of
    // a copy of it, which a host with a thread and buffers for each of many
    // clients would pay for on every start. So the child only makes system
    // calls on what was made above, with every signal blocked until its own
    // handlers are the defaults.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::vfork();
    if (pid == 0) {
        if (set_files)
            ::setrlimit(RLIMIT_NOFILE, &files);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            ::sigaction(number, &plain, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        ::ioctl(slave_fd, TIOCSCTTY, 0);
        ::dup2(slave_fd, 0);
        ::dup2(slave_fd, 1);
        ::dup2(slave_fd, 2);
        if (extra_fd >= 0)
            ::dup2(extra_fd, 3);
        // The report pipe goes to 4, still closed by exec; nothing else of
        // the host's stays open in the command.
        ::dup2(report_fd, 4);
        ::fcntl(4, F_SETFD, FD_CLOEXEC);
        ::close_range(5, ~0U, 0);
        if (extra_fd < 0)
            ::close(3);
        ::execve(path, argv.data(), envp.data());
        int code = errno;
        [[maybe_unused]] auto ignored = ::write(4, &code, sizeof code);
        ::_exit(127);
    }
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        error = error_text("fork", fork_error);
        return nullptr;
    }

    slave.reset();
    extra.reset();
    report_write.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        error = error_text("cannot run " + *program, code);
        return nullptr;
    }

    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    std::unique_ptr<command_process> process(new command_process);
    process->terminal_ = std::move(master);
    process->terminal_name_ = slave_name;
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
