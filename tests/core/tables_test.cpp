// Tables of cases for the pure pieces: checksum, text search, key
// classification and the extended-key table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_info.h"
#include "key_translate.h"
#include "xfer_frame.h"

namespace {

struct checksum_case {
    std::vector<UCHAR> payload;
    UCHAR expected;
};

TEST(checksum, sums_bytes_modulo256)
{
    const checksum_case cases[] = {
        {{}, 0x00},
        {{0x61, 0x62, 0x63}, 0x26},
        {{0xFF, 0x01}, 0x00},
        {{0x00, 0x00, 0x07}, 0x07},
        {std::vector<UCHAR>(1023, 0xFF), static_cast<UCHAR>(1023 * 0xFF)},
        {{0x30}, 0x30},
    };
    for (const checksum_case& c : cases) {
        EXPECT_EQ(xfer_checksum(c.payload.data(), static_cast<USHORT>(c.payload.size())), c.expected)
            << "payload of " << c.payload.size() << " bytes";
    }
}

struct find_case {
    SHORT start;
    const char* text;
    const char* pattern;
    SHORT expected;
};

TEST(find_text, first_occurrence_counted_from_the_start_of_the_text)
{
    const find_case cases[] = {
        {0, "abc", "", -1},
        {0, "ab", "abc", -1},
        {0, "abc", "c", 2},
        {0, "aab", "ab", 1},
        {0, "xa", "ab", -1},
        {2, "a\\b\\c", "\\", 3},
        {0, "a\\b\\c", "\\", 1},
        {0, "", "a", -1},
        {3, "abc", "a", -1},
        {0, "ababab", "bab", 1},
        {1, "abcabc", "abc", 3},
        {0, "D:\\DATA\\REPORT.TXT", "\\", 2},
        {3, "D:\\DATA\\REPORT.TXT", "\\", 7},
        {8, "D:\\DATA\\REPORT.TXT", "\\", -1},
    };
    for (const find_case& c : cases) {
        EXPECT_EQ(find_text(c.start, c.text, c.pattern), c.expected)
            << "start " << c.start << " text \"" << c.text << "\" pattern \"" << c.pattern << "\"";
    }
}

TEST(extended_keys, table_holds_the_fourteen_cursor_and_editing_keys)
{
    const std::pair<UCHAR, UCHAR> table[] = {
        {0x47, 0x11}, {0x48, 0x17}, {0x49, 0x12}, {0x4B, 0x01}, {0x4D, 0x04}, {0x4F, 0x05}, {0x50, 0x1A},
        {0x51, 0x06}, {0x52, 0x02}, {0x53, 0x07}, {0x73, 0x11}, {0x74, 0x05}, {0x76, 0x06}, {0x84, 0x12},
    };
    int mapped = 0;
    for (int scan = 0; scan < 256; ++scan) {
        UCHAR expected = 0;
        for (const auto& [table_scan, byte] : table) {
            if (table_scan == scan)
                expected = byte;
        }
        EXPECT_EQ(extended_key_byte(static_cast<UCHAR>(scan)), expected) << "scan " << scan;
        mapped += extended_key_byte(static_cast<UCHAR>(scan)) != 0;
    }
    EXPECT_EQ(mapped, 14);
}

struct key_case {
    const char* what;
    UCHAR character;
    UCHAR scan;
    UCHAR status;
    key_class kind;
    UCHAR byte;
};

TEST(classify_key, records_to_bytes)
{
    const key_case cases[] = {
        {"Home", 0x00, 0x47, 0x40, key_class::mapped, 0x11},
        {"grey Home", 0xE0, 0x47, 0x40, key_class::mapped, 0x11},
        {"Ctrl+Left", 0x00, 0x73, 0x40, key_class::mapped, 0x11},
        {"Up", 0x00, 0x48, 0x40, key_class::mapped, 0x17},
        {"grey Delete", 0xE0, 0x53, 0x40, key_class::mapped, 0x07},
        {"Ctrl+Page Up", 0x00, 0x84, 0x40, key_class::mapped, 0x12},
        {"Enter", 0x0D, 0x1C, 0x40, key_class::plain, 0x0D},
        {"Escape", 0x1B, 0x01, 0x40, key_class::plain, 0x1B},
        {"Backspace", 0x08, 0x0E, 0x40, key_class::plain, 0x08},
        {"keypad 7 with Num Lock", '7', 0x47, 0x40, key_class::plain, '7'},
        {"letter", 'a', 0x1E, 0x40, key_class::plain, 'a'},
        {"high byte", 0xC4, 0x00, 0x40, key_class::plain, 0xC4},
        {"Ctrl+Home", 0x00, 0x77, 0x40, key_class::unmapped, 0x00},
        {"F1", 0x00, 0x3B, 0x40, key_class::unmapped, 0x00},
        {"the character 0xE0 (scan code 0)", 0xE0, 0x00, 0x40, key_class::plain, 0xE0},
        {"grey key not in the table", 0xE0, 0x77, 0x40, key_class::unmapped, 0xE0},
        {"empty record", 0x00, 0x00, 0x40, key_class::empty, 0x00},
        {"no key delivered", 0x00, 0x00, 0x00, key_class::empty, 0x00},
        {"status 0 hides a stale character", 'x', 0x2D, 0x00, key_class::empty, 0x00},
        {"status 0 hides a stale scan code", 0x00, 0x47, 0x00, key_class::empty, 0x00},
    };
    for (const key_case& c : cases) {
        KBDKEYINFO key{};
        key.chChar = c.character;
        key.chScan = c.scan;
        key.fbStatus = c.status;
        classified_key result = classify_key(key);
        EXPECT_EQ(result.kind, c.kind) << c.what;
        EXPECT_EQ(result.byte, c.byte) << c.what;
    }
}

}  // namespace
