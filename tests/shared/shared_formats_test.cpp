/*
 * Checks that the shared binary formats keep their fixed byte layout. The settings block's
 * defaults and route table must sit at known little-endian word positions, and the control
 * request's group, command and client token at known byte offsets. The product GUIDs must be
 * pairwise distinct. Each test copies between the struct and a byte array with memcpy, so it
 * checks the in-memory layout itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "shared/control_request.h"
#include "shared/guids.h"
#include "shared/settings_block.h"

namespace nodral {
namespace {

// Assembles word `word` from bytes word*4 to word*4+3, low byte first, so the result does not
// depend on host byte order; bytes 00 77 01 00 give 0x00017700 = 96000.
uint32_t WordAt(const std::array<uint8_t, sizeof(SettingsBlock)>& bytes, size_t word)
{
    const uint8_t* p = &bytes[word * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

TEST(SettingsBlock, DefaultsRoundTripThroughTheirByteForm)
{
    const SettingsBlock defaults = DefaultSettings();
    std::array<uint8_t, sizeof(SettingsBlock)> bytes{};
    std::memcpy(bytes.data(), &defaults, sizeof defaults);

    // The stored form is 83 little-endian words with these defaults and every other word 0.
    const std::pair<size_t, uint32_t> nonZeroWords[] = {{0, 96000}, {1, 256}, {2, 4}, {12, 1}, {25, 1}, {26, 1}};
    // A word absent from the table expects 0, so any stray non-zero default fails here with its
    // word number.
    for (size_t word = 0; word < kSettingsBlockWords; ++word) {
        uint32_t expected = 0;
        for (auto [index, value] : nonZeroWords) {
            if (index == word) expected = value;
        }
        EXPECT_EQ(WordAt(bytes, word), expected) << "word " << word;
    }

    SettingsBlock restored;
    std::memcpy(&restored, bytes.data(), sizeof restored);
    // Compares whole bytes, so the copy back must reproduce every byte of the struct, not just its
    // named fields.
    EXPECT_EQ(std::memcmp(&restored, &defaults, sizeof restored), 0);
}

TEST(SettingsBlock, RouteEntriesRunClientMajorFromByte108)
{
    SettingsBlock block{};
    block.routes[1][0].targetChannel = 0xA1;  // client 1, channel 0: third entry, word [4]
    block.routes[3][1].exclusive = 0xB2;      // last entry, word [5]
    std::array<uint8_t, sizeof(SettingsBlock)> bytes{};
    std::memcpy(bytes.data(), &block, sizeof block);
    // 27 words (byte 108) precede the table, and each entry is 7 words; with two channels per
    // client, [1][0] is entry 2, so its word 4 is 27 + 14 + 4 = 45.
    EXPECT_EQ(WordAt(bytes, 27 + 2 * 7 + 4), 0xA1u);
    EXPECT_EQ(WordAt(bytes, 27 + 7 * 7 + 5), 0xB2u);
    // The same word counted back from word 82, the last of 27 + 8 × 7 = 83, so the route table
    // closes the block.
    EXPECT_EQ(WordAt(bytes, 82 - 1), 0xB2u);
}

TEST(ControlRequest, GroupAndCommandAreTheWordsAtZeroAndEight)
{
    std::array<uint8_t, sizeof(ControlRequest)> bytes{};
    bytes[0] = 3;
    bytes[8] = 9;
    // The client token starts at byte 112; with only its low byte set, it reads as 0x44.
    bytes[112] = 0x44;  // client token, low byte
    ControlRequest request;
    std::memcpy(&request, bytes.data(), sizeof request);
    EXPECT_EQ(request.group, 3u);
    EXPECT_EQ(request.command, 9u);
    EXPECT_EQ(request.clientToken, 0x44u);
}

TEST(ProductGuids, AreDistinct)
{
    const GUID all[] = {kControlInterfaceGuid, kEndpointInterfaceGuid, kAsioClassId,
                        kAdapterPrivateInterfaceGuid, kRenderPinNameGuid, kCapturePinNameGuid};
    // Each pair is compared once (j > i), so 6 GUIDs give 15 checks; the message names the
    // clashing pair's indices.
    for (size_t i = 0; i < std::size(all); ++i) {
        for (size_t j = i + 1; j < std::size(all); ++j) EXPECT_FALSE(IsEqualGUID(all[i], all[j])) << i << "," << j;
    }
}

}  // namespace
}  // namespace nodral
