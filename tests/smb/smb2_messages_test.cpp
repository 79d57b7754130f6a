// SMB2's messages: requests laid out as servers read them, and responses
// parsed through bounds-checked readers, malformed ones refused.
#include "hex.h"

#include "platform/posix/smb/smb2_file.h"
#include "platform/posix/smb/smb2_header.h"
#include "platform/posix/smb/smb2_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using smb_tests::hex_of;

// A response of `command` with `status`, its body after the header.
smb::bytes response(std::uint16_t command, const std::function<void(smb::byte_writer&)>& body)
{
    smb::bytes message;
    smb::byte_writer out(message);
    smb::header fields;
    fields.command = command;
    fields.flags = smb::FLAG_RESPONSE;
    fields.message_id = 7;
    smb::write_header(out, fields);
    body(out);
    return message;
}

struct fault {
    const char* what;
    std::function<void(smb::bytes&)> apply;
};

TEST(smb2_messages, the_header_reads_back_as_written)
{
    smb::header fields;
    fields.credit_charge = 3;
    fields.status = 0xC0000016;
    fields.command = smb::SESSION_SETUP;
    fields.credits = 33;
    fields.flags = smb::FLAG_RESPONSE | smb::FLAG_ASYNC;
    fields.message_id = 0x1122334455667788;
    fields.async_id = 0x99;
    fields.session_id = 0xabcdef;
    fields.signature[15] = 0x5a;
    smb::bytes message;
    smb::byte_writer out(message);
    smb::write_header(out, fields);
    ASSERT_EQ(message.size(), smb::HEADER_SIZE);
    EXPECT_EQ(hex_of(smb::byte_view(message).first(8)), "fe534d4240000300");
    smb::header read;
    ASSERT_TRUE(smb::read_header(message, &read));
    EXPECT_EQ(read.credit_charge, 3);
    EXPECT_EQ(read.status, 0xC0000016u);
    EXPECT_EQ(read.credits, 33);
    EXPECT_EQ(read.message_id, 0x1122334455667788u);
    EXPECT_EQ(read.async_id, 0x99u);
    EXPECT_EQ(read.session_id, 0xabcdefu);
    EXPECT_EQ(read.signature[15], 0x5a);

    EXPECT_FALSE(smb::read_header(smb::byte_view(message).first(63), &read));
    message[0] = 0xff;
    EXPECT_FALSE(smb::read_header(message, &read)) << "SMB1";
    message[0] = 0xfe;
    message[4] = 65;
    EXPECT_FALSE(smb::read_header(message, &read));
}

TEST(smb2_messages, negotiate_offers_the_dialects_and_311s_contexts_8_aligned)
{
    const std::uint16_t dialects[] = {0x0202, 0x0210, 0x0300, 0x0302, 0x0311};
    const std::uint16_t ciphers[] = {smb::CIPHER_AES128_GCM, smb::CIPHER_AES128_CCM};
    smb::negotiate_request request;
    request.security_mode = smb::SIGNING_ENABLED | smb::SIGNING_REQUIRED;
    request.capabilities = smb::CAP_LARGE_MTU;
    request.dialects = dialects;
    request.ciphers = ciphers;
    request.salt.fill(0x33);
    smb::bytes message;
    smb::byte_writer out(message);
    smb::write_header(out, smb::header{});
    smb::write_negotiate(out, request);
    smb::byte_view body = smb::byte_view(message).subspan(smb::HEADER_SIZE);
    EXPECT_EQ(smb::load_u16(body.data()), 36);
    EXPECT_EQ(smb::load_u16(body.data() + 2), 5);
    EXPECT_EQ(smb::load_u16(body.data() + 4), 3);
    EXPECT_EQ(hex_of(body.subspan(36, 10)), "02021002000302031103");
    std::uint32_t offset = smb::load_u32(body.data() + 28);
    EXPECT_EQ(offset % 8, 0u);
    EXPECT_EQ(offset, 112u);  // 64 + 36 + 10, rounded up
    EXPECT_EQ(smb::load_u16(body.data() + 32), 2);
    EXPECT_EQ(hex_of(smb::byte_view(message).subspan(offset, 16)), "01002600000000000100200001003333");
    std::size_t second = offset + 8 + 38;
    second = (second + 7) & ~std::size_t{7};
    EXPECT_EQ(hex_of(smb::byte_view(message).subspan(second)), "0200060000000000" "020002000100");

    // Without 3.1.1 there are no contexts: the start time is zero.
    smb::negotiate_request older = request;
    older.dialects = std::span<const std::uint16_t>(dialects, 2);
    smb::bytes plain;
    smb::byte_writer plain_out(plain);
    smb::write_header(plain_out, smb::header{});
    smb::write_negotiate(plain_out, older);
    EXPECT_EQ(plain.size(), smb::HEADER_SIZE + 36 + 4);
    EXPECT_EQ(hex_of(smb::byte_view(plain).subspan(smb::HEADER_SIZE + 28, 8)), "0000000000000000");
}

// A 3.1.1 answer: SHA-512, GCM, a security buffer, the contexts at 8-byte
// boundaries.
smb::bytes negotiate_answer(std::uint16_t dialect, const std::function<void(smb::byte_writer&)>& contexts = nullptr,
                            std::uint16_t context_count = 2)
{
    return response(smb::NEGOTIATE, [&](smb::byte_writer& out) {
        out.u16(65);
        out.u16(smb::SIGNING_ENABLED);
        out.u16(dialect);
        out.u16(dialect == 0x0311 ? context_count : 0);
        out.zeros(16);          // guid
        out.u32(smb::CAP_LARGE_MTU);
        out.u32(8 << 20);
        out.u32(8 << 20);
        out.u32(8 << 20);
        out.zeros(16);
        out.u16(128);           // security buffer at 128, 4 bytes
        out.u16(4);
        std::size_t context_at = out.size();
        out.u32(0);
        out.u32(0xa1b2c3d4);    // the buffer
        if (dialect != 0x0311)
            return;
        out.align(8);
        out.patch_u32(context_at, static_cast<std::uint32_t>(out.size()));
        if (contexts) {
            contexts(out);
            return;
        }
        out.u16(1);  // pre-authentication: one hash, a salt of 32
        out.u16(38);
        out.u32(0);
        out.u16(1);
        out.u16(32);
        out.u16(smb::HASH_SHA512);
        out.zeros(32);
        out.align(8);
        out.u16(2);  // encryption: GCM
        out.u16(4);
        out.u32(0);
        out.u16(1);
        out.u16(smb::CIPHER_AES128_GCM);
    });
}

TEST(smb2_messages, negotiate_answers_are_parsed)
{
    smb::negotiate_response parsed;
    smb::bytes answer = negotiate_answer(0x0311);  // the buffer is seen inside it
    ASSERT_TRUE(smb::parse_negotiate(answer, &parsed));
    EXPECT_EQ(parsed.dialect, 0x0311);
    EXPECT_EQ(parsed.preauth_hash, smb::HASH_SHA512);
    EXPECT_EQ(parsed.cipher, smb::CIPHER_AES128_GCM);
    EXPECT_EQ(parsed.max_read, 8u << 20);
    EXPECT_EQ(hex_of(parsed.security_buffer), "d4c3b2a1");
    ASSERT_TRUE(smb::parse_negotiate(negotiate_answer(0x0210), &parsed));
    EXPECT_EQ(parsed.dialect, 0x0210);
    EXPECT_EQ(parsed.preauth_hash, 0);
}

void write_context(smb::byte_writer& out, std::uint16_t type, smb::bytes data)
{
    out.align(8);
    out.u16(type);
    out.u16(static_cast<std::uint16_t>(data.size()));
    out.u32(0);
    out.put(data);
}

TEST(smb2_messages, malformed_negotiate_answers_are_refused)
{
    smb::bytes one_hash = {1, 0, 0, 0, 1, 0};
    const std::vector<fault> faults = {
        {"cut short", [](smb::bytes& m) { m.resize(smb::HEADER_SIZE + 40); }},
        {"another structure size", [](smb::bytes& m) { m[smb::HEADER_SIZE] = 64; }},
        {"a security buffer past the end", [](smb::bytes& m) { smb::store_u16(m.data() + smb::HEADER_SIZE + 58, 4000); }},
        {"contexts past the end", [](smb::bytes& m) { smb::store_u32(m.data() + smb::HEADER_SIZE + 60, 0xfffffff8); }},
        {"more contexts than there are", [](smb::bytes& m) { smb::store_u16(m.data() + smb::HEADER_SIZE + 6, 3); }},
        {"no hash", [&](smb::bytes& m) {
             m = negotiate_answer(0x0311, [&](smb::byte_writer& out) { write_context(out, 2, {1, 0, 2, 0}); }, 1);
         }},
        {"two hashes offered back", [&](smb::bytes& m) {
             m = negotiate_answer(0x0311, [&](smb::byte_writer& out) { write_context(out, 1, {2, 0, 0, 0, 1, 0, 2, 0}); },
                                  1);
         }},
        {"the hash context twice", [&](smb::bytes& m) {
             m = negotiate_answer(0x0311, [&](smb::byte_writer& out) {
                 write_context(out, 1, one_hash);
                 write_context(out, 1, one_hash);
             });
         }},
        {"two ciphers chosen", [&](smb::bytes& m) {
             m = negotiate_answer(0x0311, [&](smb::byte_writer& out) {
                 write_context(out, 1, one_hash);
                 write_context(out, 2, {2, 0, 2, 0, 1, 0});
             });
         }},
        {"a context longer than the message", [&](smb::bytes& m) {
             m = negotiate_answer(0x0311, [&](smb::byte_writer& out) {
                 out.u16(1);
                 out.u16(200);
                 out.u32(0);
                 out.put(one_hash);
             }, 1);
         }},
    };
    for (const fault& each : faults) {
        SCOPED_TRACE(each.what);
        smb::bytes message = negotiate_answer(0x0311);
        each.apply(message);
        smb::negotiate_response parsed;
        EXPECT_FALSE(smb::parse_negotiate(message, &parsed));
    }
    // An unknown context is passed over.
    smb::negotiate_response parsed;
    EXPECT_TRUE(smb::parse_negotiate(negotiate_answer(0x0311, [&](smb::byte_writer& out) {
        write_context(out, 0x7777, {1, 2, 3});
        write_context(out, 1, one_hash);
    }), &parsed));
}

TEST(smb2_messages, session_share_and_pipe_answers_are_parsed_within_their_bounds)
{
    smb::bytes setup = response(smb::SESSION_SETUP, [](smb::byte_writer& out) {
        out.u16(9);
        out.u16(smb::SESSION_IS_GUEST);
        out.u16(72);
        out.u16(3);
        out.put(smb::bytes{0xa1, 0x01, 0x00});
    });
    smb::session_setup_response session;
    ASSERT_TRUE(smb::parse_session_setup(setup, &session));
    EXPECT_EQ(session.session_flags, smb::SESSION_IS_GUEST);
    EXPECT_EQ(hex_of(session.token), "a10100");
    smb::store_u16(setup.data() + smb::HEADER_SIZE + 6, 4);
    EXPECT_FALSE(smb::parse_session_setup(setup, &session)) << "a token past the end";

    smb::bytes tree = response(smb::TREE_CONNECT, [](smb::byte_writer& out) {
        out.u16(16);
        out.u8(smb::SHARE_TYPE_PIPE);
        out.u8(0);
        out.u32(smb::SHARE_ENCRYPT_DATA);
        out.u32(0);
        out.u32(0x1f01ff);
    });
    smb::tree_connect_response share;
    ASSERT_TRUE(smb::parse_tree_connect(tree, &share));
    EXPECT_EQ(share.share_type, smb::SHARE_TYPE_PIPE);
    EXPECT_EQ(share.share_flags, smb::SHARE_ENCRYPT_DATA);
    EXPECT_FALSE(smb::parse_tree_connect(smb::byte_view(tree).first(tree.size() - 1), &share));

    smb::bytes created = response(smb::CREATE, [](smb::byte_writer& out) {
        out.u16(89);
        out.zeros(62);
        for (int i = 0; i < 16; ++i)
            out.u8(static_cast<std::uint8_t>(i + 1));
        out.zeros(8);
    });
    smb::file_id id{};
    ASSERT_TRUE(smb::parse_create(created, &id));
    EXPECT_EQ(hex_of(id), "0102030405060708090a0b0c0d0e0f10");
    EXPECT_FALSE(smb::parse_create(smb::byte_view(created).first(smb::HEADER_SIZE + 70), &id));

    auto read_answer = [](std::uint8_t offset, std::uint32_t length, std::size_t data) {
        return response(smb::READ, [&](smb::byte_writer& out) {
            out.u16(17);
            out.u8(offset);
            out.u8(0);
            out.u32(length);
            out.u32(0);
            out.u32(0);
            out.zeros(data);
        });
    };
    smb::byte_view data;
    smb::bytes read = read_answer(80, 5, 5);
    read[80] = 'h';
    ASSERT_TRUE(smb::parse_read(read, &data));
    EXPECT_EQ(data.size(), 5u);
    EXPECT_EQ(data[0], 'h');
    EXPECT_TRUE(smb::parse_read(read_answer(0, 0, 0), &data));
    EXPECT_TRUE(data.empty());
    EXPECT_FALSE(smb::parse_read(read_answer(80, 6, 5), &data)) << "longer than what came";
    EXPECT_FALSE(smb::parse_read(read_answer(250, 1, 5), &data)) << "beyond the end";
    EXPECT_FALSE(smb::parse_read(read_answer(80, 0xffffffff, 5), &data));

    smb::bytes written = response(smb::WRITE, [](smb::byte_writer& out) {
        out.u16(17);
        out.u16(0);
        out.u32(300);
        out.zeros(8);
    });
    std::uint32_t count = 0;
    ASSERT_TRUE(smb::parse_write(written, &count));
    EXPECT_EQ(count, 300u);
    EXPECT_FALSE(smb::parse_write(smb::byte_view(written).first(smb::HEADER_SIZE + 4), &count));
}

TEST(smb2_messages, pipe_requests_carry_the_name_and_data_where_their_offsets_say)
{
    smb::bytes name = {'b', 0, 'b', 0, 's', 0};
    smb::bytes create;
    smb::byte_writer create_out(create);
    smb::write_header(create_out, smb::header{});
    smb::write_create(create_out, name);
    EXPECT_EQ(smb::load_u16(create.data() + smb::HEADER_SIZE), 57);
    std::uint16_t name_offset = smb::load_u16(create.data() + smb::HEADER_SIZE + 44);
    EXPECT_EQ(hex_of(smb::byte_view(create).subspan(name_offset, smb::load_u16(create.data() + smb::HEADER_SIZE + 46))),
              hex_of(name));

    smb::file_id id{};
    id[0] = 9;
    smb::bytes data(1000, 0x42);
    smb::bytes write;
    smb::byte_writer write_out(write);
    smb::write_header(write_out, smb::header{});
    smb::write_write(write_out, id, data);
    std::uint16_t data_offset = smb::load_u16(write.data() + smb::HEADER_SIZE + 2);
    EXPECT_EQ(smb::load_u32(write.data() + smb::HEADER_SIZE + 4), 1000u);
    EXPECT_EQ(hex_of(smb::byte_view(write).subspan(data_offset)), hex_of(data));
    EXPECT_EQ(write[smb::HEADER_SIZE + 16], 9) << "the file id";

    smb::bytes read;
    smb::byte_writer read_out(read);
    smb::write_header(read_out, smb::header{});
    smb::write_read(read_out, id, 65536);
    EXPECT_EQ(read.size(), smb::HEADER_SIZE + smb::READ_REQUEST_SIZE);
    EXPECT_EQ(smb::load_u32(read.data() + smb::HEADER_SIZE + 4), 65536u);
}

}  // namespace
