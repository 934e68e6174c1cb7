/*
 * Checks that ListEthernetCards, reading a /sys/class/net-like tree built in a temporary
 * directory, keeps only interfaces of type 1 whose address is six well-formed bytes, not all zero
 * and not a group address. It also checks that only an interface with a device entry counts as
 * hardware, and that a missing root gives an empty list.
 */
#include "platform/NetworkCards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/common/TempDir.h"

namespace fs = std::filesystem;

namespace {

// One interface of a fake /sys/class/net tree.
void AddInterface(const TempDir &tree, const std::string &strName, const std::string &strType,
                  const std::string &strAddress, bool bDevice, const std::string &strLength = "6")
{
    // Each attribute gets its own file with a trailing newline, so the parser is tested against
    // newline-ended values.
    const fs::path dir = tree.Path() / strName;
    fs::create_directories(dir);
    WriteWholeFile((dir / "type").string(), strType + "\n");
    WriteWholeFile((dir / "addr_len").string(), strLength + "\n");
    WriteWholeFile((dir / "address").string(), strAddress + "\n");
    // The bare device subdirectory is the only thing that separates eth0 (hardware) from br0 (not
    // hardware) below.
    if (bDevice)
        fs::create_directory(dir / "device");
}

}  // namespace

TEST(NetworkCards, OnlyUnicastEthernetAddressesCount)
{
    TempDir tree;
    AddInterface(tree, "eth0", "1", "08:00:20:AA:bb:cc", true);
    AddInterface(tree, "br0", "1", "00:03:ba:11:22:33", false);
    AddInterface(tree, "lo", "772", "00:00:00:00:00:00", false);
    AddInterface(tree, "zero", "1", "00:00:00:00:00:00", true);
    AddInterface(tree, "group", "1", "01:00:5e:00:00:01", true);
    AddInterface(tree, "ib0", "32", "80:00:00:48:fe:80", true);
    // Both addr_len and the address say eight bytes here, so the interface is dropped for its
    // length and not for a mismatch between the two.
    AddInterface(tree, "long", "1", "00:11:22:33:44:55:66:77", true, "8");
    AddInterface(tree, "garbled", "1", "00:11:22:33:44:5g", true);
    fs::create_directories(tree.Path() / "empty");  // no attribute files at all

    std::vector<NetworkCard> aCards = ListEthernetCards(tree.Path().c_str());
    // The test sorts by name so that it does not depend on the order the cards come back in.
    std::sort(aCards.begin(), aCards.end(),
              [](const NetworkCard &a, const NetworkCard &b) { return a.strName < b.strName; });
    ASSERT_EQ(aCards.size(), 2u);
    EXPECT_EQ(aCards[0].strName, "br0");
    EXPECT_FALSE(aCards[0].bHardware);
    EXPECT_EQ(aCards[0].address, (std::array<unsigned char, 6>{0x00, 0x03, 0xba, 0x11, 0x22, 0x33}));
    EXPECT_EQ(aCards[1].strName, "eth0");
    EXPECT_TRUE(aCards[1].bHardware);
    EXPECT_EQ(aCards[1].address, (std::array<unsigned char, 6>{0x08, 0x00, 0x20, 0xaa, 0xbb, 0xcc}));

    EXPECT_TRUE(ListEthernetCards((tree / "missing").c_str()).empty());
}
