#include "smb_client_support.h"

#include "files.h"

#include <sys/stat.h>

#include <filesystem>

namespace smb_tests {

std::string smb_pipe_argument(const smb_server& server, const std::string& name)
{
    return "\\\\" + server.address() + "\\PIPE\\" + name;
}

void write_client_setup(const std::string& config_home, const smb_server& server, const client_setup& setup)
{
    std::string folder = config_home + "/tarvik";
    std::filesystem::create_directories(folder);
    std::string line = server.address() + " smb " + std::to_string(setup.port != 0 ? setup.port : server.port()) +
                       " user=" + server.user();
    if (setup.credentials) {
        std::string cred = folder + "/cred";
        test_support::write_file(cred, "password=" + (setup.password.empty() ? server.password() : setup.password) +
                                           "\n");
        ::chmod(cred.c_str(), 0600);
        line += " credentials=cred";
    }
    if (!setup.words.empty())
        line += " " + setup.words;
    test_support::write_file(folder + "/servers", "# the tests' smbd\n" + line + "\n");
}

}  // namespace smb_tests
