// A name the platform layer finds leading out of the folder (a symbolic link
// out, on Windows a drive or a device) is refused before any file call: CAN
// and the refusal, no open, no delete; the '$' name of a renaming is asked
// about too. Through the scripted stand-in of the platform calls.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.h"
#include "scripted_platform.h"
#include "transfer.h"
#include "xfer_frame.h"

namespace {

std::string header(const std::string& name)
{
    std::string frame(1, static_cast<char>(SOH));
    frame += static_cast<char>(name.size() & 0xFF);
    frame += static_cast<char>(name.size() >> 8);
    frame += name;
    frame += static_cast<char>(
        xfer_checksum(reinterpret_cast<const UCHAR*>(name.data()), static_cast<USHORT>(name.size())));
    return frame;
}

std::string refusal(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

class name_check_scripted : public testing::Test {
protected:
    scripted::session session;
};

TEST_F(name_check_scripted, a_name_the_layer_refuses_touches_no_file_either_way)
{
    scripted::put_file("keys/id_ed25519", "private key");
    scripted::leave_folder("keys/id_ed25519");
    scripted::leave_folder("keys/authorized_keys2");

    scripted::add_pipe_bytes("\x05" + header("keys/id_ed25519"));
    send_file(scripted::PIPE_HANDLE);
    scripted::record sent = scripted::snapshot();
    EXPECT_EQ(scripted::escape(sent.pipe_bytes()), "\\x18");
    EXPECT_EQ(sent.stdout_bytes(), refusal("keys/id_ed25519"));
    EXPECT_TRUE(sent.calls_starting_with({"DosOpen"}).empty());

    scripted::reset();
    scripted::leave_folder("keys/authorized_keys2");
    scripted::add_pipe_bytes(header("keys/authorized_keys2"));
    receive_file(scripted::PIPE_HANDLE);
    scripted::record received = scripted::snapshot();
    EXPECT_EQ(scripted::escape(received.pipe_bytes()), "\\x05\\x18");
    EXPECT_EQ(received.stdout_bytes(), refusal("keys/authorized_keys2"));
    EXPECT_TRUE(received.calls_starting_with({"DosOpen"}).empty());
    EXPECT_TRUE(received.files.empty());
}

TEST_F(name_check_scripted, a_dollar_name_the_layer_refuses_is_neither_deleted_nor_made)
{
    receive_rename_rule = rename_rule::first_character;
    scripted::put_file("sub/f.txt", "original");
    scripted::put_file("$ub/f.txt", "behind a link out");
    scripted::leave_folder("$ub/f.txt");
    scripted::add_pipe_bytes(header("sub/f.txt"));
    receive_file(scripted::PIPE_HANDLE);
    receive_rename_rule = rename_rule::last_component;
    scripted::record received = scripted::snapshot();
    EXPECT_EQ(scripted::escape(received.pipe_bytes()), "\\x05\\x18");
    EXPECT_EQ(received.stdout_bytes(),
              "\r\n File exists! Renaming target to $ub/f.txt\r\n\r\n" + refusal("$ub/f.txt"));
    EXPECT_TRUE(received.calls_starting_with({"DosDelete"}).empty());
    EXPECT_EQ(received.calls_starting_with({"DosOpen"}),
              std::vector<std::string>{"DosOpen \"sub/f.txt\" 0x0001 0x0040"});
    EXPECT_EQ(received.files.at("$ub/f.txt"), "behind a link out");
}

}  // namespace
