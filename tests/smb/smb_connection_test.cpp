// What the connection trusts: once signing starts, only responses signed
// with the session's key (interim answers excepted); once sealing starts,
// only sealed ones; never a compounded or a non-response. And its credits:
// a request spends what it is charged, every answer adds what it grants.
#include "hex.h"

#include "platform/posix/nettle_loader.h"
#include "platform/posix/smb/smb2_header.h"
#include "platform/posix/smb/smb2_setup.h"
#include "platform/posix/smb/smb_connection.h"
#include "platform/posix/smb/smb_status.h"
#include "platform/posix/smb/smb_transform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using smb_tests::hex_of;

class smb_connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nettle_load()) << nettle_load_failure();
        keys_.signing.fill(0x11);
        keys_.encryption.fill(0x22);
        keys_.decryption.fill(0x33);
    }

    // A response as a server would send it to the request `id`.
    smb::bytes answer(std::uint64_t id, std::uint32_t status = smb::STATUS_SUCCESS, std::uint16_t credits = 1,
                      std::uint32_t flags = smb::FLAG_RESPONSE)
    {
        smb::bytes message;
        smb::byte_writer out(message);
        smb::header fields;
        fields.command = smb::WRITE;
        fields.status = status;
        fields.credits = credits;
        fields.flags = flags;
        fields.message_id = id;
        fields.session_id = 0x77;
        smb::write_header(out, fields);
        out.u16(17);
        out.zeros(15);
        return message;
    }

    smb::bytes signed_answer(std::uint16_t dialect, std::uint64_t id)
    {
        smb::bytes message = answer(id);
        smb::sign_message(dialect, keys_.signing, message);
        return message;
    }

    smb::bytes sealed(const smb::bytes& message, const smb::digest16& key)
    {
        smb::bytes frame;
        smb::seal_message(smb::aead::gcm, key, 5, 0x77, message, &frame);
        return frame;
    }

    bool take(smb::connection& with, smb::bytes frame, std::string* why = nullptr)
    {
        smb::header fields;
        std::string reason;
        bool taken = with.take(&frame, &fields, &reason);
        if (why != nullptr)
            *why = reason;
        return taken;
    }

    smb::connection ready(std::uint16_t dialect)
    {
        smb::connection with;
        with.set_dialect(dialect, smb::CAP_LARGE_MTU, smb::aead::gcm);
        with.set_session_id(0x77);
        return with;
    }

    smb::session_keys keys_;
};

TEST_F(smb_connection, credits_are_spent_by_requests_and_granted_by_answers)
{
    smb::connection with = ready(0x0311);
    EXPECT_EQ(with.charge_for(64 * 1024), 1);
    EXPECT_EQ(with.charge_for(64 * 1024 + 1), 2);
    EXPECT_EQ(with.charge_for(1024 * 1024), 16);
    EXPECT_TRUE(with.can_send(1));
    EXPECT_FALSE(with.can_send(2));
    std::uint64_t id = 0;
    smb::bytes frame = with.request(smb::READ, 1, &id, [](smb::byte_writer& out) { out.u16(49); });
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(with.credits(), 0u);
    EXPECT_FALSE(with.can_send(1));
    // The frame: its length (big-endian) in front, then the header.
    EXPECT_EQ(hex_of(smb::byte_view(frame).first(8)), "00000042fe534d42");
    EXPECT_GE(smb::load_u16(frame.data() + 4 + 14), 1) << "credits are asked for";

    EXPECT_TRUE(take(with, answer(0, smb::STATUS_PENDING, 40, smb::FLAG_RESPONSE | smb::FLAG_ASYNC)));
    EXPECT_EQ(with.credits(), 40u);
    with.request(smb::WRITE, 16, &id, [](smb::byte_writer&) {});
    EXPECT_EQ(id, 1u);
    with.request(smb::WRITE, 1, &id, [](smb::byte_writer&) {});
    EXPECT_EQ(id, 17u) << "a request of 16 credits takes 16 message ids";
    EXPECT_EQ(with.credits(), 23u);

    // 2.0.2 charges nothing and knows one credit per request.
    smb::connection old = ready(0x0202);
    EXPECT_EQ(old.charge_for(1024 * 1024), 1);
    smb::bytes first = old.request(smb::READ, 1, &id, [](smb::byte_writer&) {});
    EXPECT_EQ(smb::load_u16(first.data() + 4 + 6), 0) << "credit charge";
}

TEST_F(smb_connection, once_signing_starts_only_signed_answers_are_taken)
{
    for (std::uint16_t dialect : {std::uint16_t{0x0210}, std::uint16_t{0x0302}, std::uint16_t{0x0311}}) {
        SCOPED_TRACE(dialect);
        smb::connection with = ready(dialect);
        EXPECT_TRUE(take(with, answer(1))) << "before the session's keys";
        with.start_signing(keys_);
        std::string why;
        EXPECT_FALSE(take(with, answer(2), &why));
        EXPECT_EQ(why, "a response that is not signed");
        EXPECT_TRUE(take(with, signed_answer(dialect, 3)));
        smb::bytes changed = signed_answer(dialect, 4);
        changed.back() ^= 1;
        EXPECT_FALSE(take(with, changed, &why));
        EXPECT_EQ(why, "a response with a bad signature");
        smb::bytes other_key = answer(5);
        smb::digest16 wrong{};
        smb::sign_message(dialect, wrong, other_key);
        EXPECT_FALSE(take(with, other_key));
        EXPECT_TRUE(take(with, answer(6, smb::STATUS_PENDING, 1, smb::FLAG_RESPONSE | smb::FLAG_ASYNC)))
            << "an interim answer is not signed";

        // Requests go out signed, as the server checks them.
        std::uint64_t id = 0;
        smb::bytes frame = with.request(smb::READ, 1, &id, [](smb::byte_writer& out) { out.u16(49); });
        smb::byte_view message = smb::byte_view(frame).subspan(smb::FRAME_PREFIX);
        EXPECT_NE(smb::load_u32(message.data() + 16) & smb::FLAG_SIGNED, 0u);
        EXPECT_TRUE(smb::signature_valid(dialect, keys_.signing, message));
    }
}

TEST_F(smb_connection, once_sealing_starts_only_sealed_answers_are_taken)
{
    smb::connection with = ready(0x0311);
    with.start_signing(keys_);
    EXPECT_TRUE(take(with, sealed(answer(1), keys_.decryption))) << "a server may seal of its own accord";
    with.start_sealing();
    std::string why;
    EXPECT_FALSE(take(with, signed_answer(0x0311, 2), &why));
    EXPECT_EQ(why, "a response that is not sealed");
    EXPECT_TRUE(take(with, sealed(answer(3), keys_.decryption)));
    EXPECT_FALSE(take(with, sealed(answer(4), keys_.encryption), &why)) << "sealed with the client's own key";
    EXPECT_EQ(why, "a sealed message that does not open");
    smb::bytes changed = sealed(answer(5), keys_.decryption);
    changed[60] ^= 1;
    EXPECT_FALSE(take(with, changed));
    smb::bytes other_session = sealed(answer(6), keys_.decryption);
    other_session[44] ^= 1;
    EXPECT_FALSE(take(with, other_session));
    // Nothing sealed, or less than a header: never opened (the fuzz target
    // found an empty one passed on to the cipher).
    EXPECT_FALSE(take(with, sealed({}, keys_.decryption), &why));
    EXPECT_FALSE(take(with, sealed(smb::bytes(63, 0), keys_.decryption), &why));
    EXPECT_EQ(why, "a sealed message that does not open");

    // Requests go out sealed with the client's key.
    std::uint64_t id = 0;
    smb::bytes frame = with.request(smb::READ, 1, &id, [](smb::byte_writer& out) { out.u16(49); });
    smb::bytes message;
    ASSERT_TRUE(smb::open_sealed(smb::aead::gcm, keys_.encryption, 0x77, smb::byte_view(frame).subspan(4), &message));
    smb::header fields;
    ASSERT_TRUE(smb::read_header(message, &fields));
    EXPECT_EQ(fields.command, smb::READ);
    EXPECT_EQ(fields.flags & smb::FLAG_SIGNED, 0u);
}

TEST_F(smb_connection, what_is_no_single_response_is_refused)
{
    smb::connection with = ready(0x0311);
    std::string why;
    EXPECT_FALSE(take(with, answer(1, 0, 1, 0), &why)) << "a request";
    EXPECT_EQ(why, "a message that is not an SMB2 response");
    smb::bytes compounded = answer(2);
    smb::store_u32(compounded.data() + 20, 88);
    EXPECT_FALSE(take(with, compounded, &why));
    EXPECT_FALSE(take(with, smb::bytes(20, 0)));
    EXPECT_FALSE(take(with, sealed(answer(3), keys_.decryption))) << "sealed before any session key";
}

}  // namespace
