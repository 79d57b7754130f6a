#include "host/demo.h"

#include "host/pull_file.h"
#include "host/push_file.h"

#include <cstdio>
#include <fstream>

namespace tarvik_host {

namespace {

constexpr uint8_t escape = 0x1B;
constexpr uint8_t backspace = 0x08;
constexpr uint8_t rubout = 0x7F;

// A form feed clears the client's screen; the cursor then goes home, which
// a console that clears the screen does not always do by itself.
const char* const clear_screen = "\f\033[H";

const char* const greeting =
    "  tarvik demo host\r\n"
    "  ================\r\n"
    "\r\n"
    "You are connected to the demo host over a named pipe.\r\n";

const char* const menu =
    "\r\n"
    "  P  Show a page of text\r\n"
    "  D  Download DEMO.TXT\r\n"
    "  U  Upload a file\r\n"
    "  E  Echo keys\r\n"
    "  Q  Quit\r\n"
    "\r\n"
    "Your choice: ";

const char* const page =
    "About this host\r\n"
    "---------------\r\n"
    "\r\n"
    "Everything on this screen was written by the host. Your terminal shows\r\n"
    "the bytes as they arrive and sends back the keys you press.\r\n"
    "\r\n"
    "Files travel in both directions over the same pipe, in small frames\r\n"
    "that carry a checksum and are acknowledged one by one.\r\n"
    "\r\n"
    "A form feed from the host clears your screen, as the next key shows.\r\n"
    "\r\n"
    "-- Press any key --";

const std::string demo_name = "DEMO.TXT";

class demo_run {
public:
    demo_run(host_session& session, const demo_settings& settings, void (*log)(const std::string&))
        : session_(session), settings_(settings), log_(log)
    {
    }

    void run()
    {
        session_.write(clear_screen);
        session_.write(greeting);
        for (;;) {
            session_.write(menu);
            int choice = choose();
            if (choice < 0)
                return;
            bool go_on = true;
            switch (choice) {
            case 'P': go_on = show_page(); break;
            case 'D': go_on = download(); break;
            case 'U': go_on = upload(); break;
            case 'E': go_on = echo_keys(); break;
            case 'Q':
                session_.write("Goodbye.\r\n");
                log_("client quit");
                return;
            }
            if (!go_on)
                return;
        }
    }

private:
    // The next key, or -1 when the client left or stayed idle too long.
    int key()
    {
        byte_read got = session_.request_key(settings_.key_timeout);
        if (got.ok())
            return got.value;
        if (got.status == io_status::timeout) {
            session_.write("\r\nNo key for a long time. Goodbye.\r\n");
            log_("client idle, sent away");
        } else {
            log_(std::string("client gone: ") + to_string(got.status));
        }
        return -1;
    }

    int choose()
    {
        for (;;) {
            int k = key();
            if (k < 0)
                return -1;
            int upper = (k >= 'a' && k <= 'z') ? k - 'a' + 'A' : k;
            if (upper == 'P' || upper == 'D' || upper == 'U' || upper == 'E' || upper == 'Q') {
                std::string echo(1, static_cast<char>(upper));
                session_.write(echo + "\r\n\r\n");
                return upper;
            }
            session_.write("\a");
        }
    }

    bool show_page()
    {
        session_.write(page);
        if (key() < 0)
            return false;
        return session_.write(clear_screen);
    }

    bool download()
    {
        std::string text = demo_file_text();
        session_.write("Sending " + demo_name + " (" + std::to_string(text.size()) + " bytes).\r\n");
        push_options options;
        options.name = demo_name;
        options.data = text;
        options.answer_timeout = settings_.answer_timeout;
        transfer_report report = push_file(session_, options);
        log_("download " + demo_name + ": " + to_string(report.end) + " at " + to_string(report.at));
        if (report.end == transfer_end::acked)
            session_.write("\r\nDownload finished: " + demo_name + ", " + std::to_string(text.size()) +
                           " bytes, in the folder the client was started in.\r\n");
        else
            session_.write(std::string("\r\nDownload failed: ") + to_string(report.end) + ".\r\n");
        return session_.is_open();
    }

    bool upload()
    {
        session_.write("File to upload (Enter ends, Esc goes back): ");
        std::string name;
        for (;;) {
            int k = key();
            if (k < 0)
                return false;
            if (k == '\r' || k == '\n')
                break;
            if (k == escape) {
                session_.write("\r\n");
                return true;
            }
            if ((k == backspace || k == rubout) && !name.empty()) {
                name.pop_back();
                session_.write("\b \b");
            } else if (k >= 0x20 && k < 0x7F && name.size() < 127) {
                name += static_cast<char>(k);
                session_.write(std::string(1, static_cast<char>(k)));
            }
        }
        session_.write("\r\n");
        if (name.empty()) {
            session_.write("Nothing to upload.\r\n");
            return true;
        }
        pull_options options;
        options.name = name;
        options.answer_timeout = settings_.answer_timeout;
        pull_report report = pull_file(session_, options);
        log_("upload " + name + ": " + to_string(report.end) + " at " + to_string(report.at));
        if (report.end != transfer_end::acked) {
            session_.write(std::string("\r\nUpload failed: ") + to_string(report.end) + ".\r\n");
            return session_.is_open();
        }
        std::filesystem::path target = upload_target(settings_.upload_folder, name);
        std::ofstream out(target, std::ios::binary);
        out.write(report.data.data(), static_cast<std::streamsize>(report.data.size()));
        out.close();
        if (!out) {
            session_.write("\r\nReceived " + std::to_string(report.data.size()) + " bytes, but the host could not store them.\r\n");
            log_("could not write " + target.string());
        } else {
            session_.write("\r\nUpload finished: " + std::to_string(report.data.size()) + " bytes, stored as " +
                           target.string() + "\r\n");
            log_("stored " + target.string());
        }
        return true;
    }

    bool echo_keys()
    {
        session_.write("Press keys to see their values; Esc or q ends.\r\n");
        for (;;) {
            int k = key();
            if (k < 0)
                return false;
            char line[32];
            if (k >= 0x20 && k < 0x7F)
                std::snprintf(line, sizeof line, "  0x%02X  '%c'\r\n", k, k);
            else
                std::snprintf(line, sizeof line, "  0x%02X\r\n", k);
            session_.write(line);
            if (k == escape || k == 'q')
                return true;
        }
    }

    host_session& session_;
    const demo_settings& settings_;
    void (*log_)(const std::string&);
};

}  // namespace

std::string demo_file_text()
{
    std::string text = "DEMO.TXT - a sample file from the tarvik demo host\r\n\r\n";
    for (int line = 1; line <= 60; ++line) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "Line %02d: The quick brown fox jumps over the lazy dog.\r\n", line);
        text += buffer;
    }
    text += "\r\nEnd of DEMO.TXT\r\n";
    return text;
}

std::filesystem::path upload_target(const std::filesystem::path& folder, const std::string& client_name)
{
    size_t cut = client_name.find_last_of("/\\:");
    std::string base = cut == std::string::npos ? client_name : client_name.substr(cut + 1);
    for (char& c : base) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    if (base.empty())
        base = "upload";
    if (base[0] == '.')
        base[0] = '_';
    std::filesystem::path target = folder / base;
    for (int n = 1; std::filesystem::exists(target); ++n)
        target = folder / (base + "." + std::to_string(n));
    return target;
}

void serve_demo(host_session& session, const demo_settings& settings, void (*log)(const std::string&))
{
    demo_run(session, settings, log).run();
    session.close();
}

}  // namespace tarvik_host
