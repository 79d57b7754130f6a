// `tarvik-host serve`: shell scripts as the command, reached by the real
// clients under a pseudo-terminal and by the tests' own client where the
// bytes on the wire matter.
#include "host/serve_request.h"

#include "bytes.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "test_client.h"
#include "user_tools.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace users_test;
using host_test::test_client;
using test_support::every_byte_value;
using test_support::program_options;
using test_support::program_run;

namespace {

// Gone, or a zombie that nobody reaps: either way it runs no more.
bool process_gone(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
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

    // Serves `script` as the command, from the host's folder.
    void serve(const std::string& script, const std::vector<std::string>& options = {})
    {
        write_file(folder.path() / "command.sh", script, true);
        program_options how;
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
    EXPECT_NE(user->output().find("Bytes Sent: 303"), std::string::npos) << user->output();
    ASSERT_TRUE(user->wait_for_output("Broken Pipe!")) << user->output();
    EXPECT_EQ(user->wait_exit(), 0);

    EXPECT_EQ(read_file(client_dir / "MY REPORT.TXT"), report);
    EXPECT_EQ(read_file(host_dir / "uploaded.txt"), upload);
    EXPECT_TRUE(host->wait_for_output("command ended: status 0")) << host->output();
}

INSTANTIATE_TEST_SUITE_P(clients, serve_clients, ::testing::Values(TARVIK2_BINARY, TARVIK_BINARY),
                         [](const auto& info) { return std::string(info.index == 0 ? "tarvik2" : "tarvik"); });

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

TEST_F(serve_session, the_bytes_of_cursor_and_editing_keys_reach_the_command)
{
    // Home and Ctrl-Q, Ctrl-S, Down (Ctrl-Z), Up (Ctrl-W), Right (Ctrl-D),
    // Page Up (Ctrl-R), Ctrl-V, Ctrl-O, Ctrl-\: none is taken by the terminal.
    serve("read -r line\nprintf '%s' \"$line\" | od -An -tx1\n", {"--keys", "flow"});
    auto user = raw_client();
    user->write("\x11\x13\x1a\x17\x04\x12\x16\x0f\x1c\r");
    user->read_to_end();
    EXPECT_NE(user->seen().find("11 13 1a 17 04 12 16 0f 1c"), std::string::npos) << user->seen();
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
