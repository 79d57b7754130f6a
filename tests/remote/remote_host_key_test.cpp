// The host key of a remote pipe's server, checked by the client itself: the
// real tarvik2 against a real OpenSSH server on a loopback port, with an ssh
// configuration and known_hosts files of the test's own. Whatever the
// configuration says about checking, a key that is not known is refused;
// and the known_hosts files are read as the real ssh reads them, which each
// case also asks of ssh itself.
#include "files.h"
#include "program_run.h"
#include "remote_support.h"
#include "run_command.h"
#include "scratch_folder.h"
#include "shown_texts.h"

#include "host/pipe_server.h"
#include "host/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using remote_tests::wait_limit;
using tarvik_host::show_bytes;

const std::string ALIAS = "bbs-test";
// The case tables hold pointers to these texts. The address says which refusal is expected, and
// the text itself is searched for in the client's notice, so a row has to point at one of these
// objects and not at an equal copy.
const std::string UNKNOWN = "is not known";
const std::string CHANGED = "is not the one known for it";
const std::string REVOKED = "is marked as revoked";
const std::string NO_CERTIFICATES = "host certificates are not supported";
// Built from ALIAS when the program starts, so it has to stay below it: constants of one source
// file are initialised from top to bottom. It reads: connect once with "ssh bbs-test".
const std::string TO_ACCEPT = "connect once with \"ssh " + ALIAS + "\"";

// How an open ended, and what was told before its error line.
struct outcome {
    bool connected = false;
    std::string notice;
    std::string output;
};

// The files and configuration a case writes, and what tarvik2 is to tell.
struct known_hosts_case {
    const char* what;
    // Run by expect_case just before the client starts. The functions capture locals of the test
    // by reference, so the table must not outlive them.
    std::function<void()> arrange;
    const std::string* told;  // nothing: it connects
};

// Each test gets a fixture of its own, and with it a new folder, server and pipe name. The cases
// within one test share these, so each case has to write the configuration and key files it
// depends on.
class remote_host_keys : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, with server_
        // empty.
        if (!remote_tests::sshd_installed())
            GTEST_SKIP() << remote_tests::SSHD_MISSING;
        std::filesystem::create_directories(home() + "/.ssh");
        // The client's key is the one the server is started with and the configuration names as
        // IdentityFile. The other two are never given to a server: they stand in known_hosts lines
        // as a wrong key and as a key of another type.
        remote_tests::make_key(folder_ + "/client");
        remote_tests::make_key(folder_ + "/stranger");
        remote_tests::make_key(folder_ + "/other-type", "", "ecdsa");
        server_ = std::make_unique<remote_tests::ssh_server>(folder_ + "/server");
        server_->start({test_support::read_file(folder_ + "/client.pub")});
        pipe_name_ = test_support::unique_pipe_name();
        ::setenv("TMPDIR", "/tmp", 1);  // where the host listens, as on a server
    }

    void TearDown() override
    {
        // The log has to be read before the reset below destroys the server. The pointer is null
        // when SetUp skipped the test.
        if (HasFailure() && server_)
            std::cerr << "sshd log:\n" << server_->log();
        server_.reset();
    }

    std::string home() const { return folder_ + "/home"; }
    std::string ssh_file(const std::string& name) const { return home() + "/.ssh/" + name; }
    std::string config_file() const { return ssh_file("config"); }
    // "type base64", without the comment.
    std::string key_of(const std::string& public_key_file) const
    {
        std::string line = test_support::read_file(public_key_file);
        // The inner find gives the first space and the outer one the second, where the text is
        // cut. For "ssh-ed25519 AAAA me@host" they are at 11 and 16, which leaves "ssh-ed25519
        // AAAA". With no comment after the key the second find gives npos and the whole line is
        // returned, its newline included.
        return line.substr(0, line.find(' ', line.find(' ') + 1));
    }
    std::string server_key() const { return key_of(folder_ + "/server/host_key.pub"); }
    std::string stranger_key() const { return key_of(folder_ + "/stranger.pub"); }
    std::string other_type_key() const { return key_of(folder_ + "/other-type.pub"); }
    // The name the server is known by.
    std::string server_name() const { return "[127.0.0.1]:" + std::to_string(server_->port()); }

    // The alias, reaching the server, `lines` before what the entry sets
    // (the first value wins) and `more` at its end.
    void write_config(const std::string& lines, const std::string& more = "") const
    {
        // The text in `more` may open a block of its own, such as "Host *". It has to follow the
        // entry, or the entry's settings would fall under that block instead of the alias.
        const std::string entry = server_->config_entry(ALIAS, "IdentityFile " + folder_ + "/client");
        test_support::write_file(config_file(), "Host " + ALIAS + "\n" + lines + entry + more);
    }

    // The lines of `text` with their names hashed by ssh-keygen -H.
    std::string hashed(const std::string& text) const
    {
        const std::string file = folder_ + "/to-hash";
        test_support::write_file(file, text);
        // ssh-keygen rewrites the file in place, so the result is read back from the same path.
        // Each name is hashed with a random salt, so hashing one line twice gives two different
        // texts that both match the name.
        auto result = test_support::run_command({"/usr/bin/ssh-keygen", "-q", "-H", "-f", file});
        EXPECT_EQ(result.status, 0) << result.output;
        std::string lines = test_support::read_file(file);
        // A name left in plain text would let the hashed cases pass without any hash being
        // compared.
        EXPECT_EQ(lines.find(server_name()), std::string::npos) << lines;
        return lines;
    }

    // tarvik2 opens the remote pipe, and its host closes at once.
    outcome open_with_tarvik2()
    {
        // The host is created before the client is started, so that the pipe is there when the
        // client asks for it.
        tarvik_host::pipe_server host(pipe_name_);
        test_support::program_options options;
        options.arguments = {"\\\\" + ALIAS + "\\PIPE\\" + pipe_name_};
        options.environment = {
            {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home()}, {"TMPDIR", folder_}};
        options.working_directory = folder_;
        test_support::program_run client(TARVIK2_BINARY, options);
        outcome seen;
        // Connected, the client ends once the host closes; refused, it ends
        // by itself and the host stops waiting.
        std::thread host_side([&] {
            if (auto session = host.accept(wait_limit)) {
                seen.connected = true;
                session->close();
            }
        });
        int status = client.wait_exit();
        // The order matters. The client has ended by now, so after a refusal nobody will connect,
        // and stop() releases an accept that would otherwise wait out its limit. The join then has
        // to come before seen.connected is read, because the other thread writes it.
        host.stop();
        host_side.join();
        seen.output = client.output();
        EXPECT_EQ(status, seen.connected ? 0 : 1) << show_bytes(seen.output);
        EXPECT_TRUE(client.terminal_restored());
        if (!seen.connected) {
            const std::string error_line =
                "Error 5 opening named pipe \"" + options.arguments[0] + "\"\r\n\r\n";
            EXPECT_TRUE(seen.output.starts_with(test_support::TARVIK2_BANNER)) << show_bytes(seen.output);
            EXPECT_TRUE(seen.output.ends_with("\r\n" + error_line)) << show_bytes(seen.output);
            // The notice is what stands between the banner and the error line. The min keeps
            // substr from throwing when the output is shorter than the banner.
            seen.notice = seen.output.substr(std::min(seen.output.size(), test_support::TARVIK2_BANNER.size()));
            // Cuts the error line off the end. With 150 bytes after the banner and an error line
            // of 60, 90 remain. A shorter text becomes empty, since the unsigned subtraction would
            // wrap to a huge size. The notice keeps its own "\r\n", which the next check expects
            // to be the first one and at the very end; an empty notice fails that check, as npos
            // is not 0 - 2.
            seen.notice.resize(seen.notice.size() >= error_line.size() ? seen.notice.size() - error_line.size() : 0);
            // One line, with the key's fingerprint.
            EXPECT_EQ(seen.notice.find("\r\n"), seen.notice.size() - 2) << show_bytes(seen.notice);
            // The type can be fixed here because each refused case meets an ed25519 host key, even
            // the one with the two-key server, where the configuration asks for that type.
            EXPECT_NE(seen.notice.find("(ssh-ed25519 SHA256:"), std::string::npos) << show_bytes(seen.notice);
        }
        return seen;
    }

    // Whether the real ssh, checking strictly, logs in with the same
    // configuration (which names every file it reads by its full path:
    // ssh takes ~ from the password database, not from HOME).
    bool ssh_logs_in() const
    {
        test_support::command_options options;
        // Without the caller's environment, no ssh agent of the person running the tests can take
        // part in the login.
        options.inherit_environment = false;
        options.environment = {{"HOME", home()}};
        options.timeout = wait_limit;
        // Options on the command line win over the configuration file. BatchMode makes ssh fail
        // where it would ask, strict checking makes it refuse unknown and changed keys, and
        // UpdateHostKeys=no keeps it from adding the server's other keys to the files under test.
        // Status 0 means that the login worked and the remote "true" ran.
        auto result = test_support::run_command({"/usr/bin/ssh", "-F", config_file(), "-o", "BatchMode=yes", "-o",
                                                 "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no", "-o",
                                                 "IdentitiesOnly=yes", ALIAS, "true"},
                                                options);
        return result.status == 0;
    }

    // Case `c` with the files earlier cases wrote removed: tarvik2 connects
    // exactly when nothing is to be told, tells it otherwise, and the real
    // ssh logs in exactly when tarvik2 connects.
    outcome expect_case(const known_hosts_case& c)
    {
        // A revocation or key left by an earlier case could decide this one. Removing a file that
        // does not exist is no error, so cases need not write all three.
        for (const char* extra : {"known_hosts", "second", "global"})
            std::filesystem::remove(ssh_file(extra));
        c.arrange();
        outcome seen = open_with_tarvik2();
        EXPECT_EQ(seen.connected, c.told == nullptr) << show_bytes(seen.output);
        // If it connected against expectation, the check above has already failed and there is no
        // notice to search.
        if (c.told != nullptr && !seen.connected) {
            EXPECT_NE(seen.notice.find(*c.told), std::string::npos) << show_bytes(seen.notice);
        }
        // The expected results are thereby checked too: a row that misjudges how ssh reads the
        // files fails here, even when the client agrees with the row.
        EXPECT_EQ(ssh_logs_in(), c.told == nullptr) << "ssh itself reads the files otherwise";
        return seen;
    }

    // Members are initialised in this order and destroyed in reverse. folder_ is taken from
    // scratch_, so it has to follow it, and the server goes before the folder it runs in.
    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
    std::string pipe_name_;
    std::unique_ptr<remote_tests::ssh_server> server_;
};

// ---- whatever the configuration says about checking ---------------------------

struct situation {
    const char* what;
    std::function<void()> arrange;
    const std::string* told;  // nothing: it connects
};

// Five values, two places for the setting, the user's files replaced by /dev/null or not, and four
// situations make 80 opens against one server. Only the 10 with the known key and no /dev/null may
// connect.
TEST_F(remote_host_keys, a_key_not_known_is_refused_whatever_strict_host_key_checking_says)
{
    const std::string known_hosts = ssh_file("known_hosts");
    // The changed key is another key under the server's name; the unknown one is the server's own
    // key under another host's name. That tells a wrong key apart from a name that is not listed.
    const situation situations[] = {
        {"the key is known", [&] { test_support::write_file(known_hosts, server_name() + " " + server_key() + "\n"); },
         nullptr},
        {"a changed key", [&] { test_support::write_file(known_hosts, server_name() + " " + stranger_key() + "\n"); },
         &CHANGED},
        {"an unknown key", [&] { test_support::write_file(known_hosts, "other.example.org " + server_key() + "\n"); },
         &UNKNOWN},
        {"no known_hosts", [&] { std::filesystem::remove(known_hosts); }, &UNKNOWN},
    };
    for (const char* value : {"no", "off", "accept-new", "ask", "yes"}) {
        for (bool under_every_host : {false, true}) {
            for (bool null_file : {false, true}) {
                for (const situation& s : situations) {
                    SCOPED_TRACE(std::string("StrictHostKeyChecking ") + value +
                                 (under_every_host ? " under Host *" : " for the host") +
                                 (null_file ? ", UserKnownHostsFile /dev/null" : "") + ": " + s.what);
                    const std::string setting = std::string("  StrictHostKeyChecking ") + value + "\n" +
                                                (null_file ? "  UserKnownHostsFile /dev/null\n" : "");
                    // The "Host *" block comes after the alias's entry and applies to it as well,
                    // so the setting has to be found there just as it is inside the entry.
                    if (under_every_host)
                        write_config("", "Host *\n" + setting);
                    else
                        write_config(setting);
                    s.arrange();
                    // Existence is recorded apart from the text, so that an empty file newly
                    // created by the client would be noticed too.
                    bool had_known_hosts = std::filesystem::exists(known_hosts);
                    std::string known_before = test_support::read_file(known_hosts);

                    outcome seen = open_with_tarvik2();
                    // With /dev/null for the user's files nothing is known.
                    const std::string* told = null_file ? &UNKNOWN : s.told;
                    EXPECT_EQ(seen.connected, told == nullptr) << show_bytes(seen.output);
                    if (told != nullptr && !seen.connected) {
                        EXPECT_NE(seen.notice.find(*told), std::string::npos) << show_bytes(seen.notice);
                        EXPECT_NE(seen.notice.find(TO_ACCEPT), std::string::npos) << show_bytes(seen.notice);
                    }
                    // A key is never accepted behind the user's back.
                    EXPECT_EQ(std::filesystem::exists(known_hosts), had_known_hosts);
                    EXPECT_EQ(test_support::read_file(known_hosts), known_before);
                }
            }
        }
    }
}

// ---- known_hosts as ssh reads it ------------------------------------------------

TEST_F(remote_host_keys, known_hosts_files_are_read_as_ssh_reads_them)
{
    const std::string name = server_name();
    const std::string key = server_key();
    const std::string file = ssh_file("known_hosts");
    const std::string files = "  UserKnownHostsFile " + file + "\n";
    // Makes the arrange step for a case with a single known_hosts file. The text is captured by
    // copy because the argument is a temporary that is gone before the case runs. Rows with hashed
    // names call this inside a function of their own, so ssh-keygen runs when the case is arranged
    // and not while the table is built.
    auto only = [&](const std::string& text) {
        return [&, text] {
            write_config(files);
            test_support::write_file(file, text);
        };
    };
    const known_hosts_case cases[] = {
        {"the server's name and key", only(name + " " + key + "\n"), nullptr},
        {"its name hashed", [&] { only(hashed(name + " " + key + "\n"))(); }, nullptr},
        {"a wildcard address and port", only("[127.0.0.?]:* " + key + "\n"), nullptr},
        {"a list with the name second, and a comment", only("other.example.org," + name + " " + key + " a comment\n"),
         nullptr},
        {"the address without the port, nothing for the port", only("127.0.0.1 " + key + "\n"), nullptr},
        {"the address without the port, another key for the port",
         only(name + " " + stranger_key() + "\n127.0.0.1 " + key + "\n"), &CHANGED},
        {"another port", only("[127.0.0.1]:1 " + key + "\n"), &UNKNOWN},
        {"a negated pattern excluding the server", only("[127.0.0.1]:*,!" + name + " " + key + "\n"), &UNKNOWN},
        {"a negated pattern excluding another port", only("[127.0.0.1]:*,![127.0.0.1]:1 " + key + "\n"), nullptr},
        {"revoked, and listed plainly too", only("@revoked " + name + " " + key + "\n" + name + " " + key + "\n"),
         &REVOKED},
        {"listed hashed, revoked hashed",
         [&] { only(hashed(name + " " + key + "\n") + "@revoked " + hashed(name + " " + key + "\n"))(); }, &REVOKED},
        {"revoked for every host", only(name + " " + key + "\n@revoked * " + key + "\n"), &REVOKED},
        {"revoked only", only("@revoked " + name + " " + key + "\n"), &REVOKED},
        {"revoked for another host", only("@revoked other.example.org " + key + "\n" + name + " " + key + "\n"),
         nullptr},
        {"another key revoked", only("@revoked * " + stranger_key() + "\n" + name + " " + key + "\n"), nullptr},
        {"a changed key", only(name + " " + stranger_key() + "\n"), &CHANGED},
        {"a key of another type only", only(name + " " + other_type_key() + "\n"), &CHANGED},
        {"a certificate authority only", only("@cert-authority * " + stranger_key() + "\n"), &NO_CERTIFICATES},
        {"a certificate authority and the key", only("@cert-authority * " + stranger_key() + "\n" + name + " " + key),
         nullptr},
        {"skipped lines before the key",
         only("# comment\n@trusted " + name + " " + key + "\n" + name + " ssh-rsa " + key.substr(key.find(' ') + 1) +
              "\n\n\t" + name + "\t" + key + "\r\n"),
         nullptr},
        {"the key in the second of two user files",
         [&] {
             // Both paths stand on one line, separated by a space. The first file lists only
             // another host, so the search has to go on to the second.
             write_config("  UserKnownHostsFile " + file + " " + ssh_file("second") + "\n");
             test_support::write_file(file, "other.example.org " + stranger_key() + "\n");
             test_support::write_file(ssh_file("second"), name + " " + key + "\n");
         },
         nullptr},
        {"listed in the first user file, revoked in the second",
         [&] {
             // A match in the first file must not end the search, because a later file can still
             // revoke the key.
             write_config("  UserKnownHostsFile " + file + " " + ssh_file("second") + "\n");
             test_support::write_file(file, name + " " + key + "\n");
             test_support::write_file(ssh_file("second"), "@revoked * " + key + "\n");
         },
         &REVOKED},
        {"the key in the global file",
         [&] {
             write_config(files + "  GlobalKnownHostsFile " + ssh_file("global") + "\n");
             // The user's file is left empty, so the key can only come from the global one.
             test_support::write_file(file, "");
             test_support::write_file(ssh_file("global"), name + " " + key + "\n");
         },
         nullptr},
        {"listed in the user file, revoked in the global file",
         [&] {
             write_config(files + "  GlobalKnownHostsFile " + ssh_file("global") + "\n");
             test_support::write_file(file, name + " " + key + "\n");
             test_support::write_file(ssh_file("global"), "@revoked " + name + " " + key + "\n");
         },
         &REVOKED},
        {"a HostKeyAlias, the key under it",
         [&] {
             // The alias is looked up in lower case: "BBS-Alias" in the configuration has to find
             // "bbs-alias" in the file.
             write_config(files + "  HostKeyAlias BBS-Alias\n");
             test_support::write_file(file, "bbs-alias " + key + "\n");
         },
         nullptr},
        {"a HostKeyAlias, the key hashed under it",
         [&] {
             // A hash depends on the case of its letters, so here the alias has to be lowered
             // before it is hashed and compared.
             write_config(files + "  HostKeyAlias BBS-Alias\n");
             test_support::write_file(file, hashed("bbs-alias " + key + "\n"));
         },
         nullptr},
        {"a HostKeyAlias, the key under the address only",
         [&] {
             // The alias replaces the address in the lookup and is not tried beside it, so the
             // right key under the address does not count.
             write_config(files + "  HostKeyAlias bbs-alias\n");
             test_support::write_file(file, name + " " + key + "\n");
         },
         &UNKNOWN},
        {"the configuration's files named through an Include",
         [&] {
             // The Include stands inside the alias's block. As known_hosts is empty, connecting
             // shows that the included setting was followed to the second file.
             write_config("  Include " + ssh_file("included.conf") + "\n");
             test_support::write_file(ssh_file("included.conf"), "UserKnownHostsFile " + ssh_file("second") + "\n");
             test_support::write_file(file, "");
             test_support::write_file(ssh_file("second"), name + " " + key + "\n");
         },
         nullptr},
    };
    for (const known_hosts_case& c : cases) {
        SCOPED_TRACE(c.what);
        outcome seen = expect_case(c);
        if (c.told != nullptr && !seen.connected) {
            // A revoked key or a certificate authority is not for ssh to accept.
            bool to_accept = c.told == &UNKNOWN || c.told == &CHANGED;
            // Compared as an equality, so the advice must also be absent where it does not belong.
            EXPECT_EQ(seen.notice.find(TO_ACCEPT) != std::string::npos, to_accept) << show_bytes(seen.notice);
        }
    }
}

// A server with keys of two types (ed25519, which libssh would pick first,
// and ECDSA) shows the one that known_hosts lists, wherever ssh finds it;
// the configuration's own HostKeyAlgorithms stays the user's choice.
TEST_F(remote_host_keys, a_server_with_keys_of_two_types_shows_the_one_listed)
{
    // This server has an ECDSA key besides its usual one and listens on its own port. The name and
    // configuration below are therefore taken from it, and not from server_name() and
    // write_config, which describe the fixture's server.
    remote_tests::ssh_server two(folder_ + "/two", {"ecdsa"});
    two.start({test_support::read_file(folder_ + "/client.pub")});
    const std::string name = "[127.0.0.1]:" + std::to_string(two.port());
    const std::string ecdsa = key_of(folder_ + "/two/host_key_ecdsa.pub");
    const std::string file = ssh_file("known_hosts");
    const std::string second = ssh_file("second");
    auto configure = [&](const std::string& lines) {
        test_support::write_file(config_file(), "Host " + ALIAS + "\n" + lines +
                                                    two.config_entry(ALIAS, "IdentityFile " + folder_ + "/client"));
    };
    const known_hosts_case cases[] = {
        {"listed under the server's name",
         [&] {
             // Only the ECDSA key is listed. Had the server shown its ed25519 key, the listing
             // would make it a changed key, so connecting proves which one was chosen.
             configure("  UserKnownHostsFile " + file + "\n");
             test_support::write_file(file, name + " " + ecdsa + "\n");
         },
         nullptr},
        {"listed under a HostKeyAlias",
         [&] {
             // The choice of key type has to use the alias as well, since nothing is listed under
             // the address.
             configure("  UserKnownHostsFile " + file + "\n  HostKeyAlias board\n");
             test_support::write_file(file, "board " + ecdsa + "\n");
         },
         nullptr},
        {"listed in the second of two user files",
         [&] {
             configure("  UserKnownHostsFile " + file + " " + second + "\n");
             test_support::write_file(file, "other.example.org " + stranger_key() + "\n");
             test_support::write_file(second, name + " " + ecdsa + "\n");
         },
         nullptr},
        {"listed, and HostKeyAlgorithms asks for ed25519 only",
         [&] {
             // The listed ECDSA key does not override the configured algorithm: the server shows
             // ed25519, which differs from the listed key, and is refused as changed.
             configure("  UserKnownHostsFile " + file + "\n  HostKeyAlgorithms ssh-ed25519\n");
             test_support::write_file(file, name + " " + ecdsa + "\n");
         },
         &CHANGED},
    };
    for (const known_hosts_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_case(c);
    }
}

// The default files are those of HOME's .ssh: known_hosts, then known_hosts2.
TEST_F(remote_host_keys, without_user_known_hosts_file_the_defaults_below_home_are_read)
{
    // No known_hosts file is named here. The real ssh would look below the home folder of the
    // password database, so this test opens with the client alone and does not use expect_case.
    write_config("");
    test_support::write_file(ssh_file("known_hosts"), "other.example.org " + server_key() + "\n");
    test_support::write_file(ssh_file("known_hosts2"), server_name() + " " + server_key() + "\n");
    EXPECT_TRUE(open_with_tarvik2().connected);
    // known_hosts2 still lists the key, so this refusal shows that the first file is read as well
    // and that its revocation wins.
    test_support::write_file(ssh_file("known_hosts"), "@revoked * " + server_key() + "\n");
    outcome seen = open_with_tarvik2();
    EXPECT_FALSE(seen.connected);
    EXPECT_NE(seen.notice.find(REVOKED), std::string::npos) << show_bytes(seen.notice);
}

}  // namespace
