#include <gtest/gtest.h>

#include <cstring>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "app/devices.h"
#include "app/stdin_reader.h"
#include "support/wait_until.h"

namespace pavisto {
namespace {

TEST(Permission, PlatformStatusesMapToThreeWords) {
    const std::pair<int, std::string_view> cases[] = {
        {3, "granted"}, {0, "undetermined"}, {1, "denied"}, {2, "denied"}, {4, "denied"}, {-1, "denied"},
    };
    for (auto [status, word] : cases) EXPECT_EQ(permissionStatus(status), word) << status;
}

// How many "list" commands a given standard input yields.
int listsIn(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fds[1]);
    });
    int count = 0;
    readCommands(fds[0], [&] { ++count; });
    writer.join();
    close(fds[0]);
    return count;
}

TEST(StdinReader, OnlyTheExactWordListCounts) {
    std::string endless(100000, 'l');  // an endless line, then one that counts
    endless.append("list\nlist\n");
    const std::pair<std::string, int> cases[] = {
        {"list\n", 1},
        {"list\r\n", 1},
        {"list", 1},            // a final line without terminator still counts
        {"list\nlist\nlist\n", 3},
        {"\nlist\n\n", 1},
        {"List\n", 0},
        {"LIST\n", 0},
        {" list\n", 0},
        {"list \n", 0},
        {"list\t\n", 0},
        {"listx\n", 0},
        {"lis\n", 0},
        {"list\r", 0},          // a bare CR is not a line end
        {"list\r\r\n", 0},
        {"list list\n", 0},
        {endless, 1},
        {"", 0},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(listsIn(input), expected) << input.substr(0, 20);
}

TEST(StdinReader, LineSplitAcrossReadsIsJoined) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int count = 0;
    std::thread reader([&] { readCommands(fds[0], [&] { ++count; }); });
    for (const char* piece : {"li", "st\r", "\nl", "ist", "\n"}) {
        ASSERT_EQ(write(fds[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
        // Each piece is read before the next is written, so every read ends mid-line.
        ASSERT_TRUE(testing::waitUntil([&] {
            int unread = 0;
            return ioctl(fds[0], FIONREAD, &unread) == 0 && unread == 0;
        }));
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace pavisto
