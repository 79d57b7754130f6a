/*
 * Runs a private smbd for the tests, with its configuration, state, user database and logs in one
 * folder. start() makes the state folders, writes the configuration for a free port, adds the user
 * and waits until smbd listens, trying again on another port if it does not. stop() first lets
 * smbd end and then calls kill(), which removes what is left of its process group. The process id
 * and the write end of a pipe to smbd are the state these calls share, and -1 in either means
 * there is none.
 */
#include "smb_server.h"

#include "daemon.h"
#include "files.h"
#include "wait_limit.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace smb_tests {

namespace {

using test_support::wait_limit;

// The folders smbd keeps its state in, each named in the configuration.
const char* const STATE_FOLDERS[] = {"private", "binddns", "lock", "state", "cache", "pid", "log", "ncalrpc"};

// A socket address holds about a hundred bytes: the folder leaves room for
// "/ncalrpc/np/" and a pipe name of fifty.
constexpr std::size_t LONGEST_PARENT = 40;

// Uses TMPDIR unless it is unset, empty or longer than 40 characters; a path of 41 already falls
// back to /tmp.
std::string parent_folder()
{
    const char* outer = std::getenv("TMPDIR");
    if (outer == nullptr || *outer == '\0' || std::string(outer).size() > LONGEST_PARENT)
        return "/tmp";
    return outer;
}

std::string new_folder()
{
    std::string pattern = parent_folder() + "/tv-smb-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return buffer.data();
}

}  // namespace

// Gives the first reason why smbd cannot be run here, or an empty string if none is found. The
// programs are looked for before the user id, so a missing package is told even when the tests do
// not run as root.
std::string smbd_unavailable()
{
    if (::access(SMBD_BINARY, X_OK) != 0)
        return std::string(SMBD_BINARY) + " is missing (Debian package samba), so pipes through Samba cannot be tested here";
    if (::access(SMBPASSWD_BINARY, X_OK) != 0)
        return std::string(SMBPASSWD_BINARY) +
               " is missing (Debian package samba-common-bin), so the tests' smbd can have no user";
    if (::geteuid() != 0)
        return "smbd needs root to start sessions, and the tests run as uid " + std::to_string(::geteuid());
    return "";
}

// Without a folder the server makes its own and deletes it at the end. A folder that was handed in
// is created if need be and left in place.
smb_server::smb_server(const smb_settings& settings, const std::string& folder) : settings_(settings), folder_(folder)
{
    if (folder_.empty()) {
        folder_ = new_folder();
        own_folder_ = true;
    }
    std::filesystem::create_directories(folder_);
    // The Samba user has the name of the account the tests run as, since smbpasswd -a needs an
    // existing system account.
    passwd* entry = ::getpwuid(::geteuid());
    user_ = entry != nullptr ? entry->pw_name : "root";
}

smb_server::~smb_server()
{
    // The processes have to be gone before the folder is, as they keep writing to it.
    stop();
    if (own_folder_) {
        // Takes the error instead of letting remove_all throw, which would end the program from
        // within a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string smb_server::config_path() const { return folder_ + "/smb.conf"; }
std::string smb_server::ncalrpc_dir() const { return folder_ + "/ncalrpc"; }
std::string smb_server::pipe_folder() const { return ncalrpc_dir() + "/np"; }

// The socket's file name is the pipe's name in lower case, so "My_Pipe" gives np/my_pipe. The cast
// to unsigned char matters because tolower is undefined for negative values.
std::string smb_server::pipe_socket(const std::string& name) const
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return pipe_folder() + "/" + lower;
}

// Writes the whole file anew at each call, as port_ changes between the attempts of start().
void smb_server::write_config() const
{
    std::string text =
        "[global]\n"
        "  server role = standalone server\n"
        "  workgroup = " + workgroup_ + "\n"
        "  netbios name = TESTSRV\n"
        "  interfaces = " + address_ + "\n"
        "  bind interfaces only = yes\n"
        "  smb ports = " + std::to_string(port_) + "\n"
        "  disable netbios = yes\n"
        "  passdb backend = tdbsam:" + folder_ + "/private/passdb.tdb\n"
        "  private dir = " + folder_ + "/private\n"
        "  binddns dir = " + folder_ + "/binddns\n"
        "  lock directory = " + folder_ + "/lock\n"
        "  state directory = " + folder_ + "/state\n"
        "  cache directory = " + folder_ + "/cache\n"
        "  pid directory = " + folder_ + "/pid\n"
        "  ncalrpc dir = " + ncalrpc_dir() + "\n"
        "  log file = " + folder_ + "/log/log.%m\n"
        "  load printers = no\n"
        "  printing = bsd\n"
        "  printcap name = /dev/null\n"
        "  disable spoolss = yes\n"
        // A pipe without a socket is refused at once, with no helper started.
        "  rpc start on demand helpers = no\n";
    // An empty setting writes no line and so leaves Samba's own default in force.
    if (!settings_.min_protocol.empty())
        text += "  server min protocol = " + settings_.min_protocol + "\n";
    if (!settings_.max_protocol.empty())
        text += "  server max protocol = " + settings_.max_protocol + "\n";
    if (settings_.signing_required)
        text += "  server signing = mandatory\n";
    if (settings_.encryption_required)
        text += "  server smb encrypt = required\n";
    // These come last, so that a line opening another section does not take the settings above out
    // of [global].
    for (const std::string& line : settings_.more_lines)
        text += "  " + line + "\n";
    test_support::write_file(config_path(), text);
}

// Needs the configuration to be written already, since that is what points smbpasswd at this
// server's own user database. With -s it reads the password and its repetition from standard
// input, hence the two equal lines.
void smb_server::add_user() const
{
    std::string answers = folder_ + "/password-twice";
    test_support::write_file(answers, password_ + "\n" + password_ + "\n");
    int input = ::open(answers.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        throw std::runtime_error("cannot read " + answers);
    pid_t pid = test_support::spawn_daemon({SMBPASSWD_BINARY, "-c", config_path(), "-a", "-s", user_},
                                           folder_ + "/smbpasswd.log", input);
    ::close(input);
    if (test_support::wait_for_exit(pid, wait_limit) != 0)
        throw std::runtime_error("smbpasswd could not add " + user_ + ":\n" +
                                 test_support::read_file(folder_ + "/smbpasswd.log"));
}

void smb_server::start()
{
    if (running())
        return;
    for (const char* sub : STATE_FOLDERS)
        std::filesystem::create_directories(folder_ + "/" + sub);
    // smbd refuses to start unless only its owner may enter the folder.
    std::filesystem::create_directories(pipe_folder());
    ::chmod(pipe_folder().c_str(), 0700);
    ::chmod((folder_ + "/private").c_str(), 0700);

    // A port found free can be taken by another process before smbd binds it, so up to five are
    // tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = test_support::free_loopback_port();
        write_config();
        // Once is enough: the user database does not depend on the port, and it stays between
        // attempts.
        if (attempt == 0)
            add_user();
        // smbd gets the read end and the tests keep the write end. The system closes that one
        // however the tests' process ends, and the reader then sees the end of its input.
        // O_CLOEXEC keeps the write end out of spawned programs, which would otherwise hold it
        // open.
        int lifeline[2];
        if (::pipe2(lifeline, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = test_support::spawn_daemon(
            {SMBD_BINARY, "--foreground", "--no-process-group", "--debug-stdout", "-s", config_path()},
            folder_ + "/smbd.out", lifeline[0]);
        ::close(lifeline[0]);
        lifeline_ = lifeline[1];
        // Ended: perhaps the port was taken meanwhile; another server's
        // port, or no answer: another one either way.
        test_support::listener_wait started = test_support::wait_for_listener(pid_, port_, wait_limit);
        if (started == test_support::listener_wait::listening)
            return;
        // The process has ended already, so kill() must not signal its number or wait for it; it
        // then only closes the lifeline.
        if (started == test_support::listener_wait::ended)
            pid_ = -1;
        // Clears this attempt before the next one overwrites pid_ and lifeline_, which would leave
        // a process running and a descriptor open.
        kill();
    }
    throw std::runtime_error("smbd did not start:\n" + log());
}

void smb_server::stop()
{
    // SIGKILL then for the leader, if need be, and for the processes of its
    // group that are left.
    test_support::end_process(pid_, wait_limit);
    // Called even if the leader has ended, because the lifeline is closed here as well.
    kill();
}

// Can be called again at no cost: both values are set to -1 once dealt with. A test may therefore
// kill the server itself and leave the destructor to call stop() later.
void smb_server::kill()
{
    if (pid_ > 0) {
        // smbd and the processes it forks for connections share its group.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (lifeline_ >= 0) {
        ::close(lifeline_);
        lifeline_ = -1;
    }
}

std::string smb_server::log() const
{
    std::string text = test_support::read_file(folder_ + "/smbd.out");
    std::error_code ignored;
    // With the error code given, a log folder that does not exist yields an empty range instead of
    // an exception, so log() can be used in the message of a failed start.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/log", ignored)) {
        if (entry.is_regular_file())
            text += "--- " + entry.path().filename().string() + "\n" + test_support::read_file(entry.path());
    }
    return text;
}

}  // namespace smb_tests
