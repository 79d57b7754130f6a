#include "spnego.h"

#include <algorithm>

namespace smb {

namespace {

// 1.3.6.1.5.5.2 and 1.3.6.1.4.1.311.2.2.10.
constexpr std::uint8_t SPNEGO_OID[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::uint8_t NTLM_OID[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

constexpr std::uint8_t TAG_ENUMERATED = 0x0a;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_OID = 0x06;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_APPLICATION_0 = 0x60;

constexpr std::uint8_t context_tag(int number)
{
    return static_cast<std::uint8_t>(0xa0 + number);
}

void put_length(bytes& out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t digits[4];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8)
        digits[count++] = static_cast<std::uint8_t>(rest);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0)
        out.push_back(digits[--count]);
}

bytes element(std::uint8_t tag, byte_view content)
{
    bytes out{tag};
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bytes joined(std::initializer_list<byte_view> parts)
{
    bytes out;
    for (byte_view part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One element of DER: its tag and its content.
bool next_element(byte_reader& in, std::uint8_t* tag, byte_view* content)
{
    *tag = in.u8();
    std::uint8_t first = in.u8();
    std::size_t length = first;
    if (first >= 0x80) {
        int count = first & 0x7f;
        if (count == 0 || count > 4)
            return false;  // indefinite or absurd lengths are not DER
        length = 0;
        for (int i = 0; i < count; ++i)
            length = (length << 8) | in.u8();
    }
    *content = in.take(length);
    return in.ok();
}

// The content of the single element that `data` must be, of tag `tag`.
bool only_element(byte_view data, std::uint8_t tag, byte_view* content)
{
    byte_reader in(data);
    std::uint8_t found = 0;
    return next_element(in, &found, content) && found == tag && in.left() == 0;
}

}  // namespace

bytes spnego_mechanism_list()
{
    return element(TAG_SEQUENCE, element(TAG_OID, NTLM_OID));
}

bytes spnego_first_token(byte_view ntlm_negotiate)
{
    bytes init = element(TAG_SEQUENCE, joined({element(context_tag(0), spnego_mechanism_list()),
                                              element(context_tag(2), element(TAG_OCTET_STRING, ntlm_negotiate))}));
    return element(TAG_APPLICATION_0, joined({element(TAG_OID, SPNEGO_OID), element(context_tag(0), init)}));
}

bytes spnego_next_token(byte_view ntlm_message, byte_view mechanism_list_mic)
{
    bytes fields = element(context_tag(2), element(TAG_OCTET_STRING, ntlm_message));
    if (!mechanism_list_mic.empty()) {
        bytes mic = element(context_tag(3), element(TAG_OCTET_STRING, mechanism_list_mic));
        fields.insert(fields.end(), mic.begin(), mic.end());
    }
    return element(context_tag(1), element(TAG_SEQUENCE, fields));
}

bool parse_spnego_answer(byte_view token, spnego_answer* answer)
{
    *answer = spnego_answer{};
    byte_view sequence;
    byte_view fields;
    if (!only_element(token, context_tag(1), &sequence) || !only_element(sequence, TAG_SEQUENCE, &fields))
        return false;
    byte_reader in(fields);
    int last = -1;
    while (in.left() > 0) {
        std::uint8_t tag = 0;
        byte_view field;
        if (!next_element(in, &tag, &field) || tag < context_tag(0) || tag > context_tag(3))
            return false;
        int number = tag - context_tag(0);
        if (number <= last)
            return false;  // each field once, in order
        last = number;
        byte_view value;
        switch (number) {
        case 0:
            if (!only_element(field, TAG_ENUMERATED, &value) || value.size() != 1)
                return false;
            answer->state = value[0];
            break;
        case 1:
            if (!only_element(field, TAG_OID, &value))
                return false;
            answer->mechanism_named = true;
            answer->mechanism_is_ntlm = std::equal(value.begin(), value.end(), std::begin(NTLM_OID), std::end(NTLM_OID));
            break;
        case 2:
            if (!only_element(field, TAG_OCTET_STRING, &answer->token))
                return false;
            break;
        default:
            if (!only_element(field, TAG_OCTET_STRING, &answer->mic))
                return false;
            break;
        }
    }
    return true;
}

}  // namespace smb
