// A pipe on an SMB server opened through Debian's libsmbclient: a client
// that shares nothing with ours, for testing the host side through smbd.
// Its reads return only when the whole count has come (or the timeout, the
// wait limit, has passed), so the tests read exact counts; one thread at a
// time uses a pipe.
#pragma once

#include <string>
#include <string_view>

struct _SMBCCTX;
struct _SMBCFILE;

namespace smb_tests {

class smb_server;

struct smbc_login {
    std::string user;      // empty: the server's test user
    std::string password;  // empty: the test user's password
    bool anonymous = false;  // log in with no user and no password instead
    std::string min_protocol = "SMB2_02";  // client min/max protocol
    std::string max_protocol = "SMB3_11";
    bool encrypt = false;  // ask for SMB3 encryption, and fail without it
};

class smbc_pipe {
public:
    // Opens \\server\PIPE\name (smb://ADDRESS:PORT/IPC$/name). open_error()
    // tells whether that worked.
    smbc_pipe(const smb_server& server, const std::string& name, const smbc_login& login = {});
    ~smbc_pipe();
    smbc_pipe(const smbc_pipe&) = delete;
    smbc_pipe& operator=(const smbc_pipe&) = delete;

    // 0 when open, else errno of the open: ENOENT no such pipe,
    // ECONNREFUSED refused by the host, EACCES or EPERM logon refused.
    int open_error() const { return open_error_; }
    bool is_open() const { return file_ != nullptr; }

    // `count` bytes, or fewer when the pipe ended or failed (last_error()
    // then says why: 0 for the end of the pipe).
    std::string read_exact(size_t count);
    bool write(std::string_view bytes);
    int last_error() const { return last_error_; }
    void close();

private:
    _SMBCCTX* context_ = nullptr;
    _SMBCFILE* file_ = nullptr;
    std::string user_, password_, workgroup_;
    int open_error_ = 0;
    int last_error_ = 0;

    static void authenticate(_SMBCCTX* context, const char* server, const char* share, char* workgroup,
                             int workgroup_size, char* user, int user_size, char* password, int password_size);
};

}  // namespace smb_tests
