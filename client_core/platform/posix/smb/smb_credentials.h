// Who logs in to an SMB server: the user's name from the servers file, a
// credentials file or the login name; the password from the credentials
// file or asked on the controlling terminal.
#pragma once

#include <string>

struct smb_account {
    std::string user;
    std::string domain;
    std::string password;
    bool has_password = false;
};

// A credentials file's path as the servers file names it: ~/ is $HOME, a
// relative path is taken from the servers file's folder.
std::string credentials_path(const std::string& written);

// Reads lines username=, password= and domain= (the rest of the line is the
// value; blank lines and lines starting with '#' are passed over) into the
// fields of *account that they name. False, with *problem, when the file
// cannot be read, or is not a regular file of this user that only its owner
// may read.
bool read_credentials_file(const std::string& path, smb_account* account, std::string* problem);

// The name of the user this process runs as.
std::string login_name();
