#include "smbc_pipe.h"

#include "smb_server.h"
#include "wait_limit.h"

#include <libsmbclient.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace smb_tests {

namespace {

void copy_into(char* into, int size, const std::string& text)
{
    if (size <= 0)
        return;
    std::strncpy(into, text.c_str(), static_cast<size_t>(size) - 1);
    into[size - 1] = '\0';
}

}  // namespace

void smbc_pipe::authenticate(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size,
                             char* user, int user_size, char* password, int password_size)
{
    auto* self = static_cast<smbc_pipe*>(smbc_getOptionUserData(context));
    copy_into(workgroup, workgroup_size, self->workgroup_);
    copy_into(user, user_size, self->user_);
    copy_into(password, password_size, self->password_);
}

smbc_pipe::smbc_pipe(const smb_server& server, const std::string& name, const smbc_login& login)
    : user_(login.anonymous ? "" : login.user.empty() ? server.user() : login.user),
      password_(login.anonymous ? "" : login.password.empty() ? server.password() : login.password),
      workgroup_(server.workgroup())
{
    context_ = smbc_new_context();
    if (context_ == nullptr)
        throw std::runtime_error("smbc_new_context failed");
    smbc_setDebug(context_, 0);
    smbc_setOptionDebugToStderr(context_, 1);
    smbc_setOptionUserData(context_, this);
    smbc_setFunctionAuthDataWithContext(context_, authenticate);
    // A wrong password is a refusal, never a guest or anonymous session.
    smbc_setOptionNoAutoAnonymousLogin(context_, 1);
    smbc_setOptionUseKerberos(context_, 0);
    smbc_setOptionFallbackAfterKerberos(context_, 1);
    smbc_setTimeout(context_, static_cast<int>(test_support::wait_limit.count()));
    if (login.encrypt)
        smbc_setOptionSmbEncryptionLevel(context_, SMBC_ENCRYPTLEVEL_REQUIRE);
    if (smbc_init_context(context_) == nullptr) {
        smbc_free_context(context_, 1);
        throw std::runtime_error("smbc_init_context failed");
    }
    // The bounds are the process's, not the context's: every pipe sets both.
    smbc_setOptionProtocols(context_, login.min_protocol.c_str(), login.max_protocol.c_str());
    std::string url = "smb://" + server.address() + ":" + std::to_string(server.port()) + "/IPC$/" + name;
    errno = 0;
    file_ = smbc_getFunctionOpen(context_)(context_, url.c_str(), O_RDWR, 0);
    if (file_ == nullptr)
        open_error_ = errno != 0 ? errno : EIO;
}

smbc_pipe::~smbc_pipe()
{
    close();
    // 1: drop the server connections even while something is in flight.
    smbc_free_context(context_, 1);
}

std::string smbc_pipe::read_exact(size_t count)
{
    std::string bytes;
    last_error_ = 0;
    if (file_ == nullptr) {
        last_error_ = EBADF;
        return bytes;
    }
    char buffer[65536];
    while (bytes.size() < count) {
        size_t want = std::min(sizeof buffer, count - bytes.size());
        errno = 0;
        ssize_t got = smbc_getFunctionRead(context_)(context_, file_, buffer, want);
        if (got <= 0) {
            last_error_ = got < 0 ? (errno != 0 ? errno : EIO) : 0;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

bool smbc_pipe::write(std::string_view bytes)
{
    last_error_ = 0;
    if (file_ == nullptr) {
        last_error_ = EBADF;
        return false;
    }
    while (!bytes.empty()) {
        errno = 0;
        ssize_t put = smbc_getFunctionWrite(context_)(context_, file_, bytes.data(), bytes.size());
        if (put <= 0) {
            last_error_ = errno != 0 ? errno : EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

void smbc_pipe::close()
{
    if (file_ != nullptr) {
        smbc_getFunctionClose(context_)(context_, file_);
        file_ = nullptr;
    }
}

}  // namespace smb_tests

// Under LeakSanitizer: libsmbclient keeps talloc memory for the process's
// life (its parameters, its caches) and never gives it back.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libtalloc.so\n"
           "leak:libsmbclient.so\n";
}
