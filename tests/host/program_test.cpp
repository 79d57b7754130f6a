// The tarvik-host program as a whole: run as a real process, reached over
// its real pipe socket by the tests' own client.
#include "host/demo.h"
#include "host/stream_pattern.h"

#include "bytes.h"
#include "files.h"
#include "program_run.h"
#include "samba_request.h"
#include "scratch_folder.h"
#include "test_client.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::string_literals;
using namespace host_test;
using std::chrono::milliseconds;
using test_support::every_byte_value;
using test_support::program_options;
using test_support::program_run;
using test_support::read_file;
using test_support::write_file;

namespace {

// Connects, retrying while the host is busy or not listening yet.
std::unique_ptr<test_client> connect_when_free(const std::string& path)
{
    for (int i = 0; i < 2000; ++i) {
        int error = 0;
        auto client = std::make_unique<test_client>(path, &error);
        if (error == 0)
            return client;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return nullptr;
}

}  // namespace

class host_program : public ::testing::Test {
protected:
    // Starts tarvik-host and waits until it serves its pipe.
    void start(const std::vector<std::string>& arguments)
    {
        program_options options;
        options.arguments = arguments;
        host = std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
        ASSERT_TRUE(host->wait_for_output("serving")) << host->output();
    }

    std::string socket(const std::string& name) const { return folder.socket(name); }

    test_support::scratch_folder folder;
    std::unique_ptr<program_run> host;
};

// A run of tarvik-host that is expected to end by itself.
std::unique_ptr<program_run> run_host(const std::vector<std::string>& arguments)
{
    program_options options;
    options.arguments = arguments;
    return std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
}

TEST_F(host_program, help_lists_every_mode_and_a_wrong_command_line_fails)
{
    auto help = run_host({"--help"});
    EXPECT_EQ(help->wait_exit(), 0);
    for (const char* mode : {"demo NAME", "send-file NAME FILE", "recv-file NAME CLIENTFILE OUTFILE",
                             "stream NAME BYTES", "keys NAME COUNT", "--instances", "--dir", "--wait"})
        EXPECT_NE(help->output().find(mode), std::string::npos) << mode;

    for (std::vector<std::string> wrong : {std::vector<std::string>{}, {"demo"}, {"fly", "x"}, {"stream", "x"},
                                           {"send-file", "x", "a", "b"}, {"demo", "x", "--instances", "0"},
                                           {"demo", "\\\\far\\PIPE\\x"}}) {
        EXPECT_EQ(run_host(wrong)->wait_exit(), 2) << testing::PrintToString(wrong);
    }
}

TEST_F(host_program, send_file_pushes_one_file_then_closes)
{
    struct case_t {
        std::vector<std::string> options;
        std::string name;
        size_t frame_size;
    } cases[] = {
        {{}, "report.txt", 256},
        {{"--as", "C:\\IN\\R.TXT", "--frame-size", "100"}, "C:\\IN\\R.TXT", 100},
    };
    std::string data = every_byte_value(700);
    write_file(folder.path() / "report.txt", data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"send-file", "give", (folder.path() / "report.txt").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        start(arguments);
        test_client client(socket("give"));
        EXPECT_EQ(client.await_command(2), "");
        received_file got = client.receive_file();
        EXPECT_EQ(got.end, receive_end::sizes_agree);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.data, data);
        client.read_to_end();
        EXPECT_TRUE(client.ended());
        std::string wire = "\xFF\x02"s + frame_bytes(SOH, c.name);
        for (size_t at = 0; at < data.size(); at += c.frame_size)
            wire += frame_bytes(STX, data.substr(at, c.frame_size));
        EXPECT_EQ(client.seen(), wire + frame_bytes(ETX, "700"));
        EXPECT_EQ(host->wait_exit(), 0) << host->output();
        EXPECT_FALSE(std::filesystem::exists(socket("give")));
    }
}

TEST_F(host_program, recv_file_stores_what_the_client_sends)
{
    std::string data = every_byte_value(1000);
    std::filesystem::path out = folder.path() / "out.bin";
    start({"recv-file", "take", "C:\\DATA\\UP.DAT", out.string()});
    {
        test_client client(socket("take"));
        client.await_command(3);
        sent_file sent = client.send_file(data);
        EXPECT_EQ(sent.end, send_end::acknowledged);
        EXPECT_EQ(sent.name, "C:\\DATA\\UP.DAT");
    }
    EXPECT_EQ(host->wait_exit(), 0) << host->output();
    EXPECT_EQ(read_file(out), data);

    // A size that disagrees: refused, and what came is kept all the same.
    start({"recv-file", "take", "X", out.string()});
    {
        test_client client(socket("take"));
        client.await_command(3);
        send_faults faults;
        faults.end_text = "999";
        EXPECT_EQ(client.send_file(data, faults).end, send_end::cancelled_at_end);
    }
    EXPECT_EQ(host->wait_exit(), 1) << host->output();
    EXPECT_EQ(read_file(out), data);
}

TEST_F(host_program, stream_writes_the_pattern_then_closes)
{
    start({"stream", "flow", "100000"});
    test_client client(socket("flow"));
    std::string got = client.read_to_end(test_support::wait_limit);
    EXPECT_TRUE(client.ended());
    EXPECT_EQ(got.size(), 100000u);
    EXPECT_TRUE(test_support::same_bytes(got, tarvik_host::stream_pattern(0, 100000)));
    EXPECT_EQ(host->wait_exit(), 0);
}

TEST_F(host_program, keys_asks_for_each_key_and_prints_it)
{
    start({"keys", "keys", "3"});
    test_client client(socket("keys"));
    for (char key : {'a', '\x1B', '\xFF'}) {
        EXPECT_EQ(client.read_exact(2), "\xFF\x01"s);
        client.write(std::string(1, key));
    }
    client.read_to_end();
    EXPECT_TRUE(client.ended());
    EXPECT_EQ(client.seen(), "\xFF\x01\xFF\x01\xFF\x01"s);
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_NE(host->output().find("61\n1B\nFF\n"), std::string::npos) << host->output();
}

TEST_F(host_program, a_single_client_mode_gives_up_when_nobody_comes)
{
    start({"send-file", "lonely", "/dev/null", "--wait", "1"});
    EXPECT_EQ(host->wait_exit(), 3);
    EXPECT_FALSE(std::filesystem::exists(socket("lonely")));
}

TEST_F(host_program, demo_walkthrough)
{
    std::filesystem::path uploads = folder.path() / "uploads";
    std::filesystem::create_directory(uploads);
    start({"demo", "\\\\.\\PIPE\\demo", "--dir", uploads.string()});
    test_client client(socket("demo"));
    const std::string key_request = "\xFF\x01";
    auto until_key_request = [&] { return client.read_until(key_request); };

    std::string screen = until_key_request();
    EXPECT_EQ(screen.substr(0, 1), "\x0C");
    EXPECT_NE(screen.find("Your choice: "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\n"), screen.find("\r\n") + 1);  // lines end in CR LF

    // A page, then a form feed and the menu again.
    client.write("p");
    screen = until_key_request();
    EXPECT_NE(screen.find("About this host"), std::string::npos) << screen;
    client.write(" ");
    screen = until_key_request();
    EXPECT_EQ(screen.substr(0, 1), "\x0C");
    EXPECT_NE(screen.find("Your choice: "), std::string::npos);

    // Download.
    client.write("d");
    EXPECT_NE(client.await_command(2).find("Sending DEMO.TXT"), std::string::npos);
    received_file got = client.receive_file();
    EXPECT_EQ(got.end, receive_end::sizes_agree);
    EXPECT_EQ(got.name, "DEMO.TXT");
    EXPECT_EQ(got.data, tarvik_host::demo_file_text());
    EXPECT_GT(got.data.size(), 2000u);
    EXPECT_NE(until_key_request().find("Download finished"), std::string::npos);

    // Upload: the name is echoed key by key, backspace erases, Enter ends.
    client.write("u");
    EXPECT_NE(until_key_request().find("File to upload"), std::string::npos);
    for (std::string key : {"u", "p", "x", "\b", ".", "b", "i", "n"}) {
        client.write(key);
        std::string echo = until_key_request();
        EXPECT_EQ(echo, (key == "\b" ? "\b \b"s : key) + key_request);
    }
    client.write("\r");
    client.await_command(3);
    std::string data = every_byte_value(1000);
    sent_file sent = client.send_file(data);
    EXPECT_EQ(sent.end, send_end::acknowledged);
    EXPECT_EQ(sent.name, "up.bin");
    screen = until_key_request();
    EXPECT_NE(screen.find("Upload finished: 1000 bytes, stored as " + (uploads / "up.bin").string()),
              std::string::npos)
        << screen;
    EXPECT_EQ(read_file(uploads / "up.bin"), data);

    // Key echo, until Escape.
    client.write("e");
    until_key_request();
    client.write("A");
    EXPECT_EQ(until_key_request(), "  0x41  'A'\r\n" + key_request);
    client.write("\x1B");
    screen = until_key_request();
    EXPECT_EQ(screen.substr(0, 8), "  0x1B\r\n");
    EXPECT_NE(screen.find("Your choice: "), std::string::npos);

    // Quit closes the connection; the host goes on serving.
    client.write("q");
    EXPECT_NE(client.read_to_end().find("Goodbye."), std::string::npos);
    EXPECT_TRUE(client.ended());
    auto next = connect_when_free(socket("demo"));
    ASSERT_TRUE(next);
    EXPECT_NE(next->read_until(key_request).find("Your choice: "), std::string::npos);
}

TEST_F(host_program, uploads_get_a_plain_name_of_their_own)
{
    write_file(folder.path() / "TAKEN.TXT", "x");
    struct case_t {
        const char* client_name;
        const char* stored;
    } cases[] = {
        {"C:\\DATA\\REPORT.TXT", "REPORT.TXT"},
        {"../../etc/passwd", "passwd"},
        {".hidden", "_hidden"},
        {"a b*?.txt", "a_b__.txt"},
        {"", "upload"},
        {"dir/", "upload"},
        {"TAKEN.TXT", "TAKEN.TXT.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvik_host::upload_target(folder.path(), c.client_name), folder.path() / c.stored) << c.client_name;
}

TEST_F(host_program, demo_refuses_clients_beyond_its_instances)
{
    for (int instances : {1, 2}) {
        SCOPED_TRACE(instances);
        start({"demo", "busy", "--instances", std::to_string(instances)});
        std::vector<std::unique_ptr<test_client>> clients;
        for (int i = 0; i < instances; ++i) {
            clients.push_back(std::make_unique<test_client>(socket("busy")));
            EXPECT_NE(clients.back()->read_until("\xFF\x01").find("Your choice"), std::string::npos);
        }
        int error = 0;
        test_client refused(socket("busy"), &error);
        EXPECT_EQ(error, ECONNREFUSED);
        EXPECT_TRUE(std::filesystem::exists(socket("busy")));

        clients.front()->write("q");
        clients.front()->read_to_end();
        auto later = connect_when_free(socket("busy"));
        ASSERT_TRUE(later);
        EXPECT_NE(later->read_until("\xFF\x01").find("Your choice"), std::string::npos);
        host->send_signal(SIGTERM);
        EXPECT_EQ(host->wait_exit(), 0);
    }
}

TEST_F(host_program, signals_end_the_host_and_remove_its_socket)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        start({"demo", "sig"});
        test_client client(socket("sig"));
        client.read_until("\xFF\x01");  // the host waits for a key now
        host->send_signal(signal_number);
        EXPECT_EQ(host->wait_exit(), 0);
        EXPECT_FALSE(host->exited_by_signal());
        EXPECT_FALSE(std::filesystem::exists(socket("sig")));
        client.read_to_end();
        EXPECT_TRUE(client.ended());
    }
}

// Through Samba: the binary with --samba, and the handshake that smbd opens
// each connection with written by hand to its socket (tests/smb has smbd
// itself).
TEST_F(host_program, through_samba_answers_each_level_and_drops_a_faulty_request)
{
    std::string samba_dir = (folder.path() / "ncalrpc").string();
    std::filesystem::create_directories(samba_dir + "/np");
    start({"demo", "Samba-Demo", "--samba", samba_dir, "--instances", "2"});
    std::string path = samba_dir + "/np/samba-demo";
    EXPECT_NE(host->output().find("through Samba at " + path), std::string::npos) << host->output();
    EXPECT_FALSE(std::filesystem::exists(socket("Samba-Demo")));

    for (uint32_t level : {5u, 7u, 8u}) {
        SCOPED_TRACE(level);
        test_client smbd(path);
        smbd.write(with_length(request_body(level, level)));
        EXPECT_EQ(smbd.read_exact(expected_reply(level).size()), expected_reply(level));
        EXPECT_NE(smbd.read_until("\xFF\x01").find("Your choice: "), std::string::npos);
        smbd.write("q");
        EXPECT_NE(smbd.read_to_end().find("Goodbye."), std::string::npos);
    }

    {
        test_client faulty(path);
        faulty.write(with_length(request_body(7, 7, 600, "XXXX")));
        EXPECT_EQ(faulty.read_to_end(), "");
        EXPECT_TRUE(faulty.ended());
    }
    EXPECT_TRUE(host->wait_for_output("dropped: not an NPAM request")) << host->output();
    auto next = connect_when_free(path);
    ASSERT_TRUE(next);
    next->write(with_length(request_body(7, 7)));
    EXPECT_EQ(next->read_exact(expected_reply(7).size()), expected_reply(7));
    EXPECT_NE(next->read_until("\xFF\x01").find("Your choice: "), std::string::npos);

    host->send_signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(host_program, through_samba_a_name_smbd_refuses_or_a_folder_without_np_is_refused)
{
    std::string samba_dir = (folder.path() / "ncalrpc").string();
    std::filesystem::create_directories(samba_dir + "/np");
    for (std::vector<std::string> wrong : {std::vector<std::string>{"demo", "a/b", "--samba", samba_dir},
                                           {"demo", "a..b", "--samba", samba_dir},
                                           {"stream", "\xC3\x84rger", "10", "--samba", samba_dir},
                                           {"demo", "x", "--samba"},
                                           {"demo", "x", "--samba", ""}}) {
        auto run = run_host(wrong);
        EXPECT_EQ(run->wait_exit(), 2) << testing::PrintToString(wrong) << run->output();
    }
    auto missing = run_host({"stream", "x", "10", "--samba", (folder.path() / "not-smbd").string()});
    EXPECT_EQ(missing->wait_exit(), 3);
    EXPECT_NE(missing->output().find("not-smbd/np"), std::string::npos) << missing->output();

    auto help = run_host({"--help"});
    EXPECT_EQ(help->wait_exit(), 0);
    EXPECT_NE(help->output().find("--samba DIR"), std::string::npos);
}
