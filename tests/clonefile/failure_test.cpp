// Clones that fail or are abandoned, on a real XFS file system with reflink: the first cause is
// reported, nothing is left at the destination, and the source is as it was.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clonefile/clone.h"
#include "run_tool.h"
#include "samples.h"
#include "tree_snapshot.h"
#include "xfs_volume.h"

namespace {

class OnXfsTree : public OnXfs {
protected:
    // Everything below `dir` on the volume but `dir` itself, whose times the clone's temporary entry
    // moves.
    TreeSnapshot contentOf(const std::string& dir = "") const
    {
        TreeSnapshot all = snapshot(at(dir));
        all.erase("");
        return all;
    }
};

std::string testName(const char* what)
{
    std::string name = what;
    for (char& c : name)
        if (c == ' ')
            c = '_';
    return name;
}

// --- an existing destination ---

enum class Existing { file, emptyDirectory, danglingLink, linkToDirectory };

struct ExistingCase {
    const char* what;
    Existing existing;
    bool tree;
};

void PrintTo(const ExistingCase& c, std::ostream* out) { *out << c.what; }

class ExistingDestination : public OnXfsTree, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingDestination, FailsWithFileExistsAndIsLeftAlone)
{
    const ExistingCase& c = GetParam();
    if (c.tree)
        makeReadableTree(at("source"));
    else
        makeSampleFile(at("source"));
    ASSERT_EQ(::mkdir(at("elsewhere").c_str(), 0755), 0);
    switch (c.existing) {
    case Existing::file: writeFile(at("dst"), 5000, 9); break;
    case Existing::emptyDirectory: ASSERT_EQ(::mkdir(at("dst").c_str(), 0755), 0); break;
    case Existing::danglingLink: ASSERT_EQ(::symlink("missing", at("dst").c_str()), 0); break;
    case Existing::linkToDirectory: ASSERT_EQ(::symlink("elsewhere", at("dst").c_str()), 0); break;
    }
    TreeSnapshot before = contentOf();

    ProcessRun run = runClone(at("source"), at("dst"));

    EXPECT_TRUE(run.exitedWith(1)) << "wait status " << run.waitStatus;
    EXPECT_EQ(run.err, failureLine(at("source"), at("dst"), EEXIST));
    EXPECT_EQ(run.out, "");
    expectUnchanged(before, contentOf());
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ExistingDestination,
    ::testing::Values(ExistingCase{"file over a file", Existing::file, false},
                      ExistingCase{"file over an empty directory", Existing::emptyDirectory, false},
                      ExistingCase{"file over a dangling link", Existing::danglingLink, false},
                      ExistingCase{"file over a link to a directory", Existing::linkToDirectory, false},
                      ExistingCase{"tree over a file", Existing::file, true},
                      ExistingCase{"tree over an empty directory", Existing::emptyDirectory, true},
                      ExistingCase{"tree over a dangling link", Existing::danglingLink, true},
                      ExistingCase{"tree over a link to a directory", Existing::linkToDirectory, true}),
    [](const auto& info) { return testName(info.param.what); });

// --- a tree that fails half way ---

void dropReadPrivileges()
{
    // Root reads anything; without these two a mode that forbids reading counts for it too.
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
}

// Leaves about a megabyte free on the file system of `path`, with a file at `path`.
void fillUp(const std::string& path)
{
    struct statvfs info;
    ASSERT_EQ(::statvfs(path.substr(0, path.rfind('/')).c_str(), &info), 0);
    off_t free = static_cast<off_t>(info.f_bavail) * static_cast<off_t>(info.f_frsize);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, 0, 0, free - (1 << 20)), 0) << std::strerror(errno);
    ::close(fd);
}

struct HalfWayCase {
    const char* what;
    // Adds the entry that breaks the clone to the tree at `tree`; what it puts in `keep` lives as
    // long as the test.
    void (*spoil)(const std::string& tree, std::shared_ptr<void>& keep);
    void (*inChild)();
    int expected;
};

void PrintTo(const HalfWayCase& c, std::ostream* out) { *out << c.what; }

class HalfWay : public OnXfsTree, public ::testing::WithParamInterface<HalfWayCase> {};

TEST_P(HalfWay, ReportsTheFirstCauseAndLeavesNothing)
{
    const HalfWayCase& c = GetParam();
    // In a directory of its own, so that what fills the volume stays out of the picture.
    ASSERT_EQ(::mkdir(at("work").c_str(), 0755), 0);
    std::string tree = at("work/tree");
    makeReadableTree(tree);
    ASSERT_EQ(::mkdir((tree + "/dir/deep").c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i)
        writeFile(tree + "/dir/deep/before-" + std::to_string(i), 3000, i);
    std::shared_ptr<void> keep;
    c.spoil(tree, keep);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure())
        return;
    TreeSnapshot before = contentOf("work");

    ProcessRun run = runClone(tree, at("work/clone"), c.inChild);

    EXPECT_TRUE(run.exitedWith(1)) << "wait status " << run.waitStatus;
    EXPECT_EQ(run.err, failureLine(tree, at("work/clone"), c.expected));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(at("work/clone")));
    expectUnchanged(before, contentOf("work"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HalfWay,
    ::testing::Values(
        HalfWayCase{"a FIFO",
                    [](const std::string& tree, std::shared_ptr<void>&) {
                        EXPECT_EQ(::mkfifo((tree + "/dir/deep/fifo").c_str(), 0644), 0);
                    },
                    nullptr, EOPNOTSUPP},
        HalfWayCase{"a device",
                    [](const std::string& tree, std::shared_ptr<void>&) {
                        if (::mknod((tree + "/dir/deep/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                            GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
                    },
                    nullptr, EOPNOTSUPP},
        HalfWayCase{"an unreadable file",
                    [](const std::string& tree, std::shared_ptr<void>&) {
                        writeFile(tree + "/dir/deep/secret", 100, 1);
                        EXPECT_EQ(::chmod((tree + "/dir/deep/secret").c_str(), 0), 0);
                    },
                    dropReadPrivileges, EACCES},
        HalfWayCase{"an unreadable directory",
                    [](const std::string& tree, std::shared_ptr<void>&) {
                        EXPECT_EQ(::mkdir((tree + "/dir/deep/closed").c_str(), 0), 0);
                    },
                    dropReadPrivileges, EACCES},
        HalfWayCase{"a file on another file system",
                    [](const std::string& tree, std::shared_ptr<void>& keep) {
                        std::string point = tree + "/dir/deep/mounted";
                        EXPECT_EQ(::mkdir(point.c_str(), 0755), 0);
                        auto mount = std::make_shared<TmpfsMount>(point);
                        if (!mount->mounted())
                            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
                        writeFile(point + "/elsewhere", 100, 2);
                        keep = mount;
                    },
                    nullptr, EXDEV},
        HalfWayCase{"no space left",
                    [](const std::string& tree, std::shared_ptr<void>&) {
                        // Each clone needs room for a large attribute; a megabyte runs out long
                        // before the last.
                        std::mt19937 random(3);
                        std::string big(60000, '\0');
                        for (char& b : big)
                            b = static_cast<char>(random());
                        for (int i = 0; i < 40; ++i) {
                            std::string file = tree + "/dir/deep/big-" + std::to_string(i);
                            writeFile(file, 100, i);
                            EXPECT_EQ(::setxattr(file.c_str(), "user.big", big.data(), big.size(), 0), 0);
                        }
                        fillUp(tree + "/../../fill");
                    },
                    nullptr, ENOSPC}),
    [](const auto& info) { return testName(info.param.what); });

// --- a termination signal while the clone is built ---

struct SignalCase {
    const char* what;
    bool tree;
    void (*inChild)();
    int endsBy; // the signal that ends the tool, or 0 when the clone is made
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.what; }

// The signal is pending when the tool starts: the tool holds it back, abandons the clone and lets it
// act, so the outcome does not hang on timing.
template <int Signal, bool Ignored>
void pendingSignal()
{
    if (Ignored)
        std::signal(Signal, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, Signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::raise(Signal);
}

class Signalled : public OnXfsTree, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signalled, LeavesTheWholeCloneOrNothing)
{
    const SignalCase& c = GetParam();
    if (c.tree)
        makeSampleTree(at("source"));
    else
        makeSampleFile(at("source"));
    TreeSnapshot source = snapshot(at("source"));
    TreeSnapshot before = contentOf();

    ProcessRun run = runClone(at("source"), at("clone"), c.inChild);

    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (c.endsBy != 0) {
        EXPECT_TRUE(run.killedBy(c.endsBy)) << "wait status " << run.waitStatus;
        expectUnchanged(before, contentOf());
    } else {
        EXPECT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus;
        expectCloneOf(source, snapshot(at("clone")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Signalled,
    ::testing::Values(SignalCase{"file, SIGTERM", false, pendingSignal<SIGTERM, false>, SIGTERM},
                      SignalCase{"tree, SIGTERM", true, pendingSignal<SIGTERM, false>, SIGTERM},
                      SignalCase{"tree, SIGINT", true, pendingSignal<SIGINT, false>, SIGINT},
                      SignalCase{"tree, SIGHUP", true, pendingSignal<SIGHUP, false>, SIGHUP},
                      SignalCase{"tree, ignored SIGTERM", true, pendingSignal<SIGTERM, true>, 0}),
    [](const auto& info) {
        std::string name;
        for (char ch : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(ch)))
                name += ch;
        return name;
    });

// --- the operation itself, stopped or raced at each step ---

int stopAt = 0;
int asked = 0;
bool stopWhenCounted() { return asked++ == stopAt; }

TEST_F(OnXfsTree, AbandonedAtAnyStepLeavesNothing)
{
    makeSampleTree(at("source"));
    TreeSnapshot source = snapshot(at("source"));
    TreeSnapshot before = contentOf();

    for (stopAt = 0;; ++stopAt) {
        asked = 0;
        errno = 0;
        if (cloneFile(at("source").c_str(), at("clone").c_str(), stopWhenCounted) == 0)
            break;
        SCOPED_TRACE("stopped at step " + std::to_string(stopAt));
        ASSERT_EQ(errno, EINTR) << std::strerror(errno);
        expectUnchanged(before, contentOf());
        ASSERT_FALSE(::testing::Test::HasFailure());
    }
    // Asked before each entry below the top and once before the clone is put in place.
    EXPECT_EQ(static_cast<size_t>(stopAt), source.size());
    expectCloneOf(source, snapshot(at("clone")));
}

std::string racedPath;
bool createTheDestination()
{
    if (::access(racedPath.c_str(), F_OK) != 0)
        writeFile(racedPath, 777, 77);
    return false;
}

struct RaceCase {
    const char* what;
    bool tree;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.what; }

class Raced : public OnXfsTree, public ::testing::WithParamInterface<RaceCase> {};

// Another process creates the destination while the clone is being built: the clone gives way.
TEST_P(Raced, DestinationMadeMeanwhileIsNeverReplaced)
{
    if (GetParam().tree)
        makeSampleTree(at("source"));
    else
        makeSampleFile(at("source"));
    racedPath = at("clone");
    TreeSnapshot source = snapshot(at("source"));

    errno = 0;
    EXPECT_EQ(cloneFile(at("source").c_str(), at("clone").c_str(), createTheDestination), -1);
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);

    TreeSnapshot theirs = snapshot(at("clone"));
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[""].st.st_size, 777);
    expectUnchanged(source, snapshot(at("source")));
    EXPECT_EQ(namesIn(at("")), (std::vector<std::string>{"clone", "source"}));
}

INSTANTIATE_TEST_SUITE_P(Sources, Raced, ::testing::Values(RaceCase{"file", false}, RaceCase{"tree", true}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
