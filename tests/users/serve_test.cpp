// `tarvik-host serve`: shell scripts as the command, reached by the real
// clients under a pseudo-terminal and by the tests' own client where the
// bytes on the wire matter.
#include "host/serve_request.h"

#include "bytes.h"
#include "processes.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "test_client.h"
#include "user_tools.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

using namespace users_test;
using host_test::test_client;
using test_support::every_byte_value;
using test_support::program_options;
using test_support::program_run;
using std::chrono::milliseconds;

namespace {

// Gone, or a zombie that nobody reaps: either way it runs no more.
bool process_gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::optional<test_support::process_status> status = test_support::status_of_process(pid);
    return !status || status->state == 'Z' || status->state == 'X';
}

pid_t read_pid(const std::filesystem::path& path)
{
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

}  // namespace

class serve_session : public ::testing::Test {
protected:
    serve_session()
    {
        host_dir = folder.path() / "host";
        client_dir = folder.path() / "client";
        std::filesystem::create_directories(host_dir);
        std::filesystem::create_directories(client_dir);
    }

    ~serve_session() override
    {
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
    }

    // Serves `script` as the command, from the host's folder, with the
    // host's environment (a minimal one) given `environment` on top.
    void serve(const std::string& script, const std::vector<std::string>& options = {},
               const std::map<std::string, std::string>& environment = {})
    {
        write_file(folder.path() / "command.sh", script, true);
        program_options how;
        how.environment = environment;
        how.arguments = {"serve", "bbs"};
        how.arguments.insert(how.arguments.end(), options.begin(), options.end());
        how.arguments.insert(how.arguments.end(), {"--", "/bin/sh", (folder.path() / "command.sh").string()});
        how.working_directory = host_dir.string();
        host = std::make_unique<program_run>(TARVIK_HOST_BINARY, how);
        ASSERT_TRUE(host->wait_for_output("serving")) << host->output();
    }

    std::unique_ptr<program_run> client(const char* binary)
    {
        program_options how;
        how.arguments = {"//./pipe/bbs"};
        how.working_directory = client_dir.string();
        return std::make_unique<program_run>(binary, how);
    }

    std::unique_ptr<test_client> raw_client() { return std::make_unique<test_client>(folder.socket("bbs")); }

    test_support::scratch_folder folder;
    std::filesystem::path host_dir;
    std::filesystem::path client_dir;
    std::unique_ptr<program_run> host;
};

class serve_clients : public serve_session, public ::testing::WithParamInterface<const char*> {};

TEST_P(serve_clients, a_script_talks_and_moves_files_both_ways)
{
    std::string report = every_byte_value(700);
    std::string upload = every_byte_value(300) + "end";
    write_file(host_dir / "report.txt", report);
    write_file(client_dir / "UP.TXT", upload);
    serve("printf 'Your name: '\n"
          "read -r name\n"
          "echo \"Hello, $name.\"\n"
          "echo 'push report.txt \"MY REPORT.TXT\"' >&3\n"
          "read -r answer <&3\n"
          "echo \"push: $answer\"\n"
          "echo 'pull UP.TXT uploaded.txt' >&3\n"
          "read -r answer <&3\n"
          "echo \"pull: $answer\"\n");

    auto user = client(GetParam());
    ASSERT_TRUE(user->wait_for_output("Your name: ")) << user->output();
    user->type("Ann\r");
    ASSERT_TRUE(user->wait_for_output("Hello, Ann.")) << user->output();
    ASSERT_TRUE(user->wait_for_output("push: ok 700")) << user->output();
    EXPECT_NE(user->output().find("Receiving \"MY REPORT.TXT\":"), std::string::npos) << user->output();
    ASSERT_TRUE(user->wait_for_output("pull: ok 303")) << user->output();
    // The client's count ends in CR: the host ends that line before the
    // command's next output, which would write over it.
    EXPECT_NE(user->output().find("Bytes Received: 700\r\r\npush: ok 700"), std::string::npos) << user->output();
    EXPECT_NE(user->output().find("Bytes Sent: 303\r\r\npull: ok 303"), std::string::npos) << user->output();
    ASSERT_TRUE(user->wait_for_output("Broken Pipe!")) << user->output();
    EXPECT_EQ(user->wait_exit(), 0);

    EXPECT_EQ(read_file(client_dir / "MY REPORT.TXT"), report);
    EXPECT_EQ(read_file(host_dir / "uploaded.txt"), upload);
    EXPECT_TRUE(host->wait_for_output("command ended: status 0")) << host->output();
}

INSTANTIATE_TEST_SUITE_P(clients, serve_clients, ::testing::Values(TARVIK2_BINARY, TARVIK_BINARY),
                         [](const auto& info) { return std::string(info.index == 0 ? "tarvik2" : "tarvik"); });

TEST_F(serve_session, tarvik_shows_what_the_command_wrote_before_its_end_when_the_key_finds_it_gone)
{
    // While the command sleeps, a key is asked for; tarvik waits for it
    // and meanwhile reads nothing. The command then writes on and ends.
    serve("echo hi\nsleep 2\necho bye\n");
    auto user = client(TARVIK_BINARY);
    ASSERT_TRUE(user->wait_for_output("hi\r\n")) << user->output();
    ASSERT_TRUE(host->wait_for_output("command ended: status 0")) << host->output();
    ASSERT_EQ(user->output().find("bye"), std::string::npos) << "no key was asked for: " << user->output();
    user->type("k");
    EXPECT_EQ(user->wait_exit(), 0);
    const std::string end = "hi\r\nbye\r\nBroken Pipe!\r\n";
    ASSERT_GE(user->output().size(), end.size()) << user->output();
    EXPECT_EQ(user->output().substr(user->output().size() - end.size()), end) << user->output();
}

TEST_F(serve_session, requests_that_fail_are_answered_with_the_reason)
{
    write_file(client_dir / "ONE.TXT", "one");
    struct request_case {
        const char* request;
        const char* answer;
    };
    const request_case cases[] = {
        {"push missing.txt", "error cannot read missing.txt: No such file or directory"},
        {"pull NOPE.TXT got.txt", "error cancelled by the client"},
        {"pull ONE.TXT no/such/folder/one.txt", "error cannot write no/such/folder/one.txt"},
        {"fetch a b", "error unknown request fetch"},
        {"push", "error push takes FILE [NAME]"},
        {"pull \"A B", "error unclosed quote"},
        {"pull ONE.TXT one.txt", "ok 3"},
    };
    std::string script;
    for (const auto& c : cases)
        script += "echo " + shell_quote(c.request) + " >&3\nread -r answer <&3\necho \"answer: $answer\"\n";
    serve(script);

    auto user = client(TARVIK2_BINARY);
    ASSERT_TRUE(user->wait_for_output("Broken Pipe!")) << user->output();
    size_t at = 0;
    for (const auto& c : cases) {
        size_t found = user->output().find(std::string("answer: ") + c.answer + "\r\n", at);
        EXPECT_NE(found, std::string::npos) << c.request << "\n" << user->output();
        if (found != std::string::npos)
            at = found;
    }
    // The client said why it could not send the missing file.
    EXPECT_NE(user->output().find(" Error 2 opening file \"NOPE.TXT\""), std::string::npos) << user->output();
    EXPECT_FALSE(std::filesystem::exists(host_dir / "got.txt"));
    EXPECT_EQ(read_file(host_dir / "one.txt"), "one");
}

TEST_F(serve_session, output_0xff_is_doubled_and_keys_are_asked_for_only_when_told)
{
    for (const char* mode : {"ask", "flow"}) {
        SCOPED_TRACE(mode);
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
        serve("printf 'A\\377B\\n'\nread -r line\necho \"got $line\"\n", {"--keys", mode});
        auto user = raw_client();
        EXPECT_EQ(user->read_until("B"), "A\xFF\xFF" "B");
        if (std::string(mode) == "ask") {
            EXPECT_NE(user->read_until("\xFF\x01").find("\xFF\x01"), std::string::npos) << user->seen();
        }
        user->write("hi\r");
        user->read_to_end();
        EXPECT_NE(user->seen().find("got hi\r\n"), std::string::npos) << user->seen();
        if (std::string(mode) == "flow") {
            EXPECT_EQ(user->seen().find("\xFF\x01"), std::string::npos);
        }
    }
}

TEST_F(serve_session, the_bytes_of_cursor_and_editing_keys_reach_the_command_as_bytes_when_told)
{
    // Home and Ctrl-Q, Ctrl-S, Down (Ctrl-Z), Up (Ctrl-W), Right (Ctrl-D),
    // Page Up (Ctrl-R), Ctrl-V, Ctrl-O, Ctrl-C: none is taken by the terminal.
    serve("read -r line\nprintf '%s' \"$line\" | od -An -tx1\n", {"--keys", "flow", "--cursor-keys", "bytes"});
    auto user = raw_client();
    user->write("\x11\x13\x1a\x17\x04\x12\x16\x0f\x03\r");
    user->read_to_end();
    EXPECT_NE(user->seen().find("11 13 1a 17 04 12 16 0f 03"), std::string::npos) << user->seen();
}

TEST_F(serve_session, cursor_keys_reach_the_command_as_a_terminal_sends_them_in_the_mode_it_set)
{
    // Up, Left, Insert, Page Down, then a plain letter; first in the normal
    // cursor mode, then after the command has set application mode.
    serve("stty raw -echo\n"
          "echo normal\n"
          "head -c 15 | od -An -tx1\n"
          "printf '\\033[?1h'\n"
          "echo application\n"
          "head -c 15 | od -An -tx1\n",
          {"--keys", "flow"});
    auto user = raw_client();
    user->read_until("normal");
    user->write("\x17\x01\x02\x06x");
    user->read_until("application");
    user->write("\x17\x01\x02\x06x");
    user->read_to_end();
    EXPECT_NE(user->seen().find(" 1b 5b 41 1b 5b 44 1b 5b 32 7e 1b 5b 36 7e 78"), std::string::npos) << user->seen();
    EXPECT_NE(user->seen().find(" 1b 4f 41 1b 4f 44 1b 5b 32 7e 1b 5b 36 7e 78"), std::string::npos) << user->seen();
}

TEST_F(serve_session, ctrl_backslash_interrupts_the_command_and_reaches_a_raw_one_as_a_byte)
{
    // However early the interrupt comes, the loop ends within a tenth of a
    // second after it.
    serve("trap 'echo interrupted; stop=1' INT\n"
          "echo ready\n"
          "while [ -z \"$stop\" ]; do sleep 0.1; done\n"
          "trap - INT\n"
          "stty raw -echo\n"
          "echo raw\n"
          "head -c 2 | od -An -tx1\n",
          {"--keys", "flow"});
    auto user = raw_client();
    user->read_until("ready");
    user->write("\x1c");
    EXPECT_NE(user->read_until("interrupted").find("interrupted"), std::string::npos) << user->seen();
    user->read_until("raw");
    user->write("\x1c\x03");
    user->read_to_end();
    EXPECT_NE(user->seen().find("1c 03"), std::string::npos) << user->seen();
}

TEST_F(serve_session, the_terminal_has_the_size_and_type_asked_for)
{
    struct terminal_case {
        std::vector<std::string> options;
        const char* seen;  // rows, columns and TERM as the command sees them
    };
    const terminal_case cases[] = {
        {{}, "24 80 xterm-256color"},
        {{"--size", "132x43", "--term", "ansi"}, "43 132 ansi"},
        {{"--size", "1x1"}, "1 1 xterm-256color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--keys", "flow"});
        serve("echo \"seen: $(stty size) $TERM\"\n", options);
        auto user = raw_client();
        user->read_to_end();
        EXPECT_NE(user->seen().find(std::string("seen: ") + c.seen + "\r\n"), std::string::npos) << user->seen();
    }
}

TEST_F(serve_session, the_terminal_edits_characters_of_the_commands_locale_and_code_page_programs_get_one_byte_ones)
{
    struct locale_case {
        std::map<std::string, std::string> environment;  // the host's
        std::vector<std::string> options;
        const char* seen;   // the command's character set and LC_ALL
        const char* typed;  // "a", "é" in UTF-8, Backspace, "b" as the command reads them
    };
    const locale_case cases[] = {
        // In a UTF-8 locale Backspace erases the whole é.
        {{{"LANG", "C.UTF-8"}}, {}, "UTF-8 LC_ALL=", "61 62"},
        {{{"LC_ALL", "C.UTF-8"}}, {"--term", "xterm"}, "UTF-8 LC_ALL=C.UTF-8", "61 62"},
        // No locale is the C locale: a byte is a character.
        {{}, {}, "ANSI_X3.4-1968 LC_ALL=", "61 c3 62"},
        // A program that draws with code-page bytes is not given UTF-8,
        // which ncurses would send its boxes in...
        {{{"LANG", "C.UTF-8"}}, {"--term", "ansi"}, "ANSI_X3.4-1968 LC_ALL=C", "61 c3 62"},
        {{{"LC_ALL", "C.UTF-8"}}, {"--term", "ansi"}, "ANSI_X3.4-1968 LC_ALL=C", "61 c3 62"},
        // ...but keeps a single-byte locale the host was started in.
        {{{"LC_ALL", "POSIX"}}, {"--term", "ansi"}, "ANSI_X3.4-1968 LC_ALL=POSIX", "61 c3 62"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen + std::string(" ") + testing::PrintToString(c.options));
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--keys", "flow"});
        serve("echo \"seen: $(locale charmap) LC_ALL=$LC_ALL\"\n"
              "read -r line\n"
              "printf '%s' \"$line\" | od -An -tx1\n",
              options, c.environment);
        auto user = raw_client();
        user->read_until("\r\n");
        user->write("a\xc3\xa9\x7f" "b\r");
        user->read_to_end();
        EXPECT_NE(user->seen().find(std::string("seen: ") + c.seen + "\r\n"), std::string::npos) << user->seen();
        EXPECT_NE(user->seen().find(std::string(" ") + c.typed + "\r\n"), std::string::npos) << user->seen();
    }
}

TEST_F(serve_session, two_clients_at_once_get_a_command_each)
{
    serve("read -r line\necho \"echo $line from $$\"\n", {"--instances", "2", "--keys", "flow"});
    auto first = raw_client();
    auto second = raw_client();
    second->write("b\r");
    first->write("a\r");
    first->read_to_end();
    second->read_to_end();
    size_t a = first->seen().find("echo a from ");
    size_t b = second->seen().find("echo b from ");
    ASSERT_NE(a, std::string::npos) << first->seen();
    ASSERT_NE(b, std::string::npos) << second->seen();
    EXPECT_NE(first->seen().substr(a + 12, 6), second->seen().substr(b + 12, 6));
}

struct leaving_case {
    const char* name;
    const char* trap;       // what the command does about the hang-up
    const char* how_ended;  // as the host tells it
};

std::ostream& operator<<(std::ostream& out, const leaving_case& c) { return out << c.name; }

class serve_leaving : public serve_session, public ::testing::WithParamInterface<leaving_case> {};

TEST_P(serve_leaving, a_client_that_leaves_ends_the_command_and_what_it_started)
{
    serve(std::string(GetParam().trap) +
              "\nsleep 1000 &\necho $! > child.pid\necho $$ > command.pid\necho ready\nwait\n",
          {"--keys", "flow"});
    auto user = raw_client();
    user->read_until("ready");
    pid_t command = read_pid(host_dir / "command.pid");
    pid_t child = read_pid(host_dir / "child.pid");
    ASSERT_GT(command, 0);
    ASSERT_GT(child, 0);
    user->close();
    EXPECT_TRUE(host->wait_for_output(std::string("command ended: ") + GetParam().how_ended)) << host->output();
    EXPECT_TRUE(wait_until([&] { return process_gone(command) && process_gone(child); }));
}

INSTANTIATE_TEST_SUITE_P(commands, serve_leaving,
                         ::testing::Values(leaving_case{"hung_up", ":", "signal 1"},
                                           leaving_case{"deaf_to_the_hang_up", "trap '' HUP", "signal 9"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(serve_command_line, mistakes_are_refused_with_status_2)
{
    test_support::scratch_folder folder;
    struct line_case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const line_case cases[] = {
        {{"serve", "bbs"}, "serve needs -- and a command"},
        {{"serve", "bbs", "--"}, "serve needs -- and a command"},
        {{"serve", "bbs", "--", "/no/such/program"}, "no such program: /no/such/program"},
        {{"serve", "bbs", "--keys", "sometimes", "--", "sh"}, "--keys takes ask or flow"},
        {{"demo", "bbs", "--", "sh"}, "only serve takes a command"},
        {{"serve", "bbs", "--size", "80", "--", "sh"}, "--size takes COLSxROWS"},
        {{"serve", "bbs", "--size", "0x24", "--", "sh"}, "--size takes COLSxROWS"},
        {{"serve", "bbs", "--size", "80x24x2", "--", "sh"}, "--size takes COLSxROWS"},
        {{"serve", "bbs", "--term", "", "--", "sh"}, "--term takes a terminal type"},
        {{"serve", "bbs", "--cursor-keys", "vt52", "--", "sh"}, "--cursor-keys takes ansi or bytes"},
        {{"serve", "bbs", "--max-pull", "0", "--", "sh"}, "--max-pull takes a number of bytes"},
        {{"serve", "bbs", "--max-pull", "lots", "--", "sh"}, "--max-pull takes a number of bytes"},
        {{"serve", "bbs", "--instances", "100001", "--", "sh"}, "--instances needs a number from 1 to 100000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> line = {TARVIK_HOST_BINARY};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        command_options options;
        options.timeout = wait_limit;
        auto result = run_command(line, options);
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

TEST(serve_requests, lines_are_read_as_requests)
{
    using tarvik_host::serve_verb;
    struct parse_case {
        const char* line;
        bool valid;
        serve_verb verb;
        const char* host_file;
        const char* client_name;  // or the problem
    };
    const parse_case cases[] = {
        {"push /srv/report.txt", true, serve_verb::push, "/srv/report.txt", "report.txt"},
        {"push report.txt REPORT.TXT\r", true, serve_verb::push, "report.txt", "REPORT.TXT"},
        {"  push\t\"my file.txt\"   \"MY FILE.TXT\" ", true, serve_verb::push, "my file.txt", "MY FILE.TXT"},
        {"pull C:\\DATA\\X.TXT x.txt", true, serve_verb::pull, "x.txt", "C:\\DATA\\X.TXT"},
        {"pull \"say \\\"hi\\\" \\\\ \\n\" out", true, serve_verb::pull, "out", "say \"hi\" \\ \\n"},
        {"pull a\"b c\"d out", true, serve_verb::pull, "out", "ab cd"},
        {"pull ONE.TXT", false, serve_verb::pull, "", "pull takes NAME FILE"},
        {"pull a b c", false, serve_verb::pull, "", "pull takes NAME FILE"},
        {"push a b c", false, serve_verb::push, "", "push takes FILE [NAME]"},
        {"push \"\"", false, serve_verb::push, "", "empty file name"},
        {"push \"a", false, serve_verb::push, "", "unclosed quote"},
        {"   ", false, serve_verb::push, "", "empty request"},
        {"PUSH a", false, serve_verb::push, "", "unknown request PUSH"},
    };
    for (const auto& c : cases) {
        std::string problem;
        auto request = tarvik_host::parse_request(c.line, problem);
        ASSERT_EQ(request.has_value(), c.valid) << c.line << ": " << problem;
        if (!c.valid) {
            EXPECT_EQ(problem, c.client_name) << c.line;
            continue;
        }
        EXPECT_EQ(request->verb, c.verb) << c.line;
        EXPECT_EQ(request->host_file, c.host_file) << c.line;
        EXPECT_EQ(request->client_name, c.client_name) << c.line;
    }
    EXPECT_EQ(tarvik_host::answer_ok(12), "ok 12\n");
    EXPECT_EQ(tarvik_host::answer_error("bad\nline"), "error bad line\n");
}

TEST_F(serve_session, a_pull_past_the_limit_is_cancelled_and_leaves_the_host_file_as_it_was)
{
    write_file(host_dir / "keep.txt", "old");
    serve("echo 'pull BIG.BIN keep.txt' >&3\n"
          "read -r answer <&3\n"
          "echo \"answer: $answer\"\n"
          "echo 'pull FITS.BIN new.txt' >&3\n"
          "read -r answer <&3\n"
          "echo \"answer: $answer\"\n",
          {"--keys", "flow", "--max-pull", "1K"});
    auto user = raw_client();
    user->await_command(0x03);
    EXPECT_EQ(user->send_file(every_byte_value(1025)).end, host_test::send_end::cancelled_in_data);
    EXPECT_NE(user->read_until("bytes\r\n").find("answer: error larger than 1024 bytes"), std::string::npos)
        << user->seen();
    user->await_command(0x03);
    EXPECT_EQ(user->send_file(every_byte_value(1024)).end, host_test::send_end::acknowledged);
    user->read_to_end();
    EXPECT_NE(user->seen().find("answer: ok 1024\r\n"), std::string::npos) << user->seen();
    EXPECT_EQ(read_file(host_dir / "keep.txt"), "old");
    EXPECT_EQ(read_file(host_dir / "new.txt"), every_byte_value(1024));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(host_dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "new.txt"}));
}

TEST_F(serve_session, keys_typed_ahead_are_asked_for_one_by_one_each_after_the_echo_of_the_last)
{
    serve("stty raw -echo\n"
          "while :; do c=$(dd bs=1 count=1 2>/dev/null); [ \"$c\" = q ] && break; printf '<%s>' \"$c\"; done\n"
          "echo end\n");
    auto user = raw_client();
    std::string keys = "abcdefghq";
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string before = user->read_until("\xFF\x01");
        ASSERT_NE(before.find("\xFF\x01"), std::string::npos) << user->seen();
        if (i > 0) {
            EXPECT_NE(user->seen().find(std::string("<") + keys[i - 1] + ">"), std::string::npos)
                << "asked for a key before the echo of the last one: " << user->seen();
        }
        user->write(std::string(1, keys[i]));
    }
    user->read_to_end();
    EXPECT_NE(user->seen().find("<h>\xFF\x01" "end"), std::string::npos) << user->seen();
}

TEST_F(serve_session, after_a_key_typed_ahead_the_next_is_asked_for_only_once_the_command_reads_again)
{
    // The command's answer to the key takes a moment in which nothing of it
    // runs nor reads the terminal; a request then would hold that answer
    // back behind a key the user has not typed yet.
    serve("stty raw -echo\n"
          "k=$(dd bs=1 count=1 2>/dev/null)\n"
          "sleep 0.01\n"
          "echo \"answer to $k\"\n"
          "k=$(dd bs=1 count=1 2>/dev/null)\n"
          "echo \"second $k\"\n");
    auto user = raw_client();
    user->read_until("\xFF\x01");
    user->write("a");  // at once: it was typed ahead
    std::string before_next = user->read_until("\xFF\x01");
    EXPECT_NE(before_next.find("answer to a"), std::string::npos) << user->seen();
    user->write("b");
    user->read_to_end();
    EXPECT_NE(user->seen().find("second b"), std::string::npos) << user->seen();
}

namespace {

// The sum of the host's context switches: how often its threads woke up.
long wake_ups(pid_t pid)
{
    long total = 0;
    std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::atol(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

}  // namespace

TEST_F(serve_session, an_idle_client_wakes_the_host_for_nothing)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own thread in the host wakes it ten times a second";
#endif
    serve("echo ready\nread -r line\n");
    auto user = raw_client();
    user->read_until("\xFF\x01");  // the command waits; its key is asked for
    long before = wake_ups(host->pid());
    std::this_thread::sleep_for(milliseconds(500));
    long after = wake_ups(host->pid());
    EXPECT_LE(after - before, 5) << "the host looks at an idle client again and again";
}

TEST(serve_instances, more_than_the_system_gives_are_refused_and_many_are_served)
{
    test_support::scratch_folder folder;
    command_options options;
    options.timeout = wait_limit;
    auto refused = run_command({"/bin/sh", "-c",
                                "ulimit -n 100 && exec " + shell_quote(TARVIK_HOST_BINARY) +
                                    " serve bbs --instances 20 -- /bin/sh"},
                               options);
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_NE(refused.output.find("--instances 20 is more than the system gives: at most 8, set by the limit of open "
                                  "files"),
              std::string::npos)
        << refused.output;

    program_options how;
    how.arguments = {"serve", "bbs", "--instances", "200", "--keys", "flow", "--", "/bin/sh", "-c", "echo hello; read x"};
    program_run host(TARVIK_HOST_BINARY, how);
    ASSERT_TRUE(host.wait_for_output("serving")) << host.output();
    std::vector<std::unique_ptr<test_client>> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(std::make_unique<test_client>(folder.socket("bbs")));
    for (auto& client : clients)
        EXPECT_NE(client->read_until("hello").find("hello"), std::string::npos) << client->seen();
    host.send_signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(serve_storm, many_clients_at_once_are_each_served_or_told_busy_never_connected_and_dropped)
{
    test_support::scratch_folder folder;
    program_options how;
    how.arguments = {"serve", "storm", "--instances", "4", "--", "/bin/sh", "-c", "echo hello; sleep 0.3"};
    program_run host(TARVIK_HOST_BINARY, how);
    ASSERT_TRUE(host.wait_for_output("serving")) << host.output();
    program_options client_how;
    client_how.arguments = {"//./pipe/storm"};
    int dropped = 0;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::unique_ptr<program_run>> clients;
        for (int i = 0; i < 40; ++i)
            clients.push_back(std::make_unique<program_run>(TARVIK2_BINARY, client_how));
        for (auto& client : clients) {
            int status = client->wait_exit();
            const std::string& said = client->output();
            bool connected = said.find("Pipe Connected!") != std::string::npos;
            bool busy = said.find("Pipe Busy.") != std::string::npos;
            if (connected && said.find("hello") == std::string::npos)
                ++dropped;
            EXPECT_TRUE(connected ? status == 0 : busy && status == 1) << said;
        }
    }
    EXPECT_EQ(dropped, 0) << "clients connected, then dropped";
    host.send_signal(SIGTERM);
    host.wait_exit();
}

TEST_F(serve_session, a_curses_program_draws_its_boxes_in_a_way_a_utf8_terminal_shows)
{
    auto python = find_tool("python3");
    if (!python || run_command({*python, "-c", "import curses"}).status != 0)
        GTEST_SKIP() << "python3 with curses is not installed";
    serve("exec " + shell_quote(*python) +
              " -c 'import curses\n"
              "def draw(screen):\n"
              "    window = curses.newwin(3, 8, 1, 1)\n"
              "    window.box()\n"
              "    window.refresh()\n"
              "    screen.addstr(5, 0, \"drawn\")\n"
              "    screen.refresh()\n"
              "    screen.getch()\n"
              "curses.wrapper(draw)'\n",
          {"--keys", "flow"});
    auto user = raw_client();
    std::string drawn = user->read_until("drawn");
    // The terminal's line-drawing set, which today's terminals show in
    // UTF-8 mode too, and no code-page byte (nor its UTF-8 form).
    size_t set = drawn.find("\x1b(0");
    ASSERT_NE(set, std::string::npos) << drawn;
    EXPECT_NE(drawn.find("lqqqqqqk", set), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("mqqqqqqj", set), std::string::npos) << drawn;
    EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(), [](char b) { return static_cast<uint8_t>(b) > 127; }), 0)
        << drawn;
    user->write("q");
    user->read_to_end();
}

// Programs people run under serve, reached by the two-thread client in a
// real terminal emulator (tmux), typed into with the keys named.
class serve_terminal : public serve_session {
protected:
    void SetUp() override
    {
        if (!find_tool("tmux"))
            GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
    }

    void connect()
    {
        window = std::make_unique<terminal_window>(folder.path());
        std::string command = "env TMPDIR=" + shell_quote(folder.path().string()) + " " +
                              shell_quote(TARVIK2_BINARY) + " //./pipe/bbs";
        ASSERT_TRUE(window->start(command, client_dir));
    }

    std::unique_ptr<terminal_window> window;
};

TEST_F(serve_terminal, cursor_keys_edit_and_recall_a_bash_command_line)
{
    if (!find_tool("bash"))
        GTEST_SKIP() << "bash is not installed";
    serve("PS1='bash> ' exec bash --norc --noprofile\n", {"--keys", "flow"});
    connect();
    ASSERT_TRUE(window->wait_for("bash>")) << window->describe();
    // Right on an empty line moves nowhere (as Ctrl-D it would log out).
    window->keys({"Right"});
    window->type("echo hi");
    window->keys({"Left", "Left"});
    window->type("X");
    window->keys({"End"});
    window->type("Y");
    window->keys({"Enter"});
    ASSERT_TRUE(window->wait_for("XhiY")) << window->describe();
    window->keys({"Up", "Home", "Delete"});
    window->type("#");
    window->keys({"Enter"});
    ASSERT_TRUE(window->wait_for("bash> #cho XhiY")) << window->describe();
    window->type("exit");
    window->keys({"Enter"});
    int status = -1;
    ASSERT_TRUE(window->wait_exit(status)) << window->describe();
    EXPECT_EQ(status, 0);
}


TEST_F(serve_terminal, a_paste_into_bash_with_bracketed_paste_on_waits_for_enter)
{
    if (!find_tool("bash"))
        GTEST_SKIP() << "bash is not installed";
    serve("PS1='bash> ' exec bash --norc --noprofile\n", {"--keys", "flow"});
    connect();
    ASSERT_TRUE(window->wait_for("bash>")) << window->describe();
    // bash asked the terminal to mark pastes; a pasted line sits on the
    // command line until Enter. Ctrl-\ (the interrupt under serve) throws
    // it away unrun; pasted again, Enter runs it.
    window->paste("echo $((6*7))\n");
    ASSERT_TRUE(window->wait_for("bash> echo $((6*7))")) << window->describe();
    window->keys({"C-\\"});
    window->type("echo done");
    window->keys({"Enter"});
    ASSERT_TRUE(window->wait_for("\ndone\n")) << window->describe();
    EXPECT_EQ(window->screen().find("\n42\n"), std::string::npos) << "the pasted line ran at once:\n"
                                                                   << window->describe();
    window->paste("echo $((6*7))\n");
    ASSERT_TRUE(window->wait_for_screen([](const std::string& shown) {
        return shown.find("bash> echo $((6*7))", shown.find("\ndone\n")) != std::string::npos;
    })) << window->describe();
    window->keys({"Enter"});
    ASSERT_TRUE(window->wait_for("\n42\n")) << window->describe();
}

TEST_F(serve_terminal, a_long_paste_reaches_the_command_whole_and_in_order)
{
    if (!find_tool("bash"))
        GTEST_SKIP() << "bash is not installed";
    // Whole lines: the command's terminal hands a line over at its end.
    std::string text = test_support::numbered_lines(1024 * 1024);
    text.resize(text.rfind('\n') + 1);
    serve("PS1='bash> ' exec bash --norc --noprofile\n", {"--keys", "flow"});
    connect();
    ASSERT_TRUE(window->wait_for("bash>")) << window->describe();
    window->type("head -c " + std::to_string(text.size()) + " > pasted; echo got-$(wc -c < pasted)");
    window->keys({"Enter"});
    // The command's terminal echoes the lines and takes them a line at a
    // time: the host takes the paste far slower than the terminal gives it.
    window->paste(text);
    ASSERT_TRUE(window->wait_for("got-" + std::to_string(text.size()), std::chrono::minutes(2))) << window->describe();
    EXPECT_TRUE(test_support::same_bytes(read_file(host_dir / "pasted"), text));
}

TEST_F(serve_session, a_host_stopped_in_the_middle_of_a_pull_leaves_no_part_of_the_file)
{
    serve("echo 'pull BIG.BIN got.bin' >&3\nread -r answer <&3\n", {"--keys", "flow"});
    auto user = raw_client();
    user->read_until(host_test::frame_bytes(host_test::SOH, "BIG.BIN"));
    user->write(std::string(1, host_test::ACK) + host_test::frame_bytes(host_test::STX, every_byte_value(256)));
    ASSERT_EQ(user->read_byte(), host_test::ACK) << user->seen();
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host_dir))
            names.push_back(entry.path().filename().string());
        return names;
    };
    ASSERT_EQ(entries().size(), 1u);  // the file on its way, under a name of its own
    EXPECT_EQ(entries()[0].rfind(".got.bin.", 0), 0u) << entries()[0];
    host->send_signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0);
    host.reset();
    EXPECT_TRUE(entries().empty()) << entries()[0];
}
