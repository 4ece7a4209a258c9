// The tool as its parent starts it: arguments, exit statuses, the bytes on standard error, and a clone
// where the file system cannot share data.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "samples.h"
#include "scratch_dir.h"
#include "tree_snapshot.h"

namespace {

// --- argument count ---

struct UsageCase {
    const char* what;
    // The first element is the program's own name, which the usage line repeats; the paths come
    // after it.
    std::vector<std::string> argv; // "SRC" and "DST" stand for a real source and a fresh destination
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages;
// without it, the struct would be printed as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.what; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

// In the "three" case the first two arguments are a usable source and a fresh destination. A tool
// that ignored the extra one could clone successfully, and "dst" would then show up in the final
// directory listing.
TEST_P(Usage, WritesTheUsageLineAndAttemptsNoClone)
{
    ScratchDir dir(temporaryBase());
    writeFile(dir / "src", 100, 1);
    // A copy, since the parameter is const and the scratch paths differ from run to run.
    std::vector<std::string> argv = GetParam().argv;
    for (std::string& arg : argv) {
        if (arg == "SRC")
            arg = dir / "src";
        else if (arg == "DST")
            arg = dir / "dst";
    }

    ProcessRun run = runTool(argv);

    EXPECT_TRUE(run.exitedWith(2)) << "wait status " << run.waitStatus;
    EXPECT_EQ(run.err, GetParam().expected);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"src"});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Usage,
    ::testing::Values(
        UsageCase{"none", {"tavimo-clonefile"}, "usage: tavimo-clonefile <src> <dst>\n"},
        UsageCase{"one", {"/Applications/Host.app/Helpers/clone tool", "SRC"},
                  "usage: /Applications/Host.app/Helpers/clone tool <src> <dst>\n"},
        UsageCase{"three", {"./tavimo-clonefile", "SRC", "DST", "DST"}, "usage: ./tavimo-clonefile <src> <dst>\n"},
        UsageCase{"four empty", {"x", "", "", "", ""}, "usage: x <src> <dst>\n"},
        // Linux passes an empty vector on as one empty name: both get the program's own name.
        UsageCase{"empty vector", {}, "usage: tavimo-clonefile <src> <dst>\n"},
        UsageCase{"empty name", {""}, "usage: tavimo-clonefile <src> <dst>\n"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "four
        // empty" becomes "four_empty".
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// --- failure lines ---

struct FailureCase {
    const char* what;
    std::string src; // "@" stands for the scratch directory
    std::string dst;
    const char* message; // the C library's text, written out to check the line byte for byte
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class FailureLine : public ::testing::TestWithParam<FailureCase> {};

// With dir "/tmp/x", "@/copy" becomes "/tmp/x/copy"; text without an "@", such as "" or
// "relative/../copy", comes back as it was. Each search starts again from the front, so dir must
// not contain "@" itself, or the loop would not end.
std::string expand(std::string text, const std::string& dir)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, dir);
    return text;
}

TEST_P(FailureLine, IsTheOneLineWithTheSystemMessage)
{
    ScratchDir dir(temporaryBase());
    writeFile(dir / "file", 10, 1);
    // The FIFO serves two cases: as a source of a kind the tool refuses, and as a destination that
    // already exists.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::string src = expand(GetParam().src, dir.path());
    std::string dst = expand(GetParam().dst, dir.path());

    ProcessRun run = runClone(src, dst);

    EXPECT_TRUE(run.exitedWith(1)) << "wait status " << run.waitStatus;
    // The paths are expected exactly as they were passed, with no normalising: "@//./missing/"
    // must keep its doubled slash, its dot and its trailing slash.
    EXPECT_EQ(run.err, "clonefile(" + src + ", " + dst + ") failed: " + GetParam().message + "\n");
    EXPECT_EQ(run.out, "");
    // The same two names must remain in every case: no partial copy was added, and the FIFO given
    // as an existing destination was not removed.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"fifo", "file"}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailureLine,
    ::testing::Values(
        FailureCase{"missing source", "@/missing", "@/copy", "No such file or directory"},
        FailureCase{"empty paths", "", "", "No such file or directory"},
        FailureCase{"paths passed untouched", "@//./missing/", "relative/../copy", "No such file or directory"},
        FailureCase{"missing destination directory", "@/file", "@/no/such/dir/copy", "No such file or directory"},
        FailureCase{"existing destination", "@/file", "@/fifo", "File exists"},
        FailureCase{"source is a FIFO", "@/fifo", "@/copy", "Operation not supported"},
        FailureCase{"destination under a file", "@/file", "@/file/copy", "Not a directory"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// --- file systems that cannot share data ---

// What FICLONE answers from a file in `srcDir` to one in `dstDir`: 0 or its errno.
int sharingError(const std::string& srcDir, const std::string& dstDir)
{
    std::string from = srcDir + "/.probe-from", to = dstDir + "/.probe-to";
    int in = ::open(from.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The ioctl is made on the destination, with the source descriptor as its argument. The errno
    // is saved here because the close and unlink calls below may overwrite it. If a probe file
    // cannot be opened, that error is returned instead.
    int err = in < 0 || out < 0 ? errno : ::ioctl(out, FICLONE, in) == 0 ? 0 : errno;
    for (int fd : {in, out})
        if (fd >= 0)
            ::close(fd);
    ::unlink(from.c_str());
    ::unlink(to.c_str());
    return err;
}

// A path that cannot be examined counts as not being a tmpfs, so the cases that need one are
// skipped.
bool isTmpfs(const std::string& path)
{
    struct statfs info;
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

enum class Source { file, tree, emptyDirectory };

struct NoSharingCase {
    // Used unchanged as the test's name, so it may hold only letters, digits and underscores.
    const char* what;
    bool sourceOnTmpfs;
    bool destinationOnTmpfs;
    Source source;
};

void PrintTo(const NoSharingCase& c, std::ostream* out) { *out << c.what; }

class NoSharing : public ::testing::TestWithParam<NoSharingCase> {};

TEST_P(NoSharing, FailsWithTheFileSystemErrorAndLeavesNothing)
{
    const NoSharingCase& c = GetParam();
    if ((c.sourceOnTmpfs || c.destinationOnTmpfs) && !isTmpfs("/dev/shm"))
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    // Two separate scratch directories even when both are on the same file system. With only the
    // source on tmpfs, the clone has to cross from one file system to another.
    ScratchDir srcDir(c.sourceOnTmpfs ? "/dev/shm" : temporaryBase());
    ScratchDir dstDir(c.destinationOnTmpfs ? "/dev/shm" : temporaryBase());
    // The errno depends on the pair of file systems, so it is measured and not written into the
    // table. The probes are gone before the tool runs, which the check for an empty destination
    // directory relies on. The same error is expected for an empty directory, although it holds no
    // file whose data could be shared.
    int expected = sharingError(srcDir.path(), dstDir.path());
    // Where the temporary directory can share data, the clone would succeed and there would be no
    // failure to check.
    if (expected == 0)
        GTEST_SKIP() << "these file systems share data: " << srcDir.path() << ", " << dstDir.path();
    std::string src = srcDir / "source";
    switch (c.source) {
    case Source::file: makeSampleFile(src); break;
    case Source::tree: makeReadableTree(src); break;
    case Source::emptyDirectory: ASSERT_EQ(::mkdir(src.c_str(), 0755), 0); break;
    }
    // Taken before the run, so that the last check can show that the failed clone left the source
    // alone.
    TreeSnapshot before = snapshot(src);
    std::string dst = dstDir / "clone";

    ProcessRun run = runClone(src, dst);

    EXPECT_TRUE(run.exitedWith(1)) << "wait status " << run.waitStatus;
    EXPECT_EQ(run.err, failureLine(src, dst, expected));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(dst));
    // Stricter than the check on dst: a leftover under some other name would fail here as well.
    EXPECT_EQ(namesIn(dstDir.path()), std::vector<std::string>{});
    expectUnchanged(before, snapshot(src));
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, NoSharing,
    ::testing::Values(NoSharingCase{"file_on_tmpfs", true, true, Source::file},
                      NoSharingCase{"tree_on_tmpfs", true, true, Source::tree},
                      NoSharingCase{"empty_directory_on_tmpfs", true, true, Source::emptyDirectory},
                      NoSharingCase{"file_in_temporary_directory", false, false, Source::file},
                      NoSharingCase{"tree_in_temporary_directory", false, false, Source::tree},
                      NoSharingCase{"file_across_file_systems", true, false, Source::file},
                      NoSharingCase{"tree_across_file_systems", true, false, Source::tree}),
    [](const auto& info) { return std::string(info.param.what); });

// --- standard error closed by the parent ---

struct ClosedErrorCase {
    const char* what;
    std::vector<std::string> args;
    // 2 for a wrong argument count, 1 for a clone that failed; both paths have a message to write.
    int status;
};

void PrintTo(const ClosedErrorCase& c, std::ostream* out) { *out << c.what; }

class ClosedStandardError : public ::testing::TestWithParam<ClosedErrorCase> {};

// Writing to a pipe that has no reader raises SIGPIPE, whose default action kills the process. The
// tool would then end by a signal and not with the status its parent expects.
TEST_P(ClosedStandardError, KeepsTheExitStatus)
{
    // Closing the read end leaves the pipe without a reader, and dup2 makes its write end
    // descriptor 2, so the tool's message has nowhere to go.
    ProcessRun run = runTool(GetParam().args, [] {
        int fds[2];
        if (::pipe(fds) == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 2);
        }
    });
    EXPECT_TRUE(run.exitedWith(GetParam().status)) << "wait status " << run.waitStatus;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ClosedStandardError,
    ::testing::Values(ClosedErrorCase{"usage", {"tavimo-clonefile"}, 2},
                      ClosedErrorCase{"failure", {"tavimo-clonefile", "/nonexistent/a", "/nonexistent/b"}, 1}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace
