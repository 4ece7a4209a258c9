// Clones that succeed, on a real XFS file system with reflink: content, metadata and shared extents.

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"
#include "samples.h"
#include "tree_snapshot.h"
#include "xfs_volume.h"

namespace {

// --- what the source is, and how it is named ---

struct SourceCase {
    const char* what;
    // Builds the source at `path`; a case passes either a sample function or a lambda without
    // captures, which converts to this plain pointer.
    void (*make)(const std::string& path);
    const char* linkTo; // when set, the tool is given a link with this target instead of the source
};

// GoogleTest finds this by argument type and prints the case by its name instead of as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.what; }

class Clones : public OnXfs, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(Clones, TheSourceWithItsMetadataAndSharedData)
{
    const SourceCase& c = GetParam();
    c.make(at("source"));
    std::string named = at("source");
    // The link lies beside the source, so the relative targets "source" and "./source" both
    // resolve to it from the link's own directory.
    if (c.linkTo) {
        named = at("named");
        ASSERT_EQ(::symlink(c.linkTo, named.c_str()), 0);
    }
    TreeSnapshot before = snapshot(at("source"));
    // Listed after the optional link is made, so the check at the end expects exactly one new name
    // and catches a temporary entry left behind.
    std::vector<std::string> listed = namesIn(at(""));
    auto linkTimes = linkAccessTimes(at("source"), before);

    ProcessRun run = runClone(named, at("clone"));

    EXPECT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus << ", " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    // Compared before the clone is snapshotted, because reading a link's target can move that
    // link's access time.
    EXPECT_EQ(linkAccessTimes(at("clone"), before), linkTimes);
    expectCloneOf(before, snapshot(at("clone")));
    expectUnchanged(before, snapshot(at("source")));
    listed.push_back("clone");
    // Vectors compare element by element, so the added name has to move to its sorted place:
    // "named", "source", "clone" becomes "clone", "named", "source".
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(namesIn(at("")), listed);
}

// The case names become part of the test names, where GoogleTest accepts no spaces; hence the
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, Clones,
    ::testing::Values(SourceCase{"file", [](const std::string& p) { makeSampleFile(p); }, nullptr},
                      SourceCase{"file_through_a_link", [](const std::string& p) { makeSampleFile(p); }, "source"},
                      SourceCase{"tree", makeSampleTree, nullptr},
                      SourceCase{"tree_through_a_link", makeSampleTree, "./source"},
                      SourceCase{"empty_directory", [](const std::string& p) { ::mkdir(p.c_str(), 0710); },
                                 nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// --- where the clone goes ---

TEST_F(OnXfs, ClonesADirectoryIntoItselfAsItWasBefore)
{
    makeReadableTree(at("tree"));
    TreeSnapshot before = snapshot(at("tree"));

    // The destination lies inside a directory that is itself being cloned. A walk that picked up
    // the unfinished copy would show up as additional names below "dir" in the clone.
    ProcessRun run = runClone(at("tree"), at("tree/dir/clone"));

    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    TreeSnapshot clone = snapshot(at("tree/dir/clone"));
    // The clone holds the tree as it was; its own directory now has one entry more.
    before.erase("dir");
    // The empty key is the root itself. What remains to compare is "file", "link" and "dir/inner".
    before.erase("");
    clone.erase("dir");
    clone.erase("");
    expectCloneOf(before, clone);
    EXPECT_EQ(namesIn(at("tree/dir")), (std::vector<std::string>{"clone", "inner"}));
}

TEST_F(OnXfs, NamesTheDestinationDirectoryWithATrailingSlash)
{
    makeReadableTree(at("tree"));
    TreeSnapshot before = snapshot(at("tree"));

    // Nothing exists at "clone" yet, so the slash names a directory still to be made; the snapshot
    // below looks for it under the plain name.
    ProcessRun run = runClone(at("tree"), at("clone/"));

    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    expectCloneOf(before, snapshot(at("clone")));
}

// A POSIX ACL in its extended attribute form: version 2, then (tag, permissions, id) entries.
std::string aclXattr(std::initializer_list<std::array<uint32_t, 3>> entries)
{
    std::string out;
    // Appends the low `bytes` bytes of `value`, least significant first, whatever the host's byte
    // order: put(0x10, 2) adds 0x10, 0x00. Five entries give 4 + 5 * 8 = 44 bytes.
    auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}

// Stands in the id field of entries that name no particular user or group: owner, owning group,
// mask and other.
constexpr uint32_t noId = 0xffffffff;
// The tag values of the kernel's ACL format. Entries must be listed in this ascending order, and a
// named user entry requires a mask entry, or the kernel rejects the attribute.
enum AclTag : uint32_t { userObj = 1, user = 2, groupObj = 4, mask = 0x10, other = 0x20 };

struct AclCase {
    const char* what;
    bool sourceHasAcl;
    bool tree;
};

void PrintTo(const AclCase& c, std::ostream* out) { *out << c.what; }

class Acl : public OnXfs, public ::testing::WithParamInterface<AclCase> {};

// A destination directory's default ACL would give a new file an ACL of its own; the clone has its
// source's ACL or none.
TEST_P(Acl, IsTheSourcesNotTheInheritedOne)
{
    const AclCase& c = GetParam();
    std::string access = aclXattr({{userObj, 7, noId}, {user, 5, 4321}, {groupObj, 5, noId}, {mask, 5, noId},
                                   {other, 1, noId}});
    // Differs from `access` in the named user and in its wider permissions, so an ACL taken from
    // the directory cannot pass for the source's.
    std::string inherited = aclXattr({{userObj, 7, noId}, {user, 7, 999}, {groupObj, 7, noId}, {mask, 7, noId},
                                      {other, 7, noId}});
    // Only the clone is created in this directory. The source stays outside it and so does not
    // inherit the default ACL itself.
    ASSERT_EQ(::mkdir(at("inheriting").c_str(), 0755), 0);
    if (::setxattr(at("inheriting").c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0)
        != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
    if (c.tree)
        makeReadableTree(at("source"));
    else
        makeSampleFile(at("source"));
    if (c.sourceHasAcl) {
        ASSERT_EQ(::setxattr(at("source").c_str(), "system.posix_acl_access", access.data(), access.size(), 0), 0);
    }
    // Taken after the ACL is set, because that also rewrites the permission bits: with owner 7,
    // mask 5 and other 1 they become 0751, the mask showing as the group bits.
    TreeSnapshot before = snapshot(at("source"));

    ProcessRun run = runClone(at("source"), at("inheriting/clone"));

    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    expectCloneOf(before, snapshot(at("inheriting/clone")));
}

INSTANTIATE_TEST_SUITE_P(Sources, Acl,
                         ::testing::Values(AclCase{"file_without_acl", false, false},
                                           AclCase{"file_with_acl", true, false},
                                           AclCase{"tree_without_acl", false, true},
                                           AclCase{"tree_with_acl", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- without privilege ---

constexpr uid_t nobody = 65534;

struct UnprivilegedCase {
    const char* what;
    void (*make)(const std::string& path);
};

void PrintTo(const UnprivilegedCase& c, std::ostream* out) { *out << c.what; }

class Unprivileged : public OnXfs, public ::testing::WithParamInterface<UnprivilegedCase> {};

// An ordinary user gets a clone that it owns, with everything else of the source; a umask that
// takes the owner's own access away does not get in the way.
TEST_P(Unprivileged, OwnsTheCloneOfAnotherUsersSource)
{
    // Both giving "mine" to another user and switching the child's ids need privilege.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    GetParam().make(at("source"));
    ASSERT_EQ(::mkdir(at("mine").c_str(), 0755), 0);
    // The child creates the clone, and whatever it needs on the way, with the rights of `nobody`,
    // so that user must be able to write here.
    ASSERT_EQ(::chown(at("mine").c_str(), nobody, nobody), 0);
    TreeSnapshot before = snapshot(at("source"));

    ProcessRun run = runClone(at("source"), at("mine/clone"), [] {
        ::umask(0777);
        // Groups go first and the user id last: once the user id is given up, the process may no
        // longer change its groups. Exit status 99 tells a failed switch from a failure of the
        // tool, which exits with 1.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(99);
    });

    ASSERT_TRUE(run.exitedWith(0)) << "wait status " << run.waitStatus << ", " << run.err;
    TreeSnapshot clone = snapshot(at("mine/clone"));
    // Only the expected owner and group are replaced; the remaining fields still have to match the
    // source.
    for (auto& [name, entry] : before) {
        entry.st.st_uid = nobody;
        entry.st.st_gid = nobody;
    }
    expectCloneOf(before, clone);
}

INSTANTIATE_TEST_SUITE_P(Sources, Unprivileged,
                         ::testing::Values(UnprivilegedCase{"file",
                                                            [](const std::string& p) {
                                                                // makeSampleFile is no use here: its mode 04751
                                                                // gives others no read access, while 06755 does. The
                                                                // 70000 bytes are 17 * 4096 + 368, so the data ends
                                                                // inside a block of that size.
                                                                writeFile(p, 70000, 7);
                                                                ::setxattr(p.c_str(), "user.kind", "file", 4, 0);
                                                                ::chmod(p.c_str(), 06755);
                                                                // Times come last because the write above moves the
                                                                // modification time.
                                                                setSampleTimes(p, 7);
                                                            }},
                                           UnprivilegedCase{"tree", makeReadableTree}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
